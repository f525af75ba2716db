#include "desktop/common/cli_args.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kestro::desktop {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

Result<DesktopCliArgs> parse(std::vector<std::string> words, Vars vars = {}) {
  words.insert(words.begin(), "/usr/local/bin/jxd");
  return parse_cli_args(words, std::make_shared<cli::MapEnvironment>(std::move(vars)));
}

template <class T>
T command_of(const Result<DesktopCliArgs>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return T{};
  const T* t = std::get_if<T>(&r->command);
  EXPECT_NE(t, nullptr);
  return t ? *t : T{};
}

template <class T>
T beta_of(const Result<DesktopCliArgs>& r) {
  BetaArgs beta = command_of<BetaArgs>(r);
  const T* t = std::get_if<T>(&beta.command);
  EXPECT_NE(t, nullptr);
  return t ? *t : T{};
}

TEST(DesktopCli, CommandLinesThatParse) {
  EXPECT_EQ(command_of<StatusArgs>(parse({"status", "-v"})), StatusArgs{true});
  EXPECT_EQ(command_of<StatusArgs>(parse({"status", "--verbose"})), StatusArgs{true});
  EXPECT_EQ(command_of<StatusArgs>(parse({"status"})), StatusArgs{false});
  EXPECT_EQ(command_of<StopArgs>(parse({"stop", "-v"})), StopArgs{true});
  EXPECT_EQ(command_of<Logout>(parse({"logout"})), Logout{});
  EXPECT_EQ(command_of<StartArgs>(parse({"start"})), StartArgs{});
  EXPECT_EQ(command_of<StartArgs>(parse({"start", "--http-proxy-port", "+8000"})), StartArgs{8000});
  EXPECT_EQ(command_of<LoginArgs>(parse({"login", "--no-browser", "--stack-domain", "x.test"})),
            (LoginArgs{"x.test", std::nullopt, true}));

  EXPECT_EQ(beta_of<EnvArgs>(parse({"beta", "env"})), (EnvArgs{false, false}));
  EXPECT_EQ(beta_of<EnvArgs>(parse({"beta", "env", "--pwsh"})), (EnvArgs{false, true}));
  EXPECT_EQ(beta_of<ShellArgs>(parse({"beta", "shell"})), ShellArgs{});

  auto aws = [](std::vector<std::string> words) {
    words.insert(words.begin(), {"beta", "tool", "aws"});
    return std::get<ToolAwsArgs>(beta_of<ToolArgs>(parse(words)).command);
  };
  EXPECT_EQ(aws({"--dry-run", "s3", "ls", "--recursive"}),
            (ToolAwsArgs{true, {"s3", "ls", "--recursive"}}));
  EXPECT_EQ(aws({"s3", "ls", "--dry-run"}), (ToolAwsArgs{false, {"s3", "ls", "--dry-run"}}));
  EXPECT_EQ(aws({}), (ToolAwsArgs{false, {}}));
  EXPECT_EQ(aws({"--region", "eu-west-1", "s3", "ls"}),
            (ToolAwsArgs{false, {"--region", "eu-west-1", "s3", "ls"}}));
  EXPECT_EQ(aws({"s3", "cp", "\xff\xfe", "-"}),
            (ToolAwsArgs{false, {"s3", "cp", "\xff\xfe", "-"}}));
  // "--" is no option of aws: it is the first word handed on, and kept.
  EXPECT_EQ(aws({"--", "--version"}), (ToolAwsArgs{false, {"--", "--version"}}));
  EXPECT_EQ(aws({"--dry-run", "--", "s3"}), (ToolAwsArgs{true, {"--", "s3"}}));
  EXPECT_EQ(aws({"s3", "--", "x"}), (ToolAwsArgs{false, {"s3", "--", "x"}}));

  ConfigGetArgs all = std::get<ConfigGetArgs>(
      beta_of<ConfigArgs>(parse({"beta", "config", "get", "--all", "--tenant-id"})).command);
  EXPECT_TRUE(all.all);
  EXPECT_TRUE(all.named.tenant_id);
  EXPECT_FALSE(all.named.log_level);
  ConfigSetArgs set = std::get<ConfigSetArgs>(
      beta_of<ConfigArgs>(
          parse({"beta", "config", "set", "--proxy-http-port", "-5", "--log-level", "debug"}))
          .command);
  EXPECT_EQ(set.proxy_http_port, -5);
  EXPECT_EQ(set.log_level, "debug");
  EXPECT_EQ(std::get<ConfigSetArgs>(beta_of<ConfigArgs>(parse({"beta", "config", "set"})).command),
            ConfigSetArgs{});

  EXPECT_EQ(
      command_of<GetTenantCaCertArgs>(parse({"get-tenant-ca-cert", "--format", "DER"})).format,
      CertFormat::Der);
  GetTenantCaCertArgs ca = command_of<GetTenantCaCertArgs>(
      parse({"get-tenant-ca-cert", "--file", "ca.pem", "--overwrite"}));
  EXPECT_EQ(ca.file, std::filesystem::path("ca.pem"));
  EXPECT_TRUE(ca.overwrite);
  EXPECT_EQ(ca.format, std::nullopt);

  EXPECT_EQ(command_of<StartCredentialDaemonArgs>(parse({"start-credential-daemon"})),
            (StartCredentialDaemonArgs{std::nullopt, 80}));
  EXPECT_EQ(command_of<StartProxyArgs>(
                parse({"start-proxy", "--reply-to", "/run/x", "--http-proxy-port", "8000"})),
            (StartProxyArgs{"/run/x", 8000}));
}

