#include "types/agent_proxy_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/log_capture.hpp"

namespace kestro::types {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kController = "http://127.0.0.1:5000";

Result<cli::ParseResult> parse(const Env& env, std::vector<std::string> args, bool update = false) {
  auto shared = std::make_shared<cli::MapEnvironment>(env);
  cli::Command cmd = update ? agent_proxy_update_command(shared) : agent_proxy_command(shared);
  return cmd.parse(args);
}

// Parses with the controller URL given in the environment and builds the record.
Result<AgentProxyExternalArgs> build(Env env, std::vector<std::string> args = {}) {
  env.try_emplace("KESTRO_AGENT_CONTROLLER", kController);
  auto r = parse(env, std::move(args));
  if (!r) return pass_error(r);
  return AgentProxyExternalArgs::take_from_parse_result(*r);
}

url::Ipv4Address ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return url::Ipv4Address::from_octets({a, b, c, d});
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AgentProxyOptions, OnlyTheControllerUrlIsRequired) {
  auto r = parse({}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(cli::CliError::MissingRequiredArgument));
  EXPECT_EQ(r.error().message(),
            "the following required argument was not provided: --agent-controller-url "
            "<KESTRO_AGENT_CONTROLLER>");
  EXPECT_EQ(cli::exit_code(r.error()), 2);
}

TEST(AgentProxyOptions, DefaultsOfEveryMember) {
  auto args = build({});
  ASSERT_TRUE(args) << args.error().message();
  AgentProxyExternalArgs want = AgentProxyExternalArgs::with_deployment_model(std::nullopt);
  // The table differs from the baseline in these members only.
  want.agent_controller_url = *url::Url::parse(kController);
  want.max_events = 170000;
  want.destination_address.reset();
  want.enable_event_sending_endpoint = true;
  EXPECT_EQ(*args, want) << to_pretty_json(*args);
}

TEST(AgentProxyOptions, PrecedenceCommandLineThenEnvironmentThenDefault) {
  struct Case {
    Env env;
    std::vector<std::string> args;
    uint16_t http_server_port;
    LogLevel log_level;
    uint64_t idle;
  };
  const Case cases[] = {
      {{}, {}, 8000, LogLevel::Info, 3600},
      {{{"KESTRO_HTTP_SERVER_PORT", "8100"}}, {}, 8100, LogLevel::Info, 3600},
      {{{"KESTRO_HTTP_SERVER_PORT", "8100"}},
       {"--http-server-port", "8200"},
       8200,
       LogLevel::Info,
       3600},
      // KESTRO_LOG only replaces the default text.
      {{{"KESTRO_LOG", "debug"}}, {}, 8000, LogLevel::Debug, 3600},
      {{{"KESTRO_LOG", "debug"}, {"KESTRO_LOG_LEVEL", "error"}}, {}, 8000, LogLevel::Error, 3600},
      {{{"KESTRO_LOG", "verbose"}, {"KESTRO_LOG_LEVEL", "error"}}, {}, 8000, LogLevel::Error, 3600},
      {{{"KESTRO_LOG", "verbose"}}, {"--log-level", "WARN"}, 8000, LogLevel::Warn, 3600},
      // Likewise the singular idle-timeout variable.
      {{{"KESTRO_HTTP_IDLE_TIMEOUT_SEC", "120"}}, {}, 8000, LogLevel::Info, 120},
      {{{"KESTRO_HTTP_IDLE_TIMEOUT_SEC", "120"}, {"KESTRO_HTTP_IDLE_TIMEOUT_SECS", "60"}},
       {},
       8000,
       LogLevel::Info,
       60},
      {{{"KESTRO_HTTP_IDLE_TIMEOUT_SEC", "0"}, {"KESTRO_HTTP_IDLE_TIMEOUT_SECS", "60"}},
       {"--http-idle-timeout-secs", "30"},
       8000,
       LogLevel::Info,
       30},
      {{{"KESTRO_HTTP_IDLE_TIMEOUT_SEC", "0"}},
       {"--http-idle-timeout-secs", "30"},
       8000,
       LogLevel::Info,
       30},
  };
  for (const Case& c : cases) {
    auto args = build(c.env, c.args);
    ASSERT_TRUE(args) << args.error().message();
    EXPECT_EQ(args->http_server_port, c.http_server_port);
    EXPECT_EQ(args->log_level, c.log_level);
    EXPECT_EQ(args->http_idle_timeout_secs, c.idle);
  }
  EXPECT_EQ(default_log_level(cli::MapEnvironment()), "info");
  EXPECT_EQ(default_log_level(cli::MapEnvironment(Env{{"KESTRO_LOG", "\xff"}})), "\xff");
}

