#pragma once
// How credential resolution sees a directive's filters: every credential-carrying part is a
// `ResolvableFilter` that names the variables it still needs and fills them from a list of
// fetched credentials. The filters are views into one `AgentProxyDirectiveFilters` value (or an
// edge function's input text) and never own what they change.
//
// Log targets "kestro_credential_resolver::credentials" and
// "kestro_credential_resolver::credentials::tls".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "controlplane/client/client.hpp"
#include "directive/model.hpp"

namespace kestro::credentials {

enum class CredentialsError : uint8_t {
  Message = 1,                // a fixed or formatted text without a cause
  MissingWorkloadCredential,  // see `missing_workload_credential`
  EdgeFunction,
  Registration,
  Csr,
};
constexpr std::string_view error_domain(CredentialsError) { return "credentials"; }

// A credential as resolution hands it to the filters: a name and, when the control plane (or an
// edge function) gave one, a value.
using Credential = controlplane::ReceivedCredential;

class ResolvableFilter {
 public:
  virtual ~ResolvableFilter() = default;
  // The variable names still needed, in the object's own order.
  virtual std::vector<std::string> variables() const = 0;
  // Fills the object's variables from `credentials`.
  virtual Status resolve(std::vector<Credential> credentials) = 0;
};

using ResolvableFilterList = std::vector<std::unique_ptr<ResolvableFilter>>;

// The eight kinds, each a view of one part.
std::unique_ptr<ResolvableFilter> header_filters_resolvable(
    std::vector<types::HeaderFilter>& filters);
std::unique_ptr<ResolvableFilter> query_param_filters_resolvable(
    std::vector<types::QueryParamFilter>& filters);
std::unique_ptr<ResolvableFilter> body_filters_resolvable(std::vector<types::BodyFilter>& filters);
std::unique_ptr<ResolvableFilter> signature_resolvable(types::SignatureKind& signature);
std::unique_ptr<ResolvableFilter> client_tls_resolvable(directive::ClientTlsAuthentication& tls);
std::unique_ptr<ResolvableFilter> crowdstrike_aidr_resolvable(
    directive::AgentProxyDirectiveFiltersGuardCrowdstrikeAidr& guard);
std::unique_ptr<ResolvableFilter> username_password_resolvable(
    directive::AgentProxyDirectiveFiltersInjectUsernamePassword& credentials);
// Every template variable of the text, repeats included.
std::unique_ptr<ResolvableFilter> edge_function_input_resolvable(std::string& text);

// The client TLS authentication of a connect filter, or nothing (with a debug line).
ResolvableFilterList connect_filter_resolvable_filters(
    directive::AgentProxyDirectiveFiltersConnect& connect);
// Headers, the signature (when there is one), query parameters, body.
ResolvableFilterList http_inject_resolvable_filters(
    directive::AgentProxyDirectiveFiltersInjectHTTP& inject);
// The connect filter's part, the CrowdStrike AIDR token, then the inject filter's parts.
ResolvableFilterList directive_resolvable_filters(directive::AgentProxyDirectiveFilters& filters);

// "Duplications are detected in variable names" when a name occurs twice.
Status check_duplicate_variable_names(const std::vector<std::string>& names);
// The names supplied by edge functions ("PROXY_" prefix), in list order.
std::vector<std::string_view> edge_function_variables(const std::vector<std::string>& names);

// Resolves every filter in order with a copy of `credentials`. The first failure ends it with
// "Kestro encountered an error when trying to inject HTTP credentials: {failure}", wrapped in a
// missing-workload-credential error when the failing filter needed a variable that no
// credential with a value supplies.
Status apply_credentials_to_filters(ResolvableFilterList& filters,
                                    const std::vector<Credential>& credentials);

// The error by which the injecting filters know that a workload credential was missing: its text
// is "{source}; missing credential variables: {names joined by ", "}", its cause `source`.
Error missing_workload_credential(Error source, std::vector<std::string> names);
// True when `error` or any of its causes is such an error (by kind, never by text).
bool is_missing_workload_credential(const Error& error);

}  // namespace kestro::credentials
