#include "proxy/exchange/protocol.hpp"

#include <array>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "directive/model.hpp"

namespace kestro::proxy {

namespace {

constexpr std::array<std::string_view, 9> kNames = {"unspecified", "postgres",       "redshift",
                                                    "mysql",       "http",           "redis",
                                                    "snowflake",   "oracleDatabase", "mcp"};

constexpr std::array<std::pair<std::string_view, ApplicationProtocol>, 10> kEndpointNames = {{
    {"HTTP", ApplicationProtocol::Http},
    {"MCP", ApplicationProtocol::Http},
    {"Postgres", ApplicationProtocol::Postgres},
    {"PostgreSQL", ApplicationProtocol::Postgres},
    {"Redshift", ApplicationProtocol::Redshift},
    {"Amazon Redshift", ApplicationProtocol::Redshift},
    {"MySQL", ApplicationProtocol::Mysql},
    {"Redis", ApplicationProtocol::Redis},
    {"Snowflake", ApplicationProtocol::Snowflake},
    {"Oracle Database", ApplicationProtocol::OracleDatabase},
}};

void hash_mix(size_t& seed, const std::optional<std::string>& v) {
  size_t h = v ? std::hash<std::string>{}(*v) : 0x9e3779b9u;
  seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

std::optional<std::string> protocol_label(std::optional<ApplicationProtocol> protocol) {
  if (!protocol) return std::nullopt;
  return std::string(name(*protocol));
}

std::string_view or_empty(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view();
}

}  // namespace

std::string_view name(ApplicationProtocol protocol) noexcept {
  auto i = static_cast<size_t>(protocol);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

ApplicationProtocol application_protocol_from_name(std::optional<std::string_view> name) noexcept {
  if (!name) return ApplicationProtocol::Unspecified;
  for (const auto& [text, code] : kEndpointNames) {
    if (text == *name) return code;
  }
  return ApplicationProtocol::Unspecified;
}

std::string label_text(const ProxyPortLabels& labels) {
  return fmt::format("proxy_port={}", labels.proxy_port);
}
std::string label_text(const ExplicitSteeringLabels& l) {
  return fmt::format(
      "application_protocol={},resource_set_id={},client_workload_id={},server_workload_id={}",
      or_empty(l.application_protocol), or_empty(l.resource_set_id), or_empty(l.client_workload_id),
      or_empty(l.server_workload_id));
}
std::string label_text(const CredentialInjectionLabels& l) {
  return fmt::format("application_protocol={},success={}", or_empty(l.application_protocol),
                     or_empty(l.success));
}

size_t LabelHash::operator()(const ProxyPortLabels& l) const noexcept {
  return std::hash<uint16_t>{}(l.proxy_port);
}
size_t LabelHash::operator()(const ExplicitSteeringLabels& l) const noexcept {
  size_t seed = 1;
  hash_mix(seed, l.application_protocol);
  hash_mix(seed, l.resource_set_id);
  hash_mix(seed, l.client_workload_id);
  hash_mix(seed, l.server_workload_id);
  return seed;
}
size_t LabelHash::operator()(const CredentialInjectionLabels& l) const noexcept {
  size_t seed = 2;
  hash_mix(seed, l.application_protocol);
  hash_mix(seed, l.success);
  return seed;
}

std::shared_ptr<ProxyMetrics> ProxyMetrics::global() {
  static const std::shared_ptr<ProxyMetrics> metrics = std::make_shared<ProxyMetrics>();
  return metrics;
}

void ProxyMetrics::connection_opened(uint16_t proxy_port) {
  open_.get(ProxyPortLabels{proxy_port}).fetch_add(1, std::memory_order_relaxed);
}
void ProxyMetrics::connection_closed(uint16_t proxy_port) {
  open_.get(ProxyPortLabels{proxy_port}).fetch_sub(1, std::memory_order_relaxed);
}

void ProxyMetrics::record_explicit_steering(const directive::AgentProxyDirective* directive,
                                            std::optional<ApplicationProtocol> protocol) {
  ExplicitSteeringLabels labels;
  labels.application_protocol = protocol_label(protocol);
  if (directive != nullptr) {
    labels.resource_set_id = directive->resource_set_id;
    if (directive->client_workload) labels.client_workload_id = directive->client_workload->id;
    labels.server_workload_id = directive->server_workload.id;
  }
  steering_.get(labels).fetch_add(1, std::memory_order_relaxed);
}

void ProxyMetrics::record_credential_injection(std::optional<ApplicationProtocol> protocol,
                                               std::string_view outcome) {
  CredentialInjectionLabels labels{protocol_label(protocol), std::string(outcome)};
  injections_.get(labels).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kestro::proxy
