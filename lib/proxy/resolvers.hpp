#pragma once
// Which directive governs a client connection.
//
// `resolve_directive`: gather the assessments, ask the control plane for its tenancy, look the
// directive up in the directive cache under the tenancy, else fetch it (`get_directive`), check
// that it names a client workload with id and name (logged, never fatal), cache it for the time
// to live the control plane sent (only with a tenancy), and finally check the directive's
// service-endpoint host: it must be an IP address or a valid host name, and equal byte for byte
// the host the client asked for. Nothing is coalesced and no lock is held across a call.
//
// A failure is a `DirectiveError`: the control plane's failure taken over as CannotGetDirective
// (a payload that did not read as CannotParseDirective, with the reader's message), an invalid
// host CannotParseDirective, another host DirectiveHostMismatch.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assessment/environment.hpp"
#include "base/clock.hpp"
#include "controlplane/client.hpp"
#include "credentials/caches.hpp"
#include "directive/model.hpp"
#include "directive/request.hpp"
#include "proxy/assessment_gathering.hpp"
#include "proxy/directive_resolving.hpp"
#include "proxy/exchange.hpp"

namespace kestro::proxy {

// The shared collaborators of every resolution.
struct DirectiveResolver {
  std::shared_ptr<controlplane::ControlPlaneClient> control_plane;
  credentials::SharedDirectiveCache cache;
  std::shared_ptr<AssessmentGathering> gatherer;
  std::shared_ptr<const Clocks> clocks;  // the wall clock of the cache's expiry instants
};

// `gathered`, when given, receives the assessments gathered for the resolution (whatever its
// outcome), for the exchange's later requests to the control plane. The directive is the cache's
// record (or the one just fetched, which the cache then holds), shared, never copied.
boost::asio::awaitable<Result<credentials::SharedDirective>> resolve_directive(
    const directive::DirectiveRequest& request, std::optional<TimestampedPid> process,
    const DirectiveResolver& resolver, const assessment::AssessmentGatheringParameters& parameters,
    credentials::SharedAssessments* gathered = nullptr);

// The host checks, exposed for their tests.
// "Invalid hostname {}" unless the service endpoint's host is an IP address or a valid name.
std::optional<std::string> validate_directive_host(const directive::AgentProxyDirective& directive);
// "Directive host '{}' does not match the original host '{}'" unless equal byte for byte.
std::optional<std::string> check_directive_host_match(
    const directive::AgentProxyDirective& directive, std::string_view target_host);

}  // namespace kestro::proxy