TEST(AgentProxyOptions, ListenerAddressFollowsTheModelTextExactly) {
  struct Case {
    Env env;
    std::vector<std::string> args;
    std::optional<AgentProxyDeploymentModel> model;
    url::Ipv4Address listener;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt, ipv4(127, 0, 0, 1)},
      {{},
       {"--agent-proxy-deployment-model", "virtual_appliance"},
       AgentProxyDeploymentModel::VirtualAppliance,
       ipv4(0, 0, 0, 0)},
      {{{"KESTRO_AGENT_PROXY_DEPLOYMENT_MODEL", "virtual_appliance"}},
       {},
       AgentProxyDeploymentModel::VirtualAppliance,
       ipv4(0, 0, 0, 0)},
      {{},
       {"--agent-proxy-deployment-model=virtual_appliance", "--agent-proxy-listener-ip",
        "10.0.0.5"},
       AgentProxyDeploymentModel::VirtualAppliance,
       ipv4(10, 0, 0, 5)},
      {{},
       {"--agent-proxy-deployment-model", "VIRTUAL_APPLIANCE"},
       AgentProxyDeploymentModel::VirtualAppliance,
       ipv4(127, 0, 0, 1)},
      {{},
       {"--agent-proxy-deployment-model", "Kubernetes"},
       AgentProxyDeploymentModel::Kubernetes,
       ipv4(127, 0, 0, 1)},
  };
  for (const Case& c : cases) {
    auto args = build(c.env, c.args);
    ASSERT_TRUE(args) << args.error().message();
    EXPECT_EQ(args->agent_proxy_deployment_model, c.model);
    EXPECT_EQ(args->agent_proxy_listener_ip, c.listener);
  }
}

