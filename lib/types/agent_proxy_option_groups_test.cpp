#include "types/agent_proxy_option_groups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::types {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;
using ::testing::HasSubstr;
using ::testing::Not;

cli::Command groups_command(Env env = {}) {
  cli::Command cmd("groups", std::make_shared<cli::MapEnvironment>(std::move(env)));
  WindowsKerberosArgs::add_options(cmd);
  AwsEnvironmentVariablesArgs::add_options(cmd);
  return cmd;
}

cli::ParseResult parse_ok(const cli::Command& cmd, std::vector<std::string> args) {
  auto r = cmd.parse(args);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : cli::ParseResult();
}

std::string pretty(const auto& record) {
  std::string out;
  json::JsonWriter w(out, json::NumberForm::source_text, json::JsonWriter::Style::pretty);
  option_reading::write_record({w}, record);
  return out;
}

TEST(AwsEnvironmentVariablesArgs, SourcesAndVariableNames) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string ecs;
    std::optional<std::string> region;
    std::optional<std::string> full_url;
    std::optional<std::string> relative_url;
  };
  const Case cases[] = {
      {{}, {}, "", std::nullopt, std::nullopt, std::nullopt},
      // Only the variables the options name are read: "_V4" and "_URI".
      {{},
       {{"ECS_CONTAINER_METADATA_URI", "http://x"}, {"AWS_CONTAINER_CREDENTIALS_FULL_URL", "u"}},
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {{},
       {{"ECS_CONTAINER_METADATA_URI_V4", "http://169.254.170.2/v4/abc"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://full"},
        {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"},
        {"AWS_REGION", "eu-west-1"}},
       "http://169.254.170.2/v4/abc",
       "eu-west-1",
       "http://full",
       "/v2/creds"},
      {{"--aws-region", "us-east-2"},
       {{"AWS_REGION", "eu-west-1"}},
       "",
       "us-east-2",
       std::nullopt,
       std::nullopt},
      // An empty text is a value, distinct from none.
      {{"--aws-region="}, {}, "", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    cli::ParseResult r = parse_ok(groups_command(c.env), c.args);
    auto aws = AwsEnvironmentVariablesArgs::take_from_parse_result(r);
    ASSERT_TRUE(aws);
    EXPECT_EQ(aws->ecs_container_metadata_uri, c.ecs);
    EXPECT_EQ(aws->aws_region, c.region);
    EXPECT_EQ(aws->aws_default_region, std::nullopt);
    EXPECT_EQ(aws->aws_container_credentials_full_url, c.full_url);
    EXPECT_EQ(aws->aws_container_credentials_relative_url, c.relative_url);
  }
}

TEST(WindowsKerberosArgs, FlagWithOptionalExactValue) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::optional<bool> enabled;  // none: the parse fails
  };
  const Case cases[] = {
      {{}, {}, false},
      {{"--kerberos-attestation-enabled"}, {}, true},
      {{"--kerberos-attestation-enabled=false"}, {}, false},
      {{"--kerberos-attestation-enabled", "false"}, {}, false},
      {{}, {{"KESTRO_KERBEROS_ATTESTATION_ENABLED", "true"}}, true},
      {{"--kerberos-attestation-enabled=false"},
       {{"KESTRO_KERBEROS_ATTESTATION_ENABLED", "true"}},
       false},
      {{"--kerberos-attestation-enabled=True"}, {}, std::nullopt},
      {{}, {{"KESTRO_KERBEROS_ATTESTATION_ENABLED", "1"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = groups_command(c.env).parse(c.args);
    if (!c.enabled) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(cli::CliError::InvalidValue));
      EXPECT_THAT(r.error().message(), HasSubstr("(possible values: true, false)"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    auto kerberos = WindowsKerberosArgs::take_from_parse_result(*r);
    ASSERT_TRUE(kerberos);
    EXPECT_EQ(kerberos->kerberos_attestation_enabled, *c.enabled);
  }
}

TEST(OptionGroups, HelpListsOnlyTheKerberosOption) {
  auto r = groups_command().parse(std::vector<std::string>{"--help"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("--kerberos-attestation-enabled [<KERBEROS_ATTESTATION_ENABLED>]\n"
                        "          Sets whether Kerberos attestation should be enabled\n"));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("aws")));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("ecs")));
}

TEST(OptionGroups, UpdatesRewriteDefaultedMembersAndKeepAbsentOnes) {
  AwsEnvironmentVariablesArgs aws;
  aws.ecs_container_metadata_uri = "http://old";
  aws.aws_region = "eu-west-1";
  WindowsKerberosArgs kerberos;
  kerberos.kerberos_attestation_enabled = true;

  cli::ParseResult r = parse_ok(groups_command(), {"--aws-default-region", "us-west-2"});
  ASSERT_TRUE(aws.update_from_parse_result(r));
  ASSERT_TRUE(kerberos.update_from_parse_result(r));
  EXPECT_EQ(aws.ecs_container_metadata_uri, "");  // back to its default
  EXPECT_EQ(aws.aws_region, "eu-west-1");         // not given: kept
  EXPECT_EQ(aws.aws_default_region, "us-west-2");
  EXPECT_FALSE(kerberos.kerberos_attestation_enabled);
  // The copying forms left the parse result as it was.
  EXPECT_TRUE(r.contains("ecs_container_metadata_uri"));
  EXPECT_TRUE(r.contains("kerberos_attestation_enabled"));
}

TEST(OptionGroups, MissingRequiredMembers) {
  // A parse result of a command without the groups' options has none of their defaults.
  cli::Command bare("bare", std::make_shared<cli::MapEnvironment>());
  cli::ParseResult r = parse_ok(bare, {});
  auto aws = AwsEnvironmentVariablesArgs::from_parse_result(r);
  ASSERT_FALSE(aws);
  EXPECT_TRUE(aws.error().is(cli::CliError::MissingRequiredArgument));
  EXPECT_EQ(aws.error().message(),
            "the following required argument was not provided: ecs_container_metadata_uri");
  auto kerberos = WindowsKerberosArgs::from_parse_result(r);
  ASSERT_FALSE(kerberos);
  EXPECT_EQ(kerberos.error().message(),
            "the following required argument was not provided: kerberos_attestation_enabled");

  // An update from such a result touches nothing and does not fail.
  AwsEnvironmentVariablesArgs kept;
  kept.ecs_container_metadata_uri = "http://kept";
  ASSERT_TRUE(kept.update_from_parse_result(r));
  EXPECT_EQ(kept.ecs_container_metadata_uri, "http://kept");
}

TEST(OptionGroups, JsonForms) {
  cli::ParseResult r = parse_ok(groups_command(), {});
  auto aws = AwsEnvironmentVariablesArgs::take_from_parse_result(r);
  auto kerberos = WindowsKerberosArgs::take_from_parse_result(r);
  ASSERT_TRUE(aws && kerberos);
  EXPECT_EQ(pretty(*aws),
            "{\n"
            "  \"ecs_container_metadata_uri\": \"\",\n"
            "  \"aws_region\": null,\n"
            "  \"aws_default_region\": null,\n"
            "  \"aws_container_credentials_full_url\": null,\n"
            "  \"aws_container_credentials_relative_url\": null\n"
            "}");
  EXPECT_EQ(pretty(*kerberos), "{\n  \"kerberos_attestation_enabled\": false\n}");
}

}  // namespace
}  // namespace kestro::types
