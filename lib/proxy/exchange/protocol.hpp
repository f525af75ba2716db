#pragma once
// Application-protocol codes of proxied connections, and the proxy's in-process metrics.
//
// The metrics are three labelled families (open connections per proxy port, explicit-steering
// exchanges, credential injections). A metric is an atomic integer created at 0 the first time
// its label set is used; updates of an existing metric take only the family's shared lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestro::directive {
struct AgentProxyDirective;
}

namespace kestro::proxy {

enum class ApplicationProtocol : uint8_t {
  Unspecified = 0,
  Postgres = 1,
  Redshift = 2,
  Mysql = 3,
  Http = 4,
  Redis = 5,
  Snowflake = 6,
  OracleDatabase = 7,
  Mcp = 8,
};

// "unspecified", "postgres", ..., "oracleDatabase", "mcp".
std::string_view name(ApplicationProtocol protocol) noexcept;
// The code of a service endpoint's protocol name (exact, case-sensitive; "MCP" is http).
ApplicationProtocol application_protocol_from_name(std::optional<std::string_view> name) noexcept;

struct ProxyPortLabels {
  uint16_t proxy_port = 0;
  friend bool operator==(const ProxyPortLabels&, const ProxyPortLabels&) = default;
};
struct ExplicitSteeringLabels {
  std::optional<std::string> application_protocol;
  std::optional<std::string> resource_set_id;
  std::optional<std::string> client_workload_id;
  std::optional<std::string> server_workload_id;
  friend bool operator==(const ExplicitSteeringLabels&, const ExplicitSteeringLabels&) = default;
};
struct CredentialInjectionLabels {
  std::optional<std::string> application_protocol;
  std::optional<std::string> success;
  friend bool operator==(const CredentialInjectionLabels&,
                         const CredentialInjectionLabels&) = default;
};

// "key=value" pairs joined by ",", in declaration order; absent values are empty.
std::string label_text(const ProxyPortLabels& labels);
std::string label_text(const ExplicitSteeringLabels& labels);
std::string label_text(const CredentialInjectionLabels& labels);

struct LabelHash {
  size_t operator()(const ProxyPortLabels& l) const noexcept;
  size_t operator()(const ExplicitSteeringLabels& l) const noexcept;
  size_t operator()(const CredentialInjectionLabels& l) const noexcept;
};

template <class Labels, class Value>
class MetricFamily {
 public:
  // The metric of `labels`, created at 0 on first use (once, however many tasks race).
  std::atomic<Value>& get(const Labels& labels) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = metrics_.find(labels); it != metrics_.end()) return *it->second;
    }
    std::unique_lock lock(mutex_);
    auto [it, inserted] = metrics_.try_emplace(labels, nullptr);
    if (inserted) it->second = std::make_unique<std::atomic<Value>>(0);
    return *it->second;
  }
  // The current value, 0 for a label set never used.
  Value value(const Labels& labels) const {
    std::shared_lock lock(mutex_);
    auto it = metrics_.find(labels);
    return it == metrics_.end() ? Value{0} : it->second->load();
  }
  size_t size() const {
    std::shared_lock lock(mutex_);
    return metrics_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<Labels, std::unique_ptr<std::atomic<Value>>, LabelHash> metrics_;
};

class ProxyMetrics {
 public:
  // The process-wide record, created on first use.
  static std::shared_ptr<ProxyMetrics> global();

  void connection_opened(uint16_t proxy_port);
  void connection_closed(uint16_t proxy_port);
  void record_explicit_steering(const directive::AgentProxyDirective* directive,
                                std::optional<ApplicationProtocol> protocol);
  void record_credential_injection(std::optional<ApplicationProtocol> protocol,
                                   std::string_view outcome);

  const MetricFamily<ProxyPortLabels, int64_t>& open_connections() const { return open_; }
  const MetricFamily<ExplicitSteeringLabels, uint64_t>& explicit_steering() const {
    return steering_;
  }
  const MetricFamily<CredentialInjectionLabels, uint64_t>& credential_injections() const {
    return injections_;
  }

 private:
  MetricFamily<ProxyPortLabels, int64_t> open_;
  MetricFamily<ExplicitSteeringLabels, uint64_t> steering_;
  MetricFamily<CredentialInjectionLabels, uint64_t> injections_;
};

}  // namespace kestro::proxy
