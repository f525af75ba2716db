#include "types/agent_proxy_options.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "json/writer.hpp"

namespace kestro::types {

namespace {

constexpr std::string_view kIpv4Syntax = "invalid IPv4 address syntax";
constexpr std::string_view kSocketSyntax = "invalid socket address syntax";

// Reads a decimal number of at most `max_digits` digits (0: any) from the front of `text`,
// without a sign; a leading zero is allowed only when `zero_prefix` or the number is "0".
std::optional<uint64_t> read_decimal(std::string_view& text, size_t max_digits, uint64_t max,
                                     bool zero_prefix) {
  size_t n = 0;
  uint64_t value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    if (max_digits != 0 && n == max_digits) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[n] - '0');
    if (value > max) return std::nullopt;
    ++n;
  }
  if (n == 0 || (!zero_prefix && n > 1 && text[0] == '0')) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

std::optional<url::Ipv4Address> read_ipv4(std::string_view& text) {
  std::array<uint8_t, 4> octets{};
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::optional<uint64_t> octet = read_decimal(text, 3, 255, false);
    if (!octet) return std::nullopt;
    octets[i] = static_cast<uint8_t>(*octet);
  }
  return url::Ipv4Address::from_octets(octets);
}

std::optional<uint16_t> read_port(std::string_view text) {
  if (text.empty() || text.front() != ':') return std::nullopt;
  text.remove_prefix(1);
  std::optional<uint64_t> port = read_decimal(text, 0, 65535, true);
  if (!port || !text.empty()) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// A value parser from a parse function returning a `Result`: the error's message is the reason.
template <class T, Result<T> (*parse)(std::string_view)>
cli::ValueParser result_parser() {
  return cli::typed_parser<T>([](std::string_view text, bool) -> Result<T> { return parse(text); });
}

template <class E>
cli::ValueParser enumeration_parser() {
  std::vector<std::string> names;
  for (const auto& possible : possible_values<E>()) names.emplace_back(possible.name);
  return cli::typed_parser<E>(
      [](std::string_view text, bool ignore_case) -> Result<E> {
        std::optional<E> value = match_possible_value<E>(text, ignore_case);
        if (!value) return cli::reject_value();  // the possible values tell the rest
        return *value;
      },
      std::move(names));
}

template <class T, class F>
cli::ValueParser parser_of(F parse) {
  return cli::typed_parser<T>(
      [parse](std::string_view text, bool) -> Result<T> { return parse(text); });
}

// Options of the table, by value syntax.
struct Table {
  cli::Command& command;

  void add(cli::Option option) { command.add_option(std::move(option)); }

  cli::Option plain_flag(std::string id, std::string long_name, std::string env, std::string help) {
    return {.id = id,
            .long_name = std::move(long_name),
            .value_name = upper(id),
            .env = std::move(env),
            .help = std::move(help),
            .action = cli::Action::SetTrue,
            .parser = cli::boolean_parser()};
  }
  // A flag whose value, "true" when it is given alone, can only be attached with '='.
  cli::Option optional_flag(std::string id, std::string long_name, std::string env,
                            std::string help, bool default_value) {
    return {.id = id,
            .long_name = std::move(long_name),
            .value_name = upper(id),
            .env = std::move(env),
            .help = std::move(help),
            .parser = cli::boolean_parser(),
            .default_text = default_value ? "true" : "false",
            .default_missing_text = "true",
            .require_equals = true};
  }
  cli::Option value(std::string id, std::string long_name, std::string env, std::string help,
                    cli::ValueParser parser, std::optional<std::string> default_text = {}) {
    return {.id = id,
            .long_name = std::move(long_name),
            .value_name = upper(id),
            .env = std::move(env),
            .help = std::move(help),
            .parser = std::move(parser),
            .default_text = std::move(default_text)};
  }
  cli::Option list(std::string id, std::string long_name, std::string env, std::string help,
                   cli::ValueParser parser) {
    cli::Option o = value(std::move(id), std::move(long_name), std::move(env), std::move(help),
                          std::move(parser));
    o.action = cli::Action::Append;
    o.delimiter = ',';
    return o;
  }

  static std::string upper(std::string_view id) {
    std::string out(id);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
};

}  // namespace

Result<url::Ipv4Address> parse_ipv4_address(std::string_view text) {
  if (text.size() > 15) return cli::reject_value(std::string(kIpv4Syntax));
  std::optional<url::Ipv4Address> address = read_ipv4(text);
  if (!address || !text.empty()) return cli::reject_value(std::string(kIpv4Syntax));
  return *address;
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view rest = text;
  if (std::optional<url::Ipv4Address> v4 = read_ipv4(rest)) {
    if (std::optional<uint16_t> port = read_port(rest)) return SocketAddress{*v4, 0, *port};
  }
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close != std::string_view::npos) {
      std::string_view inside = text.substr(1, close - 1);
      uint32_t scope = 0;
      if (size_t percent = inside.find('%'); percent != std::string_view::npos) {
        std::string_view digits = inside.substr(percent + 1);
        std::optional<uint64_t> id = read_decimal(digits, 0, UINT32_MAX, true);
        if (!id || !digits.empty()) return cli::reject_value(std::string(kSocketSyntax));
        scope = static_cast<uint32_t>(*id);
        inside = inside.substr(0, percent);
      }
      auto v6 = url::parse_ipv6(inside);
      std::optional<uint16_t> port = read_port(text.substr(close + 1));
      if (v6 && port) return SocketAddress{*v6, scope, *port};
    }
  }
  return cli::reject_value(std::string(kSocketSyntax));
}

