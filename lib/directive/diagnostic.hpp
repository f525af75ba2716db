#pragma once
// Diagnostic text of the directive records, for internal failure reports and debug lines only:
// `Name { field: value, ... }` with every field in declaration order, optional values as
// `None` / `Some(...)`, texts quoted, enumerations by variant name.
//
// Nothing that may carry a credential is shown: passwords as "<redacted>" (nothing when empty),
// resolvable values in their redacted form, filter values never, and the texts of edge-function
// headers, query parameters, body templates and encode inputs only while they are exactly one
// template variable ("$TOKEN"), else "<redacted>".

#include <ostream>
#include <string>

#include "directive/model.hpp"

namespace kestro::directive {

std::ostream& operator<<(std::ostream& os, const AgentProxyDirective& v);
std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveServerWorkload& v);
std::ostream& operator<<(std::ostream& os,
                         const AgentProxyDirectiveServerWorkloadServiceEndpoint& v);
std::ostream& operator<<(std::ostream& os, const ClientWorkload& v);
std::ostream& operator<<(std::ostream& os, const ErrorMessage& v);
std::ostream& operator<<(std::ostream& os, const Agent& v);
std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFilters& v);
std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFiltersInject& v);
std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFiltersInjectHTTP& v);
std::ostream& operator<<(std::ostream& os,
                         const AgentProxyDirectiveFiltersInjectUsernamePassword& v);
std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFiltersConnect& v);
std::ostream& operator<<(std::ostream& os, const ClientTlsAuthentication& v);
std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFiltersGuard& v);
std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFiltersGuardCrowdstrikeAidr& v);
std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFiltersGuardToolFilter& v);
std::ostream& operator<<(std::ostream& os,
                         const AgentProxyDirectiveFiltersGuardToolFilterControl& v);
std::ostream& operator<<(std::ostream& os, const ConfigMapPath& v);
std::ostream& operator<<(std::ostream& os, const CollectRequest& v);
std::ostream& operator<<(std::ostream& os, const EdgeFunction& v);
std::ostream& operator<<(std::ostream& os, const CredentialFunction& v);
std::ostream& operator<<(std::ostream& os, const HttpRequestFunctionParts& v);
std::ostream& operator<<(std::ostream& os, const HttpBodyTemplate& v);
std::ostream& operator<<(std::ostream& os, const EncodeFunction& v);

}  // namespace kestro::directive

namespace kestro::types {
// The chains and response queries of credential functions, in the same style.
std::ostream& operator<<(std::ostream& os, const HttpCollectRequest& v);
std::ostream& operator<<(std::ostream& os, const ResponseQuery& v);
}  // namespace kestro::types

namespace kestro::directive {

// The diagnostic text of any of the records above.
template <class T>
std::string diagnostic_text(const T& value);

}  // namespace kestro::directive
