#pragma once
// What the credential-injecting filters need of credential resolution: the directive's
// target-workload filters with every template variable replaced by its credential value. The
// credential library provides the implementation (cache first, then the control plane); the
// filters hold only this interface.

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "directive/model.hpp"
#include "proxy/exchange/exchange.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy {

struct ResolvedCredentials {
  directive::AgentProxyDirectiveFilters filters;
  std::optional<std::vector<types::Uuid>> credential_ids;
};

class CredentialResolving {
 public:
  virtual ~CredentialResolving() = default;
  // Resolves `filters` for the exchange (its directive, directive request, connection facts and
  // collected data). Error texts never carry a credential value.
  virtual boost::asio::awaitable<Result<ResolvedCredentials>> resolve(
      const ExchangeContext& context, directive::AgentProxyDirectiveFilters filters) = 0;
};

// Fails every resolution with "Credential resolution is not available." (a chain built without
// a credential source).
std::shared_ptr<CredentialResolving> unavailable_credential_resolution();

// A filter that injects the directive's resolved credentials (into the request, or into the
// upstream connection's TLS): it settles in `start` what needs no waiting and awaits the rest.
class CredentialInjector : public Filter {
 public:
  explicit CredentialInjector(std::shared_ptr<CredentialResolving> credentials)
      : credentials_(std::move(credentials)) {}

 protected:
  std::shared_ptr<CredentialResolving> credentials_;
};

struct ResolutionStep {
  // Logged at error level with the error's text after it; empty: nothing is logged.
  std::string_view error_log_prefix;
};

// The resolution step the injectors share. The first injector of an exchange that asks resolves
// the directive's target-workload filters and keeps the answer (and the credential ids) in
// `context.resolved`; the later ones take the same answer. On failure every asking injector
// logs, records (TAVEL_API, CREDENTIAL_UNAVAILABLE) with the error's text and severity Error, and
// gets nothing. Nothing happens (and nothing is given) when the directive has no target-workload
// filters. The filters given stay in the context: an injector copies what it changes.
boost::asio::awaitable<const directive::AgentProxyDirectiveFilters*> resolve_for_injection(
    ExchangeContext& context, CredentialResolving& resolver, const log::Target& log,
    ResolutionStep step);

// A successful injection: outcome Modified and one true entry.
void record_injection_success(ExchangeContext& context);

}  // namespace kestro::proxy
