#pragma once
// The assessment gathering run: the agent assessment that every control-plane request carries,
// and, for requests made for a client connection, the workload assessment beside it.
//
// The agent run asks its sources strictly one after another: Kubernetes (always null), the
// Kerberos attested document, the network attested document, AWS (EC2, then the STS
// parameters), Azure, the trusted identity token and the process environment; then it fills in
// the versions, the token's report key and the authorization chain. Each source is optional (the
// parameters, the deployment model or the platform decide whether it is asked), the cloud
// sources sit behind their cache slot and retry gate, and a source that fails leaves its part
// empty: the run never fails.
//
// The workload run (`gather_assessments`) follows the agent run with the host facts (cached for
// an hour) and the client process's facts, and copies `aws`, `azure` and `k8s` into the workload
// assessment.
//
// One `AssessmentGatherer` per process holds what runs share between them: the metadata hosts,
// the platform detector and the seven retry gates. `AssessmentGathererCell::process_wide` makes
// it on first use, after one platform determination.
//
// Log targets: "kestro_assessment" (stage errors, the debug line of each workload run) and those
// of the stages.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assessment/aws_gathering.hpp"
#include "assessment/cache.hpp"
#include "assessment/gatherers.hpp"
#include "assessment/metadata.hpp"
#include "assessment/model.hpp"
#include "assessment/platform_detection.hpp"
#include "assessment/process_facts.hpp"
#include "assessment/retry_gate.hpp"
#include "base/async_mutex.hpp"
#include "base/async_rwlock.hpp"
#include "base/cli.hpp"
#include "directive/model_collect.hpp"
#include "url/url.hpp"

namespace kestro::assessment {

// The report entry of the trusted identity token that a run read last, for the runs after it
// that read the same token: they copy the entry instead of decoding the token's claims again.
class TokenEntryMemo {
 public:
  // `OidcTokenWorkloadAssessment::from_token(token)`.
  OidcTokenWorkloadAssessment entry_of(const TrustedOidcToken& token);

 private:
  std::mutex mutex_;
  std::optional<OidcTokenWorkloadAssessment> last_;
};

// What gathering runs share: where the metadata services are, the platform answer and the retry
// gate of every gated source, the last token entry. Safe to use from concurrent runs.
class AssessmentGatherer {
 public:
  // `environment` is what the AWS stage reads its static credentials from.
  AssessmentGatherer(MetadataEndpoints endpoints,
                     std::shared_ptr<CloudPlatformDetector> platform_detector,
                     std::shared_ptr<MetadataClient> client,
                     std::shared_ptr<const cli::EnvironmentReading> environment);
  AssessmentGatherer(const AssessmentGatherer&) = delete;
  AssessmentGatherer& operator=(const AssessmentGatherer&) = delete;

  std::string aws_host;
  std::shared_ptr<AzureAssessmentGathering>
      azure_gatherer;  // the metadata service at the Azure host
  std::shared_ptr<CloudPlatformDetector> platform_detector;
  std::shared_ptr<AwsGatherer> aws;  // the EC2, ECS, Lambda and STS sources and their gates
  RwLocked<RetryBackoff> azure_backoff;
  RwLocked<RetryBackoff> kerberos_backoff;
  RwLocked<RetryBackoff> net_identity_backoff;
  TokenEntryMemo token_entries;
  std::shared_ptr<MetadataClient> client;
  // The Kerberos source for an agent controller: the authenticated exchange with it (GSSAPI, the
  // machine's domain) unless replaced.
  std::function<std::shared_ptr<KerberosAssessmentGathering>(const url::Url& controller_url)>
      kerberos_source;
};

// Makes the process's gatherer: a platform detector over `endpoints` (with the parameters'
// deployment model), one determination, then the gatherer over it.
boost::asio::awaitable<std::shared_ptr<AssessmentGatherer>> create_assessment_gatherer(
    const AssessmentGatheringParameters& parameters, MetadataEndpoints endpoints,
    std::shared_ptr<MetadataClient> client,
    std::shared_ptr<const cli::EnvironmentReading> environment);

// A cell filled once with the gatherer every run shares. One caller at a time holds its single
// permit and makes the gatherer; the others wait for the permit and take what it stored. A
// maker that is cancelled (or throws) releases the permit with the cell still empty, and the
// next caller makes it.
class AssessmentGathererCell {
 public:
  using Making = std::function<boost::asio::awaitable<std::shared_ptr<AssessmentGatherer>>(
      const AssessmentGatheringParameters&)>;

  explicit AssessmentGathererCell(Making make) : make_(std::move(make)) {}

  // The process's cell: the metadata services at `process_metadata_endpoints()`, the
  // process-wide metadata client and the process environment.
  static AssessmentGathererCell& process_wide();

  boost::asio::awaitable<std::shared_ptr<AssessmentGatherer>> get(
      const AssessmentGatheringParameters& parameters);
  bool filled() const noexcept { return filled_.load(std::memory_order_acquire); }

 private:
  Making make_;
  AsyncMutex permit_;
  std::shared_ptr<AssessmentGatherer> gatherer_;  // written once, before `filled_`
  std::atomic<bool> filled_{false};
};

// The names of the "os.environment" requests in list order, or nothing without a list.
std::optional<std::vector<std::string>> requested_environment_variables(
    const std::vector<directive::CollectRequest>* collect_requests);
// Whether the list asks for the client executable's hash.
bool client_executable_hash_requested(
    const std::vector<directive::CollectRequest>* collect_requests);
// Whether a run with the list gathers more than a run without one: it asks for an environment
// variable or for the client executable's hash. A run with a list that does not gives the same
// assessments as a run without a list.
bool collect_requests_extend_gathering(
    const std::vector<directive::CollectRequest>* collect_requests);

// Whether the report's token entries are what a run that read `token` writes: the entry of its
// kind for its text, the others null (all null without a token).
bool carries_trusted_token(const AgentAssessment& report,
                           const std::optional<TrustedOidcToken>& token);

// The agent assessment. `collect_requests`: those of the directive's `agent` part (null when the
// caller serves no directive); only their "os.environment" requests are used. Never fails.
boost::asio::awaitable<AgentAssessment> gather_agent_assessment(
    std::shared_ptr<AssessmentCache> cache,
    const std::vector<directive::CollectRequest>* collect_requests,
    std::shared_ptr<AssessmentGatherer> gatherer, const cli::EnvironmentReading& environment,
    const AssessmentGatheringParameters& parameters);

// The agent run, then the host facts with the client process (`client`), both assessments
// assembled and logged at debug level with the secrets left out. Never fails.
boost::asio::awaitable<Assessments> gather_assessments(
    std::shared_ptr<AssessmentCache> cache,
    const std::vector<directive::CollectRequest>* collect_requests,
    std::shared_ptr<AssessmentGatherer> gatherer, const cli::EnvironmentReading& environment,
    const AssessmentGatheringParameters& parameters, std::optional<TimestampedPid> client);

}  // namespace kestro::assessment