std::string to_string(const SocketAddress& address) {
  if (const auto* v4 = std::get_if<url::Ipv4Address>(&address.address)) {
    return fmt::format("{}:{}", url::to_string(*v4), address.port);
  }
  std::string v6 = url::to_string(std::get<url::Ipv6Address>(address.address));
  if (address.scope_id != 0) return fmt::format("[{}%{}]:{}", v6, address.scope_id, address.port);
  return fmt::format("[{}]:{}", v6, address.port);
}

Result<NetworkAddress> parse_trusted_issuer_domain(std::string_view text) {
  auto address = NetworkAddress::parse(text);
  if (!address) {
    return cli::reject_value(
        fmt::format("Invalid trusted issuer domain '{}': {}. Please provide a valid domain.",
                    unicode::to_valid_utf8_lossy(text), address.error().message()));
  }
  return std::move(*address);
}

std::string default_log_level(const cli::EnvironmentReading& env) {
  return env.read("KESTRO_LOG").value_or("info");
}

cli::Command& AgentProxyExternalArgs::add_options(cli::Command& command) {
  command.about("Kestro Agent Proxy").version("1.35.6259");
  command.add_group({.id = "AgentProxyExternalArgs", .members = {}});
  Table t{command};
  const cli::EnvironmentReading& env = command.environment();

  cli::Option controller =
      t.value("agent_controller_url", "agent-controller-url", "KESTRO_AGENT_CONTROLLER",
              "Agent Controller's URL", result_parser<url::Url, parse_agent_controller_url>());
  controller.value_name = "KESTRO_AGENT_CONTROLLER";
  controller.required = true;
  t.add(std::move(controller));

  cli::Option shutdown =
      t.plain_flag("enable_http_shutdown", "enable-http-shutdown", "KESTRO_ENABLE_HTTP_SHUTDOWN",
                   "Set to enable shutting down Agent Proxy via HTTP on `POST /quit`");
  shutdown.long_help =
      "Set to enable shutting down Agent Proxy via HTTP on `POST /quit`.\n\nWhen enabling this "
      "feature, care should be taken to only allow trusted sources to send the shutdown request.";
  t.add(std::move(shutdown));

  cli::Option model = t.value("agent_proxy_deployment_model", "agent-proxy-deployment-model",
                              "KESTRO_AGENT_PROXY_DEPLOYMENT_MODEL", "",
                              enumeration_parser<AgentProxyDeploymentModel>());
  model.ignore_case = true;
  t.add(std::move(model));

  cli::Option log_level = t.value("log_level", "log-level", "KESTRO_LOG_LEVEL", "[default: info]",
                                  enumeration_parser<LogLevel>(), default_log_level(env));
  log_level.ignore_case = true;
  log_level.hide_default = true;
  t.add(std::move(log_level));

  t.add(t.value("dns_listener_port", "dns-listener-port", "DNS_LISTENER_PORT",
                "The port to run Agent Proxy's DNS listener on", cli::port_parser(), "8053"));
  t.add(t.value("http_server_port", "http-server-port", "KESTRO_HTTP_SERVER_PORT",
                "The port to run Agent Proxy's HTTP server on", cli::port_parser(), "8000"));

  // Any text: an unknown strategy is no error but selects sigkill with a warning.
  cli::Option strategy = t.value(
      "termination_strategy", "termination-strategy", "KESTRO_SIGTERM_STRATEGY",
      "Agent Proxy's behavior when it receives a SIGTERM",
      parser_of<TerminationStrategy>([](std::string_view text) -> Result<TerminationStrategy> {
        if (!unicode::is_valid_utf8(text)) return cli::reject_value("invalid UTF-8");
        return termination_strategy_from(text);
      }),
      "sigkill");
  strategy.ignore_case = true;
  t.add(std::move(strategy));

  cli::Option cert =
      t.value("cert_refresh_threshold", "cert-refresh-threshold", "CERT_REFRESH_THRESHOLD",
              "TLS decrypt certificate refresh threshold", cli::u64_parser());
  cert.long_help =
      "TLS decrypt certificate refresh threshold.\n\nIf the TLS decrypt certificate is set to "
      "expire within this many seconds, it will be proactively refreshed.";
  t.add(std::move(cert));

  t.add(t.value("registration_buffer", "registration-buffer", "KESTRO_REGISTRATION_BUFFER",
                "How long to delay a request, in milliseconds, while the Agent Proxy hasn't yet "
                "registered and is still within the delay window",
                cli::u64_parser(), "2000"));
  t.add(t.value("unregistered_delay_window", "unregistered-delay-window",
                "KESTRO_REGISTRATION_DELAY_WINDOW",
                "The number of seconds after Agent Proxy start in which we should delay processing "
                "a request, in the event the Agent Proxy hasn't yet registered",
                cli::u64_parser(), "2"));

  cli::Option listener = t.value("agent_proxy_listener_ip", "agent-proxy-listener-ip",
                                 "KESTRO_AGENT_PROXY_LISTENER_IP",
                                 "Alternative IPv4 address for the Agent Proxy TCP and UDP servers",
                                 parser_of<url::Ipv4Address>(parse_ipv4_address), "127.0.0.1");
  listener.default_if = {{"agent_proxy_deployment_model", "virtual_appliance", "0.0.0.0"}};
  t.add(std::move(listener));

  t.add(t.value("root_store_filepath", "root-store-filepath", "AGENT_TRUST_PATH",
                "Path to the root CA file used while establishing TLS connections to Kestro Cloud",
                cli::text_parser()));
  t.add(t.optional_flag("pass_through_traffic_before_registration",
                        "pass-through-traffic-before-registration",
                        "KESTRO_PASS_THROUGH_TRAFFIC_BEFORE_REGISTRATION",
                        "Delays starting all proxy tasks until connected to Kestro Cloud", true));
  t.add(t.value("max_events", "max-events", "MAX_EVENTS_IN_QUEUE",
                "Maximum number of queued events", cli::u64_parser(), "170000"));

  cli::Option host =
      t.value("destination_host", "destination-host", "DESTINATION_HOST",
              "Overrides reverse DNS lookup for the destination host", cli::text_parser());
  host.long_help =
      "Overrides reverse DNS lookup for the destination host.\n\nOnly affects non-Linux installs.";
  t.add(std::move(host));

  cli::Option destination =
      t.value("destination_address", "destination-address", "DESTINATION_ADDRESS",
              "Overrides the original destination address for all packets",
              parser_of<SocketAddress>(parse_socket_address));
  destination.long_help =
      "Overrides the original destination address for all packets.\n\nOnly affects non-Linux "
      "installs.";
  t.add(std::move(destination));

  t.add(t.value("service_port", "service-port", "KESTRO_SERVICE_PORT",
                "Port number at which HTTP health checks are served", cli::port_parser(), "51234"));
  t.add(t.value("metrics_port", "metrics-port", "KESTRO_METRICS_PORT",
                "Port number at which we will serve Prometheus metrics", cli::port_parser(),
                "9099"));

  WindowsKerberosArgs::add_options(command);

  t.add(t.list("network_attestor_urls", "network-attestor-urls", "KESTRO_NETWORK_ATTESTOR_URLS",
               "URL of the Kestro Network Attestor", result_parser<url::Url, url::Url::parse>()));
  t.add(t.value("lambda_wake_up_secs", "lambda-wake-up-secs", "LAMBDA_WAKE_UP_SECS",
                "Number of seconds to allow a Lambda container to wake up before forwarding "
                "traffic, following a container pause",
                cli::u64_parser(), "1"));
  t.add(t.value("resource_set_id", "resource-set-id", "KESTRO_RESOURCE_SET_ID",
                "The resource set ID to use", cli::text_parser()));

  cli::Option steering = t.list("steering_hosts", "host", "KESTRO_STEERING_ALLOWED_HOSTS",
                                "Hosts to monitor and route traffic for", cli::text_parser());
  steering.long_help =
      "Hosts to monitor and route traffic for.\n\nWhen passed as an environment variable, the "
      "value(s) should be passed as a comma-separated list of hostnames, with no spaces between.";
  t.add(std::move(steering));

  cli::Option cidr = t.value(
      "docker_container_cidr", "docker-container-cidr", "KESTRO_DOCKER_CONTAINER_CIDR",
      "The CIDR block for the Docker network to proxy traffic from, if any", cli::text_parser());
  cidr.long_help =
      "The CIDR block for the Docker network to proxy traffic from, if any.\n\nAgent Proxy only "
      "uses this value in conjunction with custom steering.";
  t.add(std::move(cidr));

  // The singular variable is the older name of the same setting; it only replaces the default.
  cli::Option idle =
      t.value("http_idle_timeout_secs", "http-idle-timeout-secs", "KESTRO_HTTP_IDLE_TIMEOUT_SECS",
              "[default: 3600]", cli::positive_u64_parser(),
              env.read("KESTRO_HTTP_IDLE_TIMEOUT_SEC").value_or("3600"));
  idle.hide_default = true;
  t.add(std::move(idle));

  cli::Option packets =
      t.value("debug_max_captured_packets_per_device", "debug-max-captured-packets-per-device",
              "KESTRO_DEBUG_MAX_CAPTURED_PACKETS_PER_DEVICE",
              "Enable packet capture for the latest N packets *per device* (VM only)",
              cli::positive_u64_parser());
  packets.long_help =
      "Enable packet capture for the latest N packets *per device* (VM only).\n\nWhen enabled: * "
      "Sending an HTTP `POST /write-pcap-file` request to Agent Proxy's service server will "
      "produce a .pcap file of the last N packets for each device (N packets * M devices total). "
      "* Certain networking errors will cause Agent Proxy to produce a .pcap file of the last "
      "<debug_capture_history_secs> seconds of traffic across all devices.\n\nPacket captures "
      "are written to Agent Proxy's working directory.";
  t.add(std::move(packets));

  t.add(t.value("debug_capture_history_secs", "debug-capture-history-secs",
                "KESTRO_DEBUG_CAPTURE_HISTORY_SECS",
                "Produces a .pcap file with this many seconds of capture history on certain "
                "networking errors (only relevant when `debug_max_captured_packets` is set)",
                cli::positive_u64_parser(), "30"));
  t.add(t.optional_flag("metrics_enabled", "metrics-enabled", "KESTRO_METRICS_ENABLED",
                        "Whether to enable Prometheus metrics endpoint", true));

  cli::Option cache =
      t.plain_flag("disable_directive_cache", "disable-directive-cache",
                   "KESTRO_DISABLE_DIRECTIVE_CACHE", "Whether to disable the directive cache");
  cache.default_text = "false";
  t.add(std::move(cache));
  cli::Option process = t.plain_flag(
      "process_id_enabled", "process-id-enabled",
      "KESTRO_CLIENT_WORKLOAD_PROCESS_IDENTIFICATION_ENABLED",
      "Whether Agent Proxy should attempt to identify client workloads by process assessment");
  process.default_text = "false";
  t.add(std::move(process));

  t.add(t.value("tenant_ca_cert_url", "tenant-ca-cert-url", "KESTRO_TENANT_CA_CERT_URL", "",
                cli::text_parser()));
  t.add(t.value("tenant_grpc_keep_alive_interval_secs", "tenant-grpc-keep-alive-interval-secs",
                "KESTRO_TENANT_GRPC_PING_INTERVAL_SECS", "", cli::positive_u64_parser()));
  t.add(t.value("tenant_grpc_keep_alive_timeout_secs", "tenant-grpc-keep-alive-timeout-secs",
                "KESTRO_TENANT_GRPC_PING_TIMEOUT_SECS", "", cli::positive_u64_parser()));

  cli::Option issuers =
      t.list("trusted_issuer_domains", "trusted-issuer-domains", "KESTRO_TRUSTED_ISSUER_DOMAINS",
             "A list of additional issuer domains to trust during proxy registration",
             parser_of<NetworkAddress>(parse_trusted_issuer_domain));
  issuers.long_help =
      "A list of additional issuer domains to trust during proxy registration.\n\nDomains should "
      "be provided as a comma-separated list of hosts or IPv4 addresses. Example: "
      "'localhost,auth.example.com,192.168.1.10'";
  t.add(std::move(issuers));

  cli::Option events =
      t.optional_flag("enable_event_sending_endpoint", "enable-event-sending-endpoint",
                      "ENABLE_EVENT_SENDING_ENDPOINT",
                      "Set to enable forced event flushing via the `POST /flush-events`", true);
  events.long_help =
      "Set to enable forced event flushing via the `POST /flush-events`.\n\n**WARNING: THIS "
      "SHOULD NOT BE SHARED PUBLICLY**";
  events.hidden = true;
  t.add(std::move(events));

  t.add(t.list("diagnostic_probe_urls", "diagnostic-probe-urls", "KESTRO_DIAGNOSTIC_PROBE_URLS",
               "Optional URLs to probe for diagnostic purposes. Will only probe once on startup, "
               "unless `KESTRO_DIAGNOSTIC_PROBE_FREQUENCY_SECS` is specified",
               result_parser<url::Url, url::Url::parse>()));
  cli::Option frequency =
      t.value("diagnostic_probe_frequency_secs", "diagnostic-probe-frequency-secs",
              "KESTRO_DIAGNOSTIC_PROBE_FREQUENCY_SECS",
              "Frequency (in seconds) for diagnostic probes", cli::u64_parser());
  frequency.long_help =
      "Frequency (in seconds) for diagnostic probes.\n\nIf left blank, probes will only run once.";
  frequency.requires_id = "diagnostic_probe_urls";
  t.add(std::move(frequency));

  AwsEnvironmentVariablesArgs::add_options(command);

  cli::Option allow = t.list(
      "env_var_allow_list", "env-var-allow-list", "KESTRO_ENV_VAR_ALLOWLIST",
      "Optional allow-list of env var names visible during AP Assessment. Prevents exposure of "
      "sensitive user environment variables",
      cli::text_parser());
  allow.long_help =
      "Optional allow-list of env var names visible during AP Assessment. Prevents exposure of "
      "sensitive user environment variables.\n\nK8S-related, `CLIENT_WORKLOAD_ID`, "
      "`KESTRO_RESOURCE_SET_ID` vars are always permitted.";
  t.add(std::move(allow));

  cli::Option regeneration = t.value(
      "client_tls_private_key_regeneration_period", "client-tls-private-key-regeneration-period",
      "KESTRO_CLIENT_TLS_PRIVATE_KEY_REGENERATION_PERIOD_SECS",
      "Interval in seconds at which the client TLS private key is regenerated",
      cli::positive_u64_parser(), "3600");
  regeneration.hidden = true;
  t.add(std::move(regeneration));
  return command;
}

