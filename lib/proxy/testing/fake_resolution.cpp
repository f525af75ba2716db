#include "proxy/testing/fake_resolution.hpp"

#include <cstdlib>
#include <cstdio>

#include "directive/reader.hpp"
#include "proxy/exchange/error.hpp"

namespace kestro::proxy::testing {

boost::asio::awaitable<Result<directive::AgentProxyDirective>> FixedDirective::resolve(
    ExchangeContext&, const directive::DirectiveRequest& request) {
  ++calls;
  {
    std::lock_guard lock(mutex_);
    last_target_host_ = request.connection_info.target_host;
  }
  if (!directive_) {
    co_return fail(DirectiveError::CannotGetDirective, "no directive");
  }
  co_return *directive_;
}

std::string FixedDirective::last_target_host() const {
  std::lock_guard lock(mutex_);
  return last_target_host_;
}

Result<std::string> MapCredentials::value_of(std::string_view name) const {
  auto it = values_.find(std::string(name));
  if (it == values_.end()) {
    return fail(ProxyError::Start,
                std::string(kMissingWorkloadCredential) + ": " + std::string(name));
  }
  return it->second;
}

boost::asio::awaitable<Result<ResolvedCredentials>> MapCredentials::resolve(
    const ExchangeContext&, directive::AgentProxyDirectiveFilters filters) {
  ++calls;
  if (auto* http =
          std::get_if<directive::AgentProxyDirectiveFiltersInjectHTTP>(&filters.inject.content)) {
    auto fill = [&](auto& filter) -> Status {
      auto view = filter.as_resolvable();
      if (!view) return {};
      auto value = value_of(view->variable_name());
      if (!value) return pass_error(value);
      view->resolve_variable(*value);
      return {};
    };
    for (auto& f : http->header_filters) {
      if (auto ok = fill(f); !ok) co_return pass_error(ok);
    }
    for (auto& f : http->query_param_filters) {
      if (auto ok = fill(f); !ok) co_return pass_error(ok);
    }
    for (auto& f : http->body_filters) {
      if (auto ok = fill(f); !ok) co_return pass_error(ok);
    }
    if (http->signature) {
      struct Entry {
        std::string name;
        std::optional<std::string> value;
      };
      auto& aws = http->signature->aws;
      for (types::ResolvableValue* v :
           {&aws.access_key_id, &aws.secret_access_key, &aws.session_token}) {
        auto name = v->variable_name();
        if (!name) continue;
        auto value = value_of(*name);
        if (!value) continue;  // left unresolved: the signing filter reports it
        std::vector<Entry> entries{{std::string(*name), *value}};
        if (auto ok = v->resolve(entries); !ok) co_return pass_error(ok);
      }
    }
  }
  if (filters.connect && filters.connect->client_tls_authentication) {
    auto& chain = filters.connect->client_tls_authentication->cert_chain;
    if (chain && chain->starts_with("$")) {
      auto value = value_of(std::string_view(*chain).substr(1));
      if (!value) co_return pass_error(value);
      chain = *value;
    }
  }
  co_return ResolvedCredentials{std::move(filters), std::nullopt};
}

directive::AgentProxyDirective directive_from_json(std::string_view text) {
  auto parsed = directive::parse_directive_json(text);
  if (!parsed) {
    std::fprintf(stderr, "test directive does not read: %s\n", parsed.error().message().c_str());
    std::abort();
  }
  return std::move(*parsed);
}

}  // namespace kestro::proxy::testing