TEST(AgentProxyOptions, ValuesTheParsersAccept) {
  auto args = build(
      {{"KESTRO_STEERING_ALLOWED_HOSTS", "a,b"},
       {"KESTRO_METRICS_ENABLED", "no"},
       {"KESTRO_DIAGNOSTIC_PROBE_FREQUENCY_SECS", "15"},
       {"KESTRO_CLIENT_WORKLOAD_PROCESS_IDENTIFICATION_ENABLED", "on"}},
      {"--dns-listener-port", "+53", "--agent-controller-url", "HTTPS://Ctl.Example",
       "--trusted-issuer-domains", "issuer,10.1.2.3", "--trusted-issuer-domains=[::1]",
       "--diagnostic-probe-urls", "http://a.test/x", "--destination-address", "[fe80::1%3]:8443",
       "--pass-through-traffic-before-registration", "--enable-event-sending-endpoint=off",
       "--disable-directive-cache", "--tenant-ca-cert-url", "not a url", "--network-attestor-urls",
       "wss://n.test/a,mailto:x"});
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(args->dns_listener_port, 53);
  EXPECT_EQ(args->agent_controller_url.href(), "https://ctl.example/");
  EXPECT_EQ(args->steering_hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(args->trusted_issuer_domains,
            (std::vector<NetworkAddress>{
                {url::Domain{"issuer"}}, {ipv4(10, 1, 2, 3)}, {*url::parse_ipv6("::1")}}));
  ASSERT_TRUE(args->diagnostic_probe_urls);
  ASSERT_EQ(args->diagnostic_probe_urls->size(), 1u);
  EXPECT_EQ(args->diagnostic_probe_frequency_secs, 15u);
  ASSERT_TRUE(args->destination_address);
  EXPECT_EQ(to_string(*args->destination_address), "[fe80::1%3]:8443");
  EXPECT_FALSE(args->metrics_enabled);
  EXPECT_TRUE(args->pass_through_traffic_before_registration);
  EXPECT_FALSE(args->enable_event_sending_endpoint);
  EXPECT_TRUE(args->disable_directive_cache);
  EXPECT_TRUE(args->process_id_enabled);
  EXPECT_EQ(args->tenant_ca_cert_url, "not a url");
  ASSERT_EQ(args->network_attestor_urls.size(), 2u);
  EXPECT_EQ(args->network_attestor_urls[1].href(), "mailto:x");

  auto hosts = build({{"KESTRO_STEERING_ALLOWED_HOSTS", "z"}}, {"--host", "a", "--host", "b,c"});
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->steering_hosts, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(AgentProxyOptions, ValueParserMessages) {
  struct Case {
    Env env;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string url_opt = "'--agent-controller-url <KESTRO_AGENT_CONTROLLER>': ";
  const std::string format =
      "The value of KESTRO_AGENT_CONTROLLER should be in the format: \"http[s]://HOST:PORT\". "
      "Got: ";
  const Case cases[] = {
      {{},
       {"--dns-listener-port", "0"},
       "invalid value '0' for '--dns-listener-port <DNS_LISTENER_PORT>': number would be zero "
       "for non-zero type"},
      {{{"DNS_LISTENER_PORT", "65536"}},
       {},
       "invalid value '65536' for '--dns-listener-port <DNS_LISTENER_PORT>': number too large to "
       "fit in target type"},
      {{},
       {"--max-events", ""},
       "invalid value '' for '--max-events <MAX_EVENTS>': cannot parse integer from empty string"},
      {{},
       {"--registration-buffer", "-1"},
       "invalid value '-1' for '--registration-buffer <REGISTRATION_BUFFER>': invalid digit "
       "found in string"},
      {{},
       {"--agent-controller-url", "ftp://host"},
       "invalid value 'ftp://host' for " + url_opt + format + "ftp://host/"},
      {{},
       {"--agent-controller-url", "host:5000"},
       "invalid value 'host:5000' for " + url_opt + format + "host:5000"},
      {{},
       {"--agent-controller-url", "/path"},
       "invalid value '/path' for " + url_opt + "relative URL without a base"},
      {{},
       {"--trusted-issuer-domains", "a,,b"},
       "invalid value '' for '--trusted-issuer-domains <TRUSTED_ISSUER_DOMAINS>': Invalid "
       "trusted issuer domain '': empty host. Please provide a valid domain."},
      {{{"KESTRO_TRUSTED_ISSUER_DOMAINS", "[::1"}},
       {},
       "invalid value '[::1' for '--trusted-issuer-domains <TRUSTED_ISSUER_DOMAINS>': Invalid "
       "trusted issuer domain '[::1': invalid IPv6 address. Please provide a valid domain."},
      {{{"KESTRO_METRICS_ENABLED", "maybe"}},
       {},
       "invalid value 'maybe' for '--metrics-enabled[=<METRICS_ENABLED>]': value was not a "
       "boolean"},
      {{{"KESTRO_ENABLE_HTTP_SHUTDOWN", "maybe"}},
       {},
       "invalid value 'maybe' for '--enable-http-shutdown': value was not a boolean"},
      {{{"KESTRO_LOG", "verbose"}},
       {},
       "invalid value 'verbose' for '--log-level <LOG_LEVEL>' (possible values: off, trace, "
       "debug, info, warn, error)"},
      {{},
       {"--log-level", "warning"},
       "invalid value 'warning' for '--log-level <LOG_LEVEL>' (possible values: off, trace, "
       "debug, info, warn, error)"},
      {{{"KESTRO_HTTP_IDLE_TIMEOUT_SEC", "0"}},
       {},
       "invalid value '0' for '--http-idle-timeout-secs <HTTP_IDLE_TIMEOUT_SECS>': number would "
       "be zero for non-zero type"},
      {{},
       {"--agent-proxy-listener-ip", "010.0.0.1"},
       "invalid value '010.0.0.1' for '--agent-proxy-listener-ip <AGENT_PROXY_LISTENER_IP>': "
       "invalid IPv4 address syntax"},
      {{},
       {"--destination-address", "10.0.0.1"},
       "invalid value '10.0.0.1' for '--destination-address <DESTINATION_ADDRESS>': invalid "
       "socket address syntax"},
      {{},
       {"--diagnostic-probe-frequency-secs", "5"},
       "the following required argument was not provided: --diagnostic-probe-urls "
       "<DIAGNOSTIC_PROBE_URLS>"},
      {{{"KESTRO_DIAGNOSTIC_PROBE_FREQUENCY_SECS", "5"}},
       {},
       "the following required argument was not provided: --diagnostic-probe-urls "
       "<DIAGNOSTIC_PROBE_URLS>"},
  };
  for (const Case& c : cases) {
    auto args = build(c.env, c.args);
    ASSERT_FALSE(args) << c.message;
    EXPECT_EQ(args.error().message(), c.message);
    EXPECT_EQ(cli::exit_code(args.error()), 2);
  }
  for (std::string model : {"ecs-fargate", "EcsFargate", " vm"}) {
    auto args = build({}, {"--agent-proxy-deployment-model", model});
    ASSERT_FALSE(args) << model;
    EXPECT_THAT(args.error().message(),
                EndsWith("(possible values: vm, kubernetes, ecs_fargate, lambda_container, "
                         "virtual_appliance)"));
  }
}

TEST(AgentProxyOptions, UsageErrorsOfFlags) {
  struct Case {
    std::vector<std::string> args;
    cli::CliError kind;
  };
  const Case cases[] = {
      {{"--metrics-enabled", "false"}, cli::CliError::UnknownArgument},
      {{"--disable-directive-cache=true"}, cli::CliError::NoValueExpected},
      {{"--enable-http-shutdown", "--enable-http-shutdown"}, cli::CliError::ArgumentRepeated},
      {{"--no-such-option"}, cli::CliError::UnknownArgument},
      {{"--http-server-port"}, cli::CliError::MissingValue},
  };
  for (const Case& c : cases) {
    auto args = build({}, c.args);
    ASSERT_FALSE(args);
    EXPECT_TRUE(args.error().is(c.kind)) << args.error().message();
    EXPECT_EQ(cli::exit_code(args.error()), 2);
  }
}

TEST(AgentProxyOptions, UnknownTerminationStrategyWarnsAndSelectsSigkill) {
  struct Case {
    std::vector<std::string> args;
    TerminationStrategy strategy;
    bool warns;
  };
  const Case cases[] = {
      {{}, TerminationStrategy::AwaitSigkill, false},
      {{"--termination-strategy", "immediate"}, TerminationStrategy::Immediate, false},
      {{"--termination-strategy", "IMMEDIATE"}, TerminationStrategy::AwaitSigkill, true},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs;
    auto args = build({}, c.args);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->termination_strategy, c.strategy);
    if (c.warns) {
      EXPECT_THAT(logs.lines(),
                  ElementsAre(HasSubstr(" WARN kestro_types - Unknown termination strategy "
                                        "'IMMEDIATE', defaulting to sigkill.")));
    } else {
      EXPECT_THAT(logs.lines(), IsEmpty());
    }
  }
}

TEST(AgentProxyOptions, HelpHidesTheHiddenOptionsAndStatesCompiledDefaults) {
  auto r = parse({{"KESTRO_HTTP_IDLE_TIMEOUT_SEC", "120"}}, {"--help"});
  ASSERT_FALSE(r);
  EXPECT_EQ(cli::exit_code(r.error()), 0);
  const std::string& help = r.error().message();
  EXPECT_THAT(help, StartsWith("Kestro Agent Proxy\n\nUsage: Kestro Agent Proxy [OPTIONS] "
                               "--agent-controller-url <KESTRO_AGENT_CONTROLLER>\n"));
  EXPECT_THAT(help, HasSubstr("--http-idle-timeout-secs <HTTP_IDLE_TIMEOUT_SECS>\n"
                              "          [default: 3600]\n"
                              "          [env: KESTRO_HTTP_IDLE_TIMEOUT_SECS]\n"));
  EXPECT_THAT(help, HasSubstr("--kerberos-attestation-enabled"));
  EXPECT_THAT(help, HasSubstr("care should be taken"));
  for (std::string hidden : {"enable-event-sending-endpoint", "client-tls-private-key",
                             "aws-region", "ecs-container-metadata-uri"}) {
    EXPECT_THAT(help, Not(HasSubstr(hidden)));
  }
  auto version = parse({}, {"--version"});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "Kestro Agent Proxy 1.35.6259\n");
}

TEST(AgentProxyOptionsReading, UpdateCommandBuildNamesTheFirstMissingMember) {
  // Nothing is required by the update command, but an option still needs its companion.
  auto needs = parse({}, {"--diagnostic-probe-frequency-secs", "5"}, /*update=*/true);
  ASSERT_FALSE(needs);
  EXPECT_TRUE(needs.error().is(cli::CliError::MissingRequiredArgument));

  auto r = parse({}, {}, /*update=*/true);
  ASSERT_TRUE(r) << r.error().message();
  auto args = AgentProxyExternalArgs::from_parse_result(*r);
  ASSERT_FALSE(args);
  EXPECT_TRUE(args.error().is(cli::CliError::MissingRequiredArgument));
  EXPECT_EQ(args.error().message(),
            "the following required argument was not provided: agent_controller_url");

  // A command that holds only the first option: the next required member is named.
  cli::Command only_url("x", std::make_shared<cli::MapEnvironment>());
  only_url.add_option(
      agent_proxy_command(std::make_shared<cli::MapEnvironment>()).options().front());
  auto partial = only_url.parse(std::vector<std::string>{"--agent-controller-url", "http://a"});
  ASSERT_TRUE(partial);
  args = AgentProxyExternalArgs::take_from_parse_result(*partial);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message(),
            "the following required argument was not provided: enable_http_shutdown");
  EXPECT_FALSE(partial->contains("agent_controller_url"));  // taken before the failure
}

