#pragma once
// A server workload's filters: the inject entry keyed by application protocol, how the proxy
// connects to the workload, and the guard settings for tool traffic.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types/inject_filters.hpp"
#include "types/net_signature.hpp"
#include "types/resolvable_value.hpp"

namespace kestro::directive {

// The HTTP inject record, for HTTP and Snowflake traffic.
struct AgentProxyDirectiveFiltersInjectHTTP {
  std::vector<types::HeaderFilter> header_filters;           // `headers`
  std::vector<types::QueryParamFilter> query_param_filters;  // `queryParameters`
  std::optional<types::HttpContentType> content_type;        // `contentType`
  std::vector<types::BodyFilter> body_filters;               // `body`, checked as read
  types::TextMap match_filter;                               // `match`
  std::optional<types::SignatureKind> signature;             // `signature`
  friend bool operator==(const AgentProxyDirectiveFiltersInjectHTTP&,
                         const AgentProxyDirectiveFiltersInjectHTTP&) = default;
};

// The username/password record of the database protocols; both kept as written.
struct AgentProxyDirectiveFiltersInjectUsernamePassword {
  std::optional<std::string> username;
  std::string password;
  friend bool operator==(const AgentProxyDirectiveFiltersInjectUsernamePassword&,
                         const AgentProxyDirectiveFiltersInjectUsernamePassword&) = default;
};

// The inject entry: one variant per application protocol, selected by its JSON key.
struct AgentProxyDirectiveFiltersInject {
  enum class Protocol : uint8_t {
    Http,
    Postgres,
    Redshift,
    Mysql,
    Redis,
    Snowflake,
    OracleDatabase
  };
  Protocol protocol = Protocol::Http;
  std::variant<AgentProxyDirectiveFiltersInjectHTTP,
               AgentProxyDirectiveFiltersInjectUsernamePassword>
      content;

  // "Http", "Postgres", ... (the variant's name).
  static std::string_view variant_name(Protocol protocol) noexcept;
  friend bool operator==(const AgentProxyDirectiveFiltersInject&,
                         const AgentProxyDirectiveFiltersInject&) = default;
};

struct ClientTlsAuthentication {
  // The template variable naming the client certificate chain.
  std::optional<std::string> cert_chain;
  friend bool operator==(const ClientTlsAuthentication&, const ClientTlsAuthentication&) = default;
};

struct AgentProxyDirectiveFiltersConnect {
  std::optional<ClientTlsAuthentication> client_tls_authentication;
  friend bool operator==(const AgentProxyDirectiveFiltersConnect&,
                         const AgentProxyDirectiveFiltersConnect&) = default;
};

struct AgentProxyDirectiveFiltersGuardCrowdstrikeAidr {
  std::string base_url;
  types::ResolvableValue token = types::ResolvableValue::from("");
  bool fail_open = false;
  uint32_t timeout_ms = 0;
  uint32_t max_retries = 0;

  // The variable name of an unresolved token; empty when it is resolved.
  std::vector<std::string> variables() const;
  // Fills the token in from the first fetched credential named like its variable
  // (case-sensitive). A credential without a value fails; no credential of that name leaves the
  // token unresolved. The list is not changed.
  template <types::CredentialEntry Entry>
  Status resolve(const std::vector<Entry>& credentials);
  friend bool operator==(const AgentProxyDirectiveFiltersGuardCrowdstrikeAidr&,
                         const AgentProxyDirectiveFiltersGuardCrowdstrikeAidr&) = default;
};

enum class ToolFilterDefault : uint8_t { Allow, Block };

struct AgentProxyDirectiveFiltersGuardToolFilterControl {
  ToolFilterDefault default_decision = ToolFilterDefault::Allow;  // JSON key `default`
  std::vector<std::string> tools;
  friend bool operator==(const AgentProxyDirectiveFiltersGuardToolFilterControl&,
                         const AgentProxyDirectiveFiltersGuardToolFilterControl&) = default;
};

struct AgentProxyDirectiveFiltersGuardToolFilter {
  AgentProxyDirectiveFiltersGuardToolFilterControl visible;
  AgentProxyDirectiveFiltersGuardToolFilterControl invocable;
  friend bool operator==(const AgentProxyDirectiveFiltersGuardToolFilter&,
                         const AgentProxyDirectiveFiltersGuardToolFilter&) = default;
};

struct AgentProxyDirectiveFiltersGuard {
  std::optional<AgentProxyDirectiveFiltersGuardCrowdstrikeAidr> crowdstrike_aidr;
  std::optional<AgentProxyDirectiveFiltersGuardToolFilter> tool_filter;
  friend bool operator==(const AgentProxyDirectiveFiltersGuard&,
                         const AgentProxyDirectiveFiltersGuard&) = default;
};

struct AgentProxyDirectiveFilters {
  AgentProxyDirectiveFiltersInject inject;
  std::optional<AgentProxyDirectiveFiltersConnect> connect;
  std::optional<AgentProxyDirectiveFiltersGuard> guard;

  // A complete, independent copy of the HTTP inject record for HTTP and Snowflake; nothing for
  // the username/password protocols.
  std::optional<AgentProxyDirectiveFiltersInjectHTTP> http_inject_filters() const;
  friend bool operator==(const AgentProxyDirectiveFilters&,
                         const AgentProxyDirectiveFilters&) = default;
};

template <types::CredentialEntry Entry>
Status AgentProxyDirectiveFiltersGuardCrowdstrikeAidr::resolve(
    const std::vector<Entry>& credentials) {
  std::optional<std::string_view> name = token.variable_name();
  if (!name) return {};
  for (const Entry& entry : credentials) {
    if (std::string_view(entry.name) != *name) continue;
    if (!entry.value) {
      return fail(types::TypesError::Resolution,
                  "Kestro Cloud did not return a value for " + std::string(*name) + " variable");
    }
    std::vector<Entry> one{entry};
    return token.resolve(one);
  }
  return {};
}

// As on the filters record; nothing when there are no filters.
std::optional<AgentProxyDirectiveFiltersInjectHTTP> http_inject_filters(
    const std::optional<AgentProxyDirectiveFilters>& filters);

}  // namespace kestro::directive
