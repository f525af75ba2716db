#include "assessment/gathering_run.hpp"

#include <variant>

#include "assessment/azure.hpp"
#include "assessment/diagnostic.hpp"
#include "assessment/environment.hpp"
#include "assessment/host_gathering.hpp"
#include "assessment/host_sources.hpp"
#include "assessment/kerberos.hpp"
#include "assessment/network_attestation.hpp"
#include "base/logging.hpp"

namespace kestro::assessment {
namespace {

constexpr log::Target kLog{"kestro_assessment"};

std::unique_ptr<RetryBackoff> open_gate(const std::shared_ptr<const Clocks>& clocks) {
  return std::make_unique<RetryBackoff>(clocks);
}

bool has_any_part(const AwsAssessment& aws) {
  return aws.ec2 || aws.ecs || aws.lambda || aws.sts_get_caller_identity;
}

// The report's entry of each token kind (`*_oidc_token_assessment`), in the order of the kinds.
constexpr std::optional<OidcTokenWorkloadAssessment> AgentAssessment::*kTokenEntries[] = {
    &AgentAssessment::gcp, &AgentAssessment::github, &AgentAssessment::gitlab,
    &AgentAssessment::terraform, &AgentAssessment::oidc};
static_assert(static_cast<size_t>(TrustedOidcTokenKind::Oidc) + 1 == std::size(kTokenEntries));

}  // namespace

AssessmentGatherer::AssessmentGatherer(MetadataEndpoints endpoints,
                                       std::shared_ptr<CloudPlatformDetector> detector,
                                       std::shared_ptr<MetadataClient> metadata_client,
                                       std::shared_ptr<const cli::EnvironmentReading> environment)
    : aws_host(endpoints.aws_host),
      azure_gatherer(
          std::make_shared<AzureMetadataGatherer>(metadata_client, endpoints.azure_host)),
      platform_detector(std::move(detector)),
      aws(std::make_shared<AwsGatherer>(metadata_client, endpoints, platform_detector,
                                        std::move(environment))),
      azure_backoff(open_gate(metadata_client->clocks())),
      kerberos_backoff(open_gate(metadata_client->clocks())),
      net_identity_backoff(open_gate(metadata_client->clocks())),
      client(std::move(metadata_client)) {
  std::shared_ptr<MetadataClient> c = client;
  kerberos_source = [c](const url::Url& controller_url) {
    return std::make_shared<WindowsKerberosGatherer>(
        controller_url, std::make_shared<WmiDomainGathering>(),
        std::make_shared<GssapiKerberosContextStarter>(), c);
  };
}

boost::asio::awaitable<std::shared_ptr<AssessmentGatherer>> create_assessment_gatherer(
    const AssessmentGatheringParameters& parameters, MetadataEndpoints endpoints,
    std::shared_ptr<MetadataClient> client,
    std::shared_ptr<const cli::EnvironmentReading> environment) {
  auto detector = std::make_shared<CloudPlatformDetector>(client, endpoints,
                                                          parameters.agent_proxy_deployment_model);
  co_await detector->determine_cloud_platform();
  co_return std::make_shared<AssessmentGatherer>(std::move(endpoints), std::move(detector),
                                                 std::move(client), std::move(environment));
}

AssessmentGathererCell& AssessmentGathererCell::process_wide() {
  static AssessmentGathererCell cell([](const AssessmentGatheringParameters& parameters) {
    return create_assessment_gatherer(parameters, process_metadata_endpoints(),
                                      MetadataClient::process_wide(), cli::process_environment());
  });
  return cell;
}

boost::asio::awaitable<std::shared_ptr<AssessmentGatherer>> AssessmentGathererCell::get(
    const AssessmentGatheringParameters& parameters) {
  if (filled()) co_return gatherer_;
  // The permit is held across the making; a maker that is cancelled or throws gives it back
  // (the guard's destructor) with the cell still empty.
  auto permit = co_await permit_.lock();
  if (!gatherer_) {
    auto made = co_await make_(parameters);
    gatherer_ = std::move(made);
    filled_.store(true, std::memory_order_release);
  }
  co_return gatherer_;
}

std::optional<std::vector<std::string>> requested_environment_variables(
    const std::vector<directive::CollectRequest>* collect_requests) {
  if (!collect_requests) return std::nullopt;
  std::vector<std::string> names;
  for (const directive::CollectRequest& request : *collect_requests) {
    if (const auto* env = std::get_if<directive::EnvCollectRequest>(&request.kind))
      names.push_back(env->path);
  }
  return names;
}

bool client_executable_hash_requested(
    const std::vector<directive::CollectRequest>* collect_requests) {
  if (!collect_requests) return false;
  for (const directive::CollectRequest& request : *collect_requests) {
    if (std::holds_alternative<directive::HashCollectRequest>(request.kind)) return true;
  }
  return false;
}

OidcTokenWorkloadAssessment TokenEntryMemo::entry_of(const TrustedOidcToken& token) {
  {
    std::lock_guard lock(mutex_);
    if (last_ && last_->identity_token == token.token_text) return *last_;
  }
  OidcTokenWorkloadAssessment entry = OidcTokenWorkloadAssessment::from_token(token);
  std::lock_guard lock(mutex_);
  last_ = entry;
  return entry;
}

bool carries_trusted_token(const AgentAssessment& report,
                           const std::optional<TrustedOidcToken>& token) {
  for (size_t kind = 0; kind < std::size(kTokenEntries); ++kind) {
    const std::optional<OidcTokenWorkloadAssessment>& entry = report.*kTokenEntries[kind];
    const bool wanted = token && static_cast<size_t>(token->kind) == kind;
    if (entry.has_value() != wanted) return false;
    if (wanted && entry->identity_token != token->token_text) return false;
  }
  return true;
}

bool collect_requests_extend_gathering(
    const std::vector<directive::CollectRequest>* collect_requests) {
  if (client_executable_hash_requested(collect_requests)) return true;
  auto names = requested_environment_variables(collect_requests);
  return names && !names->empty();
}

boost::asio::awaitable<AgentAssessment> gather_agent_assessment(
    std::shared_ptr<AssessmentCache> cache,
    const std::vector<directive::CollectRequest>* collect_requests,
    std::shared_ptr<AssessmentGatherer> gatherer, const cli::EnvironmentReading& environment,
    const AssessmentGatheringParameters& parameters) {
  AgentAssessment report;
  // Kubernetes: no facts are gathered, `k8s` stays null.

  if (parameters.kerberos_args.kerberos_attestation_enabled && parameters.agent_controller_url) {
    auto source = gatherer->kerberos_source(*parameters.agent_controller_url);
    auto document =
        co_await gather_kerberos_attested_document(*cache, gatherer->kerberos_backoff, *source);
    if (!document)
      kLog.error("Unable to gather Kerberos attested document: {}",
                 format_error_chain(document.error()));
    else
      report.kestro_tavel.kerberos = std::move(*document);
  }

  if (parameters.network_attestation_handle) {
    std::shared_ptr<NetworkAttestationHandle> handle = parameters.network_attestation_handle;
    report.kestro_tavel.net_identity =
        co_await gather_network_attested_document(*cache, gatherer->net_identity_backoff, *handle);
  }

  AwsAssessment aws = co_await gather_aws_assessment(gatherer->aws, parameters, *cache);
  if (has_any_part(aws)) report.aws = std::move(aws);

  report.azure = co_await gather_azure_assessment(
      parameters.agent_proxy_deployment_model, *gatherer->platform_detector,
      *gatherer->azure_gatherer, gatherer->azure_backoff, *cache);

  // A source that has no token to give is no error worth a line.
  std::optional<TrustedOidcToken> token;
  if (parameters.trusted_oidc_token) {
    auto fetched = co_await parameters.trusted_oidc_token->get_trusted_oidc_token();
    if (fetched) token = std::move(*fetched);
  }

  report.os = gather_os_assessment(parameters, requested_environment_variables(collect_requests),
                                   environment);

  report.agent_proxy_version = std::string(kAgentProxyVersion);
  report.version = std::string(kReportFormatVersion);
  // The entry of the token's kind, the others null.
  if (token)
    report.*kTokenEntries[static_cast<size_t>(token->kind)] =
        gatherer->token_entries.entry_of(*token);
  report.authorization_chain = parameters.authorization_chain;
  co_return report;
}

boost::asio::awaitable<Assessments> gather_assessments(
    std::shared_ptr<AssessmentCache> cache,
    const std::vector<directive::CollectRequest>* collect_requests,
    std::shared_ptr<AssessmentGatherer> gatherer, const cli::EnvironmentReading& environment,
    const AssessmentGatheringParameters& parameters, std::optional<TimestampedPid> client) {
  Assessments assessments;
  assessments.agent_assessment = co_await gather_agent_assessment(
      cache, collect_requests, std::move(gatherer), environment, parameters);
  std::optional<HostAssessment> host = co_await gather_host_assessment(
      parameters, *cache, client, client_executable_hash_requested(collect_requests));
  const AgentAssessment& agent = assessments.agent_assessment;
  WorkloadAssessment workload;
  workload.aws = agent.aws;
  workload.azure = agent.azure;
  workload.k8s = agent.k8s;
  workload.host = std::move(host);
  assessments.workload_assessment = std::move(workload);
  log_gathered_assessments(assessments);
  co_return assessments;
}

}  // namespace kestro::assessment