TEST(AgentProxyOptionsReading, UpdateRewritesDefaultedMembersAndKeepsTheRest) {
  AgentProxyExternalArgs args =
      AgentProxyExternalArgs::with_deployment_model(AgentProxyDeploymentModel::Vm);
  args.http_server_port = 9000;
  args.steering_hosts = {"x", "y"};
  args.aws_environment_vars.aws_region = "eu-west-1";
  args.aws_environment_vars.ecs_container_metadata_uri = "http://old";
  args.kerberos_args.kerberos_attestation_enabled = true;

  auto r = parse({}, {"--resource-set-id", "rs-1"}, /*update=*/true);
  ASSERT_TRUE(r);
  ASSERT_TRUE(args.update_from_parse_result(*r));
  EXPECT_EQ(args.http_server_port, 8000);  // defaulted: back to the default
  EXPECT_EQ(args.max_events, 170000u);
  EXPECT_EQ(args.agent_controller_url.href(), "http://localhost:5000/");  // no default: kept
  EXPECT_EQ(args.agent_proxy_deployment_model, AgentProxyDeploymentModel::Vm);
  EXPECT_EQ(args.destination_address, (SocketAddress{ipv4(127, 0, 0, 1), 0, 0}));
  EXPECT_EQ(args.steering_hosts, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(args.resource_set_id, "rs-1");
  EXPECT_EQ(args.aws_environment_vars.aws_region, "eu-west-1");
  EXPECT_EQ(args.aws_environment_vars.ecs_container_metadata_uri, "");
  EXPECT_FALSE(args.kerberos_args.kerberos_attestation_enabled);
  // The copying form left the parse result as it was: the same update again changes nothing.
  AgentProxyExternalArgs again = args;
  ASSERT_TRUE(again.update_from_parse_result(*r));
  EXPECT_EQ(again, args);

  auto one_host = parse({}, {"--host", "z"}, /*update=*/true);
  ASSERT_TRUE(one_host);
  ASSERT_TRUE(args.take_update_from_parse_result(*one_host));
  EXPECT_EQ(args.steering_hosts, (std::vector<std::string>{"z"}));
  EXPECT_FALSE(one_host->contains("steering_hosts"));
}

TEST(AgentProxyOptionsReading, FromParseResultLeavesTheParseResultAlone) {
  auto r = parse({{"KESTRO_AGENT_CONTROLLER", std::string(kController)}}, {});
  ASSERT_TRUE(r);
  auto first = AgentProxyExternalArgs::from_parse_result(*r);
  auto second = AgentProxyExternalArgs::from_parse_result(*r);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_FALSE(first->diagnostic_probe_urls.has_value());
  auto taken = AgentProxyExternalArgs::take_from_parse_result(*r);
  ASSERT_TRUE(taken);
  auto after = AgentProxyExternalArgs::take_from_parse_result(*r);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(),
            "the following required argument was not provided: agent_controller_url");
}

