#pragma once
// The agent proxy's option record and its command-line table: for every member a long option,
// one environment variable, a value parser, a default text and a help text. The record reads
// itself from a parse result (built whole, or updated in place) and displays itself as
// pretty-printed JSON with its members in declaration order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/cli.hpp"
#include "base/error.hpp"
#include "types/agent_proxy_option_groups.hpp"
#include "types/enumerations.hpp"
#include "types/net_address.hpp"
#include "url/host.hpp"
#include "url/url.hpp"

namespace kestro::types {

// An IP address and a port. The scope id is that of an IPv6 link-local address (0: none).
struct SocketAddress {
  std::variant<url::Ipv4Address, url::Ipv6Address> address;
  uint32_t scope_id = 0;
  uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "a.b.c.d:port", or "[v6%scope]:port" with the scope only when it is not 0; IPv6 in RFC 5952
// form, IPv4-mapped addresses in mixed notation.
std::string to_string(const SocketAddress& address);

// Strict dotted decimal: four octets of one to three digits, no leading zeros, at most 15
// characters. Fails with "invalid IPv4 address syntax".
Result<url::Ipv4Address> parse_ipv4_address(std::string_view text);
// "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port", the port decimal up to 65535.
// Fails with "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

// The value parser of each item of `trusted_issuer_domains`: a domain, an IPv4 address or an
// IPv6 address in brackets, by the URL host rules.
Result<NetworkAddress> parse_trusted_issuer_domain(std::string_view text);

struct AgentProxyExternalArgs : option_reading::Reading<AgentProxyExternalArgs> {
  url::Url agent_controller_url;
  bool enable_http_shutdown = false;
  std::optional<AgentProxyDeploymentModel> agent_proxy_deployment_model;
  LogLevel log_level = LogLevel::Info;
  uint16_t dns_listener_port = 0;
  uint16_t http_server_port = 0;
  TerminationStrategy termination_strategy = TerminationStrategy::AwaitSigkill;
  std::optional<uint64_t> cert_refresh_threshold;
  uint64_t registration_buffer = 0;
  uint64_t unregistered_delay_window = 0;
  url::Ipv4Address agent_proxy_listener_ip;
  std::optional<std::string> root_store_filepath;
  bool pass_through_traffic_before_registration = false;
  uint64_t max_events = 0;
  std::optional<std::string> destination_host;
  std::optional<SocketAddress> destination_address;
  uint16_t service_port = 0;
  uint16_t metrics_port = 0;
  WindowsKerberosArgs kerberos_args;
  std::vector<url::Url> network_attestor_urls;
  uint64_t lambda_wake_up_secs = 0;
  std::optional<std::string> resource_set_id;
  std::vector<std::string> steering_hosts;
  std::optional<std::string> docker_container_cidr;
  uint64_t http_idle_timeout_secs = 0;
  std::optional<uint64_t> debug_max_captured_packets_per_device;
  uint64_t debug_capture_history_secs = 0;
  bool metrics_enabled = false;
  bool disable_directive_cache = false;
  bool process_id_enabled = false;
  std::optional<std::string> tenant_ca_cert_url;  // kept as given, not parsed
  std::optional<uint64_t> tenant_grpc_keep_alive_interval_secs;
  std::optional<uint64_t> tenant_grpc_keep_alive_timeout_secs;
  std::vector<NetworkAddress> trusted_issuer_domains;
  bool enable_event_sending_endpoint = false;
  std::optional<std::vector<url::Url>> diagnostic_probe_urls;  // absent differs from empty
  std::optional<uint64_t> diagnostic_probe_frequency_secs;
  AwsEnvironmentVariablesArgs aws_environment_vars;
  std::vector<std::string> env_var_allow_list;
  uint64_t client_tls_private_key_regeneration_period = 0;

  // The baseline record, without command line or environment.
  static AgentProxyExternalArgs with_deployment_model(
      std::optional<AgentProxyDeploymentModel> model);

  // The whole option table, in declaration order, with the command's about text and version.
  // Variables are read from the command's environment now.
  static cli::Command& add_options(cli::Command& command);
  // The same table with no option required.
  static cli::Command& add_update_options(cli::Command& command);