TEST(DesktopCli, EnvironmentFallbacks) {
  Vars vars{{"KESTRO_DESKTOP_USER_LOGIN_CLIENT_ID", "from-env"},
            {"KESTRO_TENANT_ID", "tenant-env"},
            {"KESTRO_TOKEN_REFRESH_PERCENTAGE", "42"}};
  EXPECT_EQ(command_of<LoginArgs>(parse({"login"}, vars)).client_id, "from-env");
  EXPECT_EQ(command_of<LoginArgs>(parse({"login", "--client-id", "cli"}, vars)).client_id, "cli");
  EXPECT_EQ(command_of<GetTenantCaCertArgs>(parse({"get-tenant-ca-cert"}, vars)).tenant_id,
            "tenant-env");
  EXPECT_EQ(command_of<StartCredentialDaemonArgs>(parse({"start-credential-daemon"}, vars))
                .token_refresh_percentage,
            42);
  auto bad = parse({"start-credential-daemon"}, {{"KESTRO_TOKEN_REFRESH_PERCENTAGE", "100"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(cli::exit_code(bad.error()), 2);
  EXPECT_NE(bad.error().message().find("100 is not in 1..100"), std::string::npos)
      << bad.error().message();
}

TEST(DesktopCli, CommandLinesThatEndTheProcess) {
  struct Case {
    std::vector<std::string> words;
    int exit_code;
    bool to_stdout;
    std::string contains;
  } cases[] = {
      {{}, 2, false, "Usage: jxd [OPTIONS] <COMMAND>"},
      {{"--version"}, 0, true, "Kestro Desktop 1.35.6259\n"},
      {{"status", "-V"}, 0, true, "1.35.6259"},
      {{"--help"}, 0, true, "Commands:"},
      {{"help", "status"}, 0, true, "Usage: jxd status [OPTIONS]"},
      {{"login", "-v"}, 2, false, "unexpected argument '-v' found"},
      {{"status", "-v", "-v"}, 2, false, "cannot be used multiple times"},
      {{"login", "--client-id", "a", "--client-id", "b"},
       2,
       false,
       "cannot be used multiple times"},
      {{"beta", "env", "--sh", "--pwsh"}, 2, false, "cannot be used with"},
      {{"beta"}, 2, false, "Usage: jxd beta [OPTIONS] <COMMAND>"},
      {{"beta", "config"}, 2, false, "Usage: jxd beta config [OPTIONS] <COMMAND>"},
      {{"beta", "tool"}, 2, false, "Usage: jxd beta tool [OPTIONS] <COMMAND>"},
      {{"start-proxy", "--reply-to", "x"}, 2, false, "--http-proxy-port <HTTP_PROXY_PORT>"},
      {{"start-proxy", "--reply-to", "x", "--http-proxy-port", "0"},
       2,
       false,
       "number would be zero for non-zero type"},
      {{"start-proxy", "--reply-to", "x", "--http-proxy-port", "65536"},
       2,
       false,
       "number too large to fit in target type"},
      {{"start", "--http-proxy-port", ""}, 2, false, "cannot parse integer from empty string"},
      {{"start", "--http-proxy-port", "80a"}, 2, false, "invalid digit found in string"},
      {{"beta", "config", "set", "--tenant-ping-timeout-secs", "-9223372036854775809"},
       2,
       false,
       "number too small to fit in target type"},
      {{"beta", "config", "set", "--log-level"}, 2, false, "a value is required"},
      {{"get-tenant-ca-cert", "--format", "cer"}, 2, false, "invalid value 'cer'"},
      {{"login", "--client-id", "\xff"}, 2, false, "invalid value"},
      {{"frobnicate"}, 2, false, "unrecognized subcommand 'frobnicate'"},
      {{"start-credential-daemon", "--token-refresh-percentage", "0"},
       2,
       false,
       "0 is not in 1..100"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.words);
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    ASSERT_FALSE(r.has_value()) << shown;
    EXPECT_EQ(cli::exit_code(r.error()), c.exit_code) << shown << "\n" << r.error().message();
    EXPECT_EQ((cli::exit_code(r.error()) == 0), c.to_stdout) << shown;
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << shown << "\n"
                                                                       << r.error().message();
  }
}

TEST(DesktopCli, RootHelpPage) {
  auto r = parse({"-h"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Usage: jxd [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  login               Log into your Kestro tenant\n"
            "  logout              Log out of your Kestro tenant\n"
            "  start               Start the Kestro Desktop background services\n"
            "  status              See the current proxy and credential statuses\n"
            "  stop                Stop the Kestro Desktop background services\n"
            "  get-tenant-ca-cert  Fetch a tenant's root CA certificate and write it to stdout "
            "or a file\n"
            "  pristine            Remove your Kestro Desktop config files, log files, and stored "
            "credential key\n"
            "  beta                Experimental commands that are subject to change\n"
            "  help                Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help\n"
            "          Print help (see more with '--help')\n"
            "  -V, --version\n"
            "          Print version\n");
}

TEST(DesktopCli, HelpPagesShowWhatTheirCommandsDeclare) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> present, absent;
  } cases[] = {
      {{"beta", "--help"},
       {"  env    Write evaluatable environment variables to stdout\n", "  tool ", "  shell "},
       {"  config"}},
      {{"login", "--help"},
       {"--client-id <CLIENT_ID>", "[env: KESTRO_DESKTOP_USER_LOGIN_CLIENT_ID]", "--no-browser"},
       {"--stack-domain"}},
      {{"get-tenant-ca-cert", "--help"},
       {"The certificate must be added to the system/client trust store", "--format <FORMAT>",
        "[env: KESTRO_TENANT_ID]"},
       {"possible values", "--stack-domain"}},
      {{"get-tenant-ca-cert", "-h"},
       {"Fetch a tenant's root CA certificate and write it to stdout or a file\n"},
       {"trust store"}},
      {{"beta", "env", "--help"}, {"By default, uses the syntax of the current shell."}, {}},
      {{"beta", "tool", "aws", "-h"},
       {"Usage: jxd beta tool aws [OPTIONS] [AWS_ARGS]...", "The arguments to pass through"},
       {}},
      {{"status", "-h"}, {"  -v, --verbose\n"}, {}},
      {{"beta", "config", "set", "-h"}, {"--stack-domain <STACK_DOMAIN>"}, {}},
  };
  for (const Case& c : cases) {
    auto r = parse(c.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(cli::exit_code(r.error()), 0);
    for (const auto& p : c.present) {
      EXPECT_NE(r.error().message().find(p), std::string::npos) << p << "\n" << r.error().message();
    }
    for (const auto& a : c.absent) {
      EXPECT_EQ(r.error().message().find(a), std::string::npos) << a << "\n" << r.error().message();
    }
  }
}

}  // namespace
}  // namespace kestro::desktop