TEST(AgentProxyOptionsJson, BaselineRecordGolden) {
  EXPECT_EQ(to_pretty_json(AgentProxyExternalArgs::with_deployment_model(std::nullopt)),
            read_file(std::string(KESTRO_TESTDATA_DIR) + "/agent_proxy_options_baseline.json"));
  AgentProxyExternalArgs appliance =
      AgentProxyExternalArgs::with_deployment_model(AgentProxyDeploymentModel::VirtualAppliance);
  EXPECT_EQ(appliance.agent_proxy_listener_ip, ipv4(127, 0, 0, 1));
  EXPECT_EQ(appliance.max_events, 100u);
  EXPECT_THAT(to_pretty_json(appliance),
              HasSubstr("\n  \"agent_proxy_deployment_model\": \"VirtualAppliance\",\n"));
}

TEST(AgentProxyOptionsJson, ValueForms) {
  auto args =
      build({}, {"--log-level", "warn", "--agent-proxy-deployment-model", "lambda_container",
                 "--root-store-filepath", "a\"b\\c\td\x1f/\xc3\xa9", "--trusted-issuer-domains",
                 "Issuer.Example,10.1.2.3,[0::1]", "--diagnostic-probe-urls", "http://p.test",
                 "--destination-address", "[::1]:80"});
  ASSERT_TRUE(args) << args.error().message();
  std::string text = to_pretty_json(*args);
  EXPECT_THAT(text, HasSubstr("\n  \"log_level\": \"Warn\",\n"));
  EXPECT_THAT(text, HasSubstr("\n  \"agent_proxy_deployment_model\": \"LambdaContainer\",\n"));
  EXPECT_THAT(text,
              HasSubstr("\n  \"root_store_filepath\": \"a\\\"b\\\\c\\td\\u001f/\xc3\xa9\",\n"));
  EXPECT_THAT(text, HasSubstr("\n  \"trusted_issuer_domains\": [\n"
                              "    {\n      \"Domain\": \"issuer.example\"\n    },\n"
                              "    {\n      \"Ipv4\": \"10.1.2.3\"\n    },\n"
                              "    {\n      \"Ipv6\": \"::1\"\n    }\n  ],\n"));
  EXPECT_THAT(text, HasSubstr("\n  \"diagnostic_probe_urls\": [\n    \"http://p.test/\"\n  ],\n"));
  EXPECT_THAT(text, HasSubstr("\n  \"destination_address\": \"[::1]:80\",\n"));
  EXPECT_THAT(text, HasSubstr("\n  \"enable_event_sending_endpoint\": true,\n"));

  AgentProxyExternalArgs empty_probes = *args;
  empty_probes.diagnostic_probe_urls.emplace();
  EXPECT_THAT(to_pretty_json(empty_probes), HasSubstr("\n  \"diagnostic_probe_urls\": [],\n"));
}