  template <class Self, class F>
  static void visit_members(Self& self, F&& f) {
    f("agent_controller_url", self.agent_controller_url);
    f("enable_http_shutdown", self.enable_http_shutdown);
    f("agent_proxy_deployment_model", self.agent_proxy_deployment_model);
    f("log_level", self.log_level);
    f("dns_listener_port", self.dns_listener_port);
    f("http_server_port", self.http_server_port);
    f("termination_strategy", self.termination_strategy);
    f("cert_refresh_threshold", self.cert_refresh_threshold);
    f("registration_buffer", self.registration_buffer);
    f("unregistered_delay_window", self.unregistered_delay_window);
    f("agent_proxy_listener_ip", self.agent_proxy_listener_ip);
    f("root_store_filepath", self.root_store_filepath);
    f("pass_through_traffic_before_registration", self.pass_through_traffic_before_registration);
    f("max_events", self.max_events);
    f("destination_host", self.destination_host);
    f("destination_address", self.destination_address);
    f("service_port", self.service_port);
    f("metrics_port", self.metrics_port);
    f("kerberos_args", self.kerberos_args);
    f("network_attestor_urls", self.network_attestor_urls);
    f("lambda_wake_up_secs", self.lambda_wake_up_secs);
    f("resource_set_id", self.resource_set_id);
    f("steering_hosts", self.steering_hosts);
    f("docker_container_cidr", self.docker_container_cidr);
    f("http_idle_timeout_secs", self.http_idle_timeout_secs);
    f("debug_max_captured_packets_per_device", self.debug_max_captured_packets_per_device);
    f("debug_capture_history_secs", self.debug_capture_history_secs);
    f("metrics_enabled", self.metrics_enabled);
    f("disable_directive_cache", self.disable_directive_cache);
    f("process_id_enabled", self.process_id_enabled);
    f("tenant_ca_cert_url", self.tenant_ca_cert_url);
    f("tenant_grpc_keep_alive_interval_secs", self.tenant_grpc_keep_alive_interval_secs);
    f("tenant_grpc_keep_alive_timeout_secs", self.tenant_grpc_keep_alive_timeout_secs);
    f("trusted_issuer_domains", self.trusted_issuer_domains);
    f("enable_event_sending_endpoint", self.enable_event_sending_endpoint);
    f("diagnostic_probe_urls", self.diagnostic_probe_urls);
    f("diagnostic_probe_frequency_secs", self.diagnostic_probe_frequency_secs);
    f("aws_environment_vars", self.aws_environment_vars);
    f("env_var_allow_list", self.env_var_allow_list);
    f("client_tls_private_key_regeneration_period",
      self.client_tls_private_key_regeneration_period);
  }

  friend bool operator==(const AgentProxyExternalArgs&, const AgentProxyExternalArgs&) = default;
};

// The command "Kestro Agent Proxy" with the whole table; `agent_controller_url` is required.
cli::Command agent_proxy_command(
    std::shared_ptr<const cli::EnvironmentReading> env = cli::process_environment());
// The same command with no option required.
cli::Command agent_proxy_update_command(
    std::shared_ptr<const cli::EnvironmentReading> env = cli::process_environment());

// The default text of `log_level`: the value of KESTRO_LOG verbatim, else "info".
std::string default_log_level(const cli::EnvironmentReading& env);

// The display form: every member in declaration order, two-space indentation, no line end after
// the closing brace.
std::string to_pretty_json(const AgentProxyExternalArgs& args);

namespace option_reading {
void write_value(JsonOut out, const url::Url& value);
void write_value(JsonOut out, const url::Ipv4Address& value);
void write_value(JsonOut out, const SocketAddress& value);
void write_value(JsonOut out, const NetworkAddress& value);
void write_value(JsonOut out, LogLevel value);
void write_value(JsonOut out, AgentProxyDeploymentModel value);
void write_value(JsonOut out, TerminationStrategy value);
inline void write_value(JsonOut out, const AgentProxyExternalArgs& value) {
  write_record(out, value);
}
}  // namespace option_reading

}  // namespace kestro::types
