#include "assessment/env_collection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::assessment {
namespace {

using ::testing::ElementsAre;
using ::testing::Key;

struct Environ {
  explicit Environ(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (auto& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

EnvPatternSet desktop_patterns() {
  return *EnvPatternSet::compile({"^KESTRO_", "^SHELL$", "^PSModulePath$"});
}

TEST(EnvCollection, TheDesktopPatternsAreAnchoredNotPrefixes) {
  Environ env({"KESTRO_TENANT_ID=t", "SHELL=/bin/sh", "PSModulePath=x", "PATH=/bin",
               "MY_KESTRO_X=1", "KESTRO_=empty", "SHELLX=no", "Shell=no", "kestro_log_level=debug",
               "KESTRO_Z=z", "KESTRO_a=a", "=C:=C:\\work", "NOEQUALS", "BAD\xFFNAME=1",
               "KESTRO_V=a=b", "KESTRO_BIN=\xFE\xFF"});
  auto map = collect_environment(desktop_patterns(), env.get());
  EXPECT_THAT(
      map, ElementsAre(Key("KESTRO_"), Key("KESTRO_BIN"), Key("KESTRO_TENANT_ID"), Key("KESTRO_V"),
                       Key("KESTRO_Z"), Key("KESTRO_a"), Key("PSModulePath"), Key("SHELL")));
  EXPECT_EQ(map.at("KESTRO_V"), "a=b");
  EXPECT_EQ(map.at("KESTRO_BIN"), "\xFE\xFF");  // values are kept as they are

  auto all = collect_all_variables(env.get());
  EXPECT_EQ(all.at("=C:"), "C:\\work");
  EXPECT_EQ(all.count("BAD\xFFNAME"), 1u);  // copied whatever its name holds
  EXPECT_EQ(all.count("NOEQUALS"), 0u);
  EXPECT_EQ(filter_environment(all, desktop_patterns()), map);
}

TEST(EnvCollection, PatternForms) {
  struct Case {
    std::string pattern;
    std::vector<std::pair<std::string, bool>> names;
  };
  const std::vector<Case> cases = {
      {"SHELL", {{"SHELL", true}, {"MYSHELLX", true}, {"shell", false}}},
      {"^SHELL", {{"SHELLX", true}, {"XSHELL", false}}},
      {"SHELL$", {{"XSHELL", true}, {"SHELLX", false}, {"XSHELL\n", true}}},
      {"^SHELL$", {{"SHELL", true}, {"SHELL\n", true}, {"SHELLX", false}}},
      {anchored_pattern("SHELL"), {{"SHELL", true}, {"SHELL\n", false}, {"XSHELL", false}}},
      {"A\\.B", {{"A.B", true}, {"AXB", false}}},
  };
  for (const Case& c : cases) {
    auto set = EnvPatternSet::compile({c.pattern});
    ASSERT_TRUE(set) << c.pattern;
    for (const auto& [name, expected] : c.names)
      EXPECT_EQ(set->matches(name), expected) << c.pattern << " " << name;
  }
  EXPECT_EQ(anchored_pattern("A"), "\\AA\\z");
  for (const char* unsupported : {"A.*", "(A|B)", "[AB]", "A+", "\\d", "A\\"}) {
    auto set = EnvPatternSet::compile({unsupported});
    ASSERT_FALSE(set) << unsupported;
    EXPECT_EQ(set.error().message(),
              std::string("unsupported environment pattern: ") + unsupported);
  }
}

TEST(EnvCollection, AnEmptySetAndNamedVariables) {
  Environ env({"A=1", "B=", "C=3"});
  EXPECT_TRUE(collect_environment(*EnvPatternSet::compile({}), env.get()).empty());
  auto named = collect_named_variables({"B", "A", "MISSING", "A"}, env.get());
  EXPECT_EQ(named, (EnvironmentMap{{"A", "1"}, {"B", ""}}));
}

}  // namespace
}  // namespace kestro::assessment