TEST(AgentProxyAddresses, Ipv4AndSocketAddressSyntax) {
  struct Case {
    std::string text;
    std::optional<std::string> v4;      // parse_ipv4_address, in text form
    std::optional<std::string> socket;  // parse_socket_address, in text form
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", std::nullopt},
      {"0.0.0.0", "0.0.0.0", std::nullopt},
      {"255.255.255.255", "255.255.255.255", std::nullopt},
      {"256.0.0.1", std::nullopt, std::nullopt},
      {"1.2.3", std::nullopt, std::nullopt},
      {"1.2.3.4.5", std::nullopt, std::nullopt},
      {"01.2.3.4", std::nullopt, std::nullopt},
      {"0x7f.0.0.1", std::nullopt, std::nullopt},
      {" 1.2.3.4", std::nullopt, std::nullopt},
      {"1.2.3.4:0", std::nullopt, "1.2.3.4:0"},
      {"1.2.3.4:065535", std::nullopt, "1.2.3.4:65535"},
      {"1.2.3.4:65536", std::nullopt, std::nullopt},
      {"1.2.3.4:+1", std::nullopt, std::nullopt},
      {"1.2.3.4:", std::nullopt, std::nullopt},
      {"[::1]:443", std::nullopt, "[::1]:443"},
      {"[2001:DB8:0:0:0:0:0:1]:1", std::nullopt, "[2001:db8::1]:1"},
      {"[::ffff:10.0.0.1]:1", std::nullopt, "[::ffff:10.0.0.1]:1"},
      {"[fe80::1%0]:1", std::nullopt, "[fe80::1]:1"},
      {"[fe80::1%4294967296]:1", std::nullopt, std::nullopt},
      {"[::1]", std::nullopt, std::nullopt},
      {"::1:80", std::nullopt, std::nullopt},
      {"localhost:80", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto v4 = parse_ipv4_address(c.text);
    if (c.v4) {
      ASSERT_TRUE(v4) << c.text;
      EXPECT_EQ(url::to_string(*v4), *c.v4);
    } else {
      ASSERT_FALSE(v4) << c.text;
      EXPECT_EQ(v4.error().message(), "invalid IPv4 address syntax");
    }
    auto socket = parse_socket_address(c.text);
    if (c.socket) {
      ASSERT_TRUE(socket) << c.text;
      EXPECT_EQ(to_string(*socket), *c.socket);
    } else {
      ASSERT_FALSE(socket) << c.text;
      EXPECT_EQ(socket.error().message(), "invalid socket address syntax");
    }
  }
  EXPECT_FALSE(parse_ipv4_address("1.1.1.1111111111111"));  // longer than 15 characters
}

}  // namespace
}  // namespace kestro::types