cli::Command& AgentProxyExternalArgs::add_update_options(cli::Command& command) {
  add_options(command);
  for (cli::Option& option : command.options()) option.required = false;
  return command;
}

cli::Command agent_proxy_command(std::shared_ptr<const cli::EnvironmentReading> env) {
  cli::Command command("Kestro Agent Proxy", std::move(env));
  AgentProxyExternalArgs::add_options(command);
  return command;
}

cli::Command agent_proxy_update_command(std::shared_ptr<const cli::EnvironmentReading> env) {
  cli::Command command("Kestro Agent Proxy", std::move(env));
  AgentProxyExternalArgs::add_update_options(command);
  return command;
}

AgentProxyExternalArgs AgentProxyExternalArgs::with_deployment_model(
    std::optional<AgentProxyDeploymentModel> model) {
  AgentProxyExternalArgs args;
  args.agent_controller_url = *url::Url::parse("http://localhost:5000");
  args.enable_http_shutdown = false;
  args.agent_proxy_deployment_model = model;
  args.log_level = LogLevel::Info;
  args.dns_listener_port = 8053;
  args.http_server_port = 8000;
  args.termination_strategy = TerminationStrategy::AwaitSigkill;
  args.registration_buffer = 2000;
  args.unregistered_delay_window = 2;
  args.agent_proxy_listener_ip = url::Ipv4Address::from_octets({127, 0, 0, 1});
  args.pass_through_traffic_before_registration = true;
  args.max_events = 100;
  args.destination_address = SocketAddress{url::Ipv4Address::from_octets({127, 0, 0, 1}), 0, 0};
  args.service_port = 51234;
  args.metrics_port = 9099;
  args.lambda_wake_up_secs = 1;
  args.http_idle_timeout_secs = 3600;
  args.debug_capture_history_secs = 30;
  args.metrics_enabled = true;
  args.enable_event_sending_endpoint = false;
  args.client_tls_private_key_regeneration_period = 3600;
  return args;
}

std::string to_pretty_json(const AgentProxyExternalArgs& args) {
  std::string out;
  json::JsonWriter w(out, json::NumberForm::standard, json::JsonWriter::Style::pretty);
  option_reading::write_record({w}, args);
  return out;
}

namespace option_reading {

void write_value(JsonOut out, const url::Url& value) { out.w.string(value.href()); }
void write_value(JsonOut out, const url::Ipv4Address& value) {
  out.w.string(url::to_string(value));
}
void write_value(JsonOut out, const SocketAddress& value) { out.w.string(to_string(value)); }
void write_value(JsonOut out, const NetworkAddress& value) { value.write_json(out.w); }
void write_value(JsonOut out, LogLevel value) { out.w.string(json_name(value)); }
void write_value(JsonOut out, AgentProxyDeploymentModel value) { out.w.string(json_name(value)); }
void write_value(JsonOut out, TerminationStrategy value) { out.w.string(json_name(value)); }

}  // namespace option_reading

}  // namespace kestro::types
