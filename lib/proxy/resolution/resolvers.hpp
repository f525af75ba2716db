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
//
// Beside it the two control-plane resolutions the filters are given: `ControlPlaneDirectives`
// (the directive fetcher's) and `ControlPlaneCredentials` (the credential injectors'); both hand
// their results on unchanged.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assessment/environment.hpp"
#include "base/clock.hpp"
#include "controlplane/client/client.hpp"
#include "credentials/caches.hpp"
#include "credentials/resolution.hpp"
#include "directive/model.hpp"
#include "directive/request.hpp"
#include "proxy/resolution/assessment_gathering.hpp"
#include "proxy/resolution/credential_resolution.hpp"
#include "proxy/resolution/directive_resolving.hpp"
#include "proxy/exchange/exchange.hpp"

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

// Directive resolution for the directive fetcher: `resolve_directive` with the exchange's client
// process, the assessments it gathered left in the exchange; its errors handed on as they come.
class ControlPlaneDirectives final : public DirectiveResolving {
 public:
  ControlPlaneDirectives(DirectiveResolver resolver,
                         assessment::AssessmentGatheringParameters parameters)
      : resolver_(std::move(resolver)), parameters_(std::move(parameters)) {}
  boost::asio::awaitable<Result<directive::AgentProxyDirective>> resolve(
      ExchangeContext& context, const directive::DirectiveRequest& request) override;

 private:
  DirectiveResolver resolver_;
  assessment::AssessmentGatheringParameters parameters_;
};

// Credential resolution for the injecting filters: the credential library's
// `gather_and_resolve_credentials` over the exchange's directive, directive request and
// collected values, with the assessments the exchange's directive resolution gathered; gathered
// anew for the exchange's client process when it has none (a tunnel's requests) or when the
// directive's collect requests ask for more (`collect_requests_extend_gathering`).
class ControlPlaneCredentials final : public CredentialResolving {
 public:
  ControlPlaneCredentials(credentials::CredentialSources sources,
                          std::shared_ptr<AssessmentGathering> gatherer,
                          assessment::AssessmentGatheringParameters parameters)
      : sources_(std::move(sources)),
        gatherer_(std::move(gatherer)),
        parameters_(std::move(parameters)) {}
  boost::asio::awaitable<Result<ResolvedCredentials>> resolve(
      const ExchangeContext& context, directive::AgentProxyDirectiveFilters filters) override;

 private:
  credentials::CredentialSources sources_;
  std::shared_ptr<AssessmentGathering> gatherer_;
  assessment::AssessmentGatheringParameters parameters_;
};

// The host checks, exposed for their tests.
// "Invalid hostname {}" unless the service endpoint's host is an IP address or a valid name.
std::optional<std::string> validate_directive_host(const directive::AgentProxyDirective& directive);
// "Directive host '{}' does not match the original host '{}'" unless equal byte for byte.
std::optional<std::string> check_directive_host_match(
    const directive::AgentProxyDirective& directive, std::string_view target_host);

}  // namespace kestro::proxy
