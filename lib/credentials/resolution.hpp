#pragma once
// Credential resolution: the variables a directive's filters name are answered from the
// credentials cache where it holds them, the rest asked of the control plane (with the
// assessments) and cached for the time to live it gives, and the filters filled in place.
// Variables with the "PROXY_" prefix are filled only by edge functions (through the cache) and
// never asked for. Log target "kestro_credential_resolver::credentials".

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assessment/model.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "controlplane/client/client.hpp"
#include "credentials/cache_keys.hpp"
#include "credentials/caches.hpp"
#include "credentials/resolvable.hpp"
#include "directive/model.hpp"
#include "directive/request.hpp"
#include "types/uuid.hpp"

namespace kestro::credentials {

using AuthorizationChain = std::optional<std::vector<types::Uuid>>;

// What resolution works with besides the request: the control plane, the credentials cache and
// the wall clock that expiry instants are computed on.
struct CredentialSources {
  std::shared_ptr<controlplane::ControlPlaneClient> control_plane;
  SharedCredentialsCache cache;
  std::shared_ptr<const Clocks> clocks = system_clocks();
};

// The assessment gathering run for a directive (agent and workload assessments), as a shared
// set with its key forms.
using AssessmentGathering =
    std::function<boost::asio::awaitable<SharedAssessments>(const directive::AgentProxyDirective&)>;

// Resolves `filters` in place. Success carries the authorization chain of the first cache hit
// that has one, or of the control plane's answer. The cache is looked up under the set's key
// forms; a request to the control plane carries the set's assessments, the agent assessment
// with `authorization_chain` instead of its own when that is given.
boost::asio::awaitable<Result<AuthorizationChain>> resolve_credentials(
    ResolvableFilterList& filters, std::string_view directive_id,
    const directive::DirectiveRequest& request, const SharedAssessments& gathered,
    const CredentialSources& sources, const CollectedValues& collected,
    const AuthorizationChain& authorization_chain = std::nullopt);
// The same over assessments of no shared set (their key forms are made here).
boost::asio::awaitable<Result<AuthorizationChain>> resolve_credentials(
    ResolvableFilterList& filters, std::string_view directive_id,
    const directive::DirectiveRequest& request, const assessment::Assessments& assessments,
    const CredentialSources& sources, const CollectedValues& collected);

struct ResolvedFilters {
  directive::AgentProxyDirectiveFilters filters;
  AuthorizationChain authorization_chain;
};

// Gathers the assessments (the directive's authorization chain goes into the agent assessment
// sent with a request), builds the resolvable filters of `filters` and resolves them.
boost::asio::awaitable<Result<ResolvedFilters>> gather_and_resolve_credentials(
    std::shared_ptr<const directive::AgentProxyDirective> directive,
    std::shared_ptr<const directive::DirectiveRequest> request, const CredentialSources& sources,
    CollectedValues collected, directive::AgentProxyDirectiveFilters filters,
    const AssessmentGathering& gather);

}  // namespace kestro::credentials
