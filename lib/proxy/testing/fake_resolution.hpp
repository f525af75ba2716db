#pragma once
// Stand-ins for directive and credential resolution in whole-proxy tests: one fixed directive
// for every request, and credential values from a map (a name missing from the map is a missing
// workload credential).

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "proxy/resolution/credential_resolution.hpp"
#include "proxy/resolution/directive_resolving.hpp"

namespace kestro::proxy::testing {

class FixedDirective final : public DirectiveResolving {
 public:
  explicit FixedDirective(std::optional<directive::AgentProxyDirective> directive)
      : directive_(std::move(directive)) {}
  boost::asio::awaitable<Result<directive::AgentProxyDirective>> resolve(
      ExchangeContext& context, const directive::DirectiveRequest& request) override;

  std::atomic<int> calls{0};
  // The target host of the latest request.
  std::string last_target_host() const;

 private:
  std::optional<directive::AgentProxyDirective> directive_;
  mutable std::mutex mutex_;
  std::string last_target_host_;
};

inline constexpr std::string_view kMissingWorkloadCredential = "Missing workload credential";

class MapCredentials final : public CredentialResolving {
 public:
  explicit MapCredentials(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  boost::asio::awaitable<Result<ResolvedCredentials>> resolve(
      const ExchangeContext& context, directive::AgentProxyDirectiveFilters filters) override;

  std::atomic<int> calls{0};

 private:
  Result<std::string> value_of(std::string_view name) const;
  std::map<std::string, std::string> values_;
};

// A directive read from JSON text (the test fails loudly on a bad text).
directive::AgentProxyDirective directive_from_json(std::string_view text);

}  // namespace kestro::proxy::testing
