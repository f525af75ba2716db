#include "types/enumerations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.hpp"

namespace kestro::types {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LogLevelFromStr, LowerCasesTheWholeTextThenComparesExactly) {
  struct Case {
    std::string_view text;
    std::optional<LogLevel> level;
    std::string_view error;
  };
  const Case cases[] = {
      {"INFO", LogLevel::Info, ""},
      {"Warn", LogLevel::Warn, ""},
      {"off", LogLevel::Off, ""},
      {"TRACE", LogLevel::Trace, ""},
      {"debug", LogLevel::Debug, ""},
      {"Error", LogLevel::Error, ""},
      {" info", std::nullopt, "Invalid log level ' info'"},
      {"Verbose", std::nullopt, "Invalid log level 'verbose'"},
      {"", std::nullopt, "Invalid log level ''"},
      {"warning", std::nullopt, "Invalid log level 'warning'"},
      {"3", std::nullopt, "Invalid log level '3'"},
      // Full lower-casing: the dotted capital I becomes "i" plus a combining dot, so no match.
      {"\xC4\xB0NFO", std::nullopt, "Invalid log level 'i\xCC\x87nfo'"},
  };
  for (const auto& c : cases) {
    auto got = log_level_from_str(c.text);
    if (c.level) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.level) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().cause(), nullptr);
    }
  }
}

TEST(LogLevelFromStr, ReadsBackEveryJsonName) {
  for (const auto& possible : kLogLevelValues) {
    EXPECT_EQ(log_level_from_str(json_name(possible.value)), possible.value);
  }
}

TEST(LogLevel, ThresholdFollowsTheTableNotTheDeclarationOrder) {
  using log::LevelFilter;
  EXPECT_EQ(to_level_filter(LogLevel::Off), LevelFilter::Off);
  EXPECT_EQ(to_level_filter(LogLevel::Trace), LevelFilter::Trace);
  EXPECT_EQ(to_level_filter(LogLevel::Debug), LevelFilter::Debug);
  EXPECT_EQ(to_level_filter(LogLevel::Info), LevelFilter::Info);
  EXPECT_EQ(to_level_filter(LogLevel::Warn), LevelFilter::Warn);
  EXPECT_EQ(to_level_filter(LogLevel::Error), LevelFilter::Error);
  EXPECT_EQ(static_cast<int>(to_level_filter(LogLevel::Error)), 1);
  EXPECT_EQ(static_cast<int>(to_level_filter(LogLevel::Off)), 0);
}

TEST(PossibleValues, AreListedInDeclarationOrder) {
  std::vector<std::string_view> levels, models;
  for (const auto& p : possible_values<LogLevel>()) levels.push_back(p.name);
  for (const auto& p : possible_values<AgentProxyDeploymentModel>()) models.push_back(p.name);
  EXPECT_THAT(levels, ElementsAre("off", "trace", "debug", "info", "warn", "error"));
  EXPECT_THAT(models, ElementsAre("vm", "kubernetes", "ecs_fargate", "lambda_container",
                                  "virtual_appliance"));
}

TEST(PossibleValues, MatchExactlyOrIgnoringAsciiCase) {
  struct Case {
    std::string_view value;
    bool ignore_case;
    std::optional<LogLevel> level;
  };
  const Case level_cases[] = {
      {"warn", false, LogLevel::Warn},
      {"WARN", true, LogLevel::Warn},
      {"Debug", true, LogLevel::Debug},
      {"Info", true, LogLevel::Info},
      {"Info", false, std::nullopt},
      {"warning", true, std::nullopt},
      {"wa", true, std::nullopt},
      {" warn", true, std::nullopt},
      {"", true, std::nullopt},
      // Non-ASCII letters are not folded: a Kelvin sign is not a k, a dotted I not an i.
      {"\xC4\xB0nfo", true, std::nullopt},
  };
  for (const auto& c : level_cases) {
    EXPECT_EQ(match_possible_value<LogLevel>(c.value, c.ignore_case), c.level) << c.value;
  }
  struct ModelCase {
    std::string_view value;
    std::optional<AgentProxyDeploymentModel> model;
  };
  const ModelCase model_cases[] = {
      {"Vm", AgentProxyDeploymentModel::Vm},
      {"KUBERNETES", AgentProxyDeploymentModel::Kubernetes},
      {"ECS_FARGATE", AgentProxyDeploymentModel::EcsFargate},
      {"ecs-fargate", std::nullopt},
      {"EcsFargate", std::nullopt},
      {"LambdaContainer", std::nullopt},
      {"VirtualAppliance", std::nullopt},
      {" vm", std::nullopt},
  };
  for (const auto& c : model_cases) {
    EXPECT_EQ(match_possible_value<AgentProxyDeploymentModel>(c.value, true), c.model) << c.value;
  }
}

TEST(Enumerations, NamesFollowTheTables) {
  EXPECT_EQ(json_name(AgentProxyDeploymentModel::EcsFargate), "EcsFargate");
  EXPECT_EQ(typed_name(AgentProxyDeploymentModel::LambdaContainer), "lambda_container");
  EXPECT_EQ(json_name(TerminationStrategy::AwaitSigkill), "AwaitSigkill");
  EXPECT_EQ(typed_name(TerminationStrategy::AwaitSigkill), "sigkill");
  EXPECT_EQ(json_name(TerminationStrategy::Immediate), "Immediate");
  EXPECT_EQ(json_name(LogLevel::Off), "Off");
  EXPECT_EQ(typed_name(LogLevel::Warn), "warn");
  static_assert(sizeof(LogLevel) == 1 && sizeof(TerminationStrategy) == 1 &&
                sizeof(AgentProxyDeploymentModel) == 1);
}

TEST(TerminationStrategyFrom, DefaultsToSigkillWithOneWarning) {
  struct Case {
    std::string_view text;
    TerminationStrategy expected;
    bool warns;
  };
  const Case cases[] = {
      {"sigkill", TerminationStrategy::AwaitSigkill, false},
      {"immediate", TerminationStrategy::Immediate, false},
      {"SIGKILL", TerminationStrategy::AwaitSigkill, true},
      {"IMMEDIATE", TerminationStrategy::AwaitSigkill, true},
      {"Immediate", TerminationStrategy::AwaitSigkill, true},
      {"AwaitSigkill", TerminationStrategy::AwaitSigkill, true},
      {"immediate ", TerminationStrategy::AwaitSigkill, true},
      {"", TerminationStrategy::AwaitSigkill, true},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs(log::LevelFilter::Warn);
    EXPECT_EQ(termination_strategy_from(c.text), c.expected) << c.text;
    auto lines = logs.lines();
    if (!c.warns) {
      EXPECT_THAT(lines, IsEmpty()) << c.text;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.text;
    std::string tail = " WARN kestro_types - Unknown termination strategy '" + std::string(c.text) +
                       "', defaulting to sigkill.";
    EXPECT_TRUE(lines[0].ends_with(tail)) << lines[0];
  }
}

TEST(TerminationStrategyFrom, SameResultWhenWarningsAreNotAdmitted) {
  testing::LogCapture logs(log::LevelFilter::Error);
  EXPECT_EQ(termination_strategy_from("bogus"), TerminationStrategy::AwaitSigkill);
  EXPECT_THAT(logs.lines(), IsEmpty());
}

}  // namespace
}  // namespace kestro::types
