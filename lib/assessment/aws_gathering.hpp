#pragma once
// The AWS step of a gathering run: the EC2 instance identity (IMDSv2), the signed STS
// GetCallerIdentity request parameters, and the ECS metadata and Lambda function sources, which
// the step keeps switched off. Each source is a cached, gated fetch: a fresh entry of its cache
// slot is used as it is; otherwise its retry gate decides whether it is asked, the outcome is
// recorded in the gate, and a value is stored in the slot for the source's lifetime. No lock is
// held across a request. The step never fails: a failing source is a warning (target
// `kestro_assessment::aws`) and an absent part.
//
// Credentials (role, container or environment keys) and IMDS tokens live only while the call
// that fetched them runs, and no log line or error text carries one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assessment/cache.hpp"
#include "assessment/gatherers.hpp"
#include "assessment/metadata.hpp"
#include "assessment/platform_detection.hpp"
#include "assessment/retry_gate.hpp"
#include "aws/sigv4.hpp"
#include "base/async_rwlock.hpp"
#include "base/cli.hpp"

namespace kestro::assessment {

enum class AwsGatheringError { Ec2 = 1, Ecs = 2, Sts = 3, Lambda = 4 };
constexpr std::string_view error_domain(AwsGatheringError) { return "assessment.aws_gathering"; }

// The three outcomes of a source: skipped (nothing), a value, or an error.
template <class T>
using SourceOutcome = std::optional<Result<T>>;

// A retry gate behind its own lock.
struct GuardedRetryBackoff {
  explicit GuardedRetryBackoff(std::shared_ptr<const Clocks> clocks) : backoff(std::move(clocks)) {}
  AsyncRwLock lock;
  RetryBackoff backoff;
};

// The EC2 and ECS sources as the metadata services answer them.
class MetadataAwsAssessmentGathering final : public AwsAssessmentGathering {
 public:
  MetadataAwsAssessmentGathering(std::shared_ptr<const MetadataClient> client, std::string aws_host)
      : client_(std::move(client)), aws_host_(std::move(aws_host)) {}

  // Token, then the identity document (base64) and its signature with that token; 200 ms each.
  Gathered<AwsEc2Metadata> fetch_aws_ec2_metadata() override;
  // The container metadata at the URI and the task metadata at the URI + "/task", both base64.
  Gathered<AwsEcsMetadata> fetch_aws_ecs_metadata(std::string container_metadata_uri) override;

 private:
  std::shared_ptr<const MetadataClient> client_;
  std::string aws_host_;
};

// What the AWS step keeps between runs: where the metadata services are, the platform answer,
// the sources and one retry gate per source. Shared by concurrent runs.
struct AwsGatherer {
  AwsGatherer(std::shared_ptr<const MetadataClient> client, MetadataEndpoints endpoints,
              std::shared_ptr<CloudPlatformDetector> platform_detector,
              std::shared_ptr<const cli::EnvironmentReading> environment);

  std::shared_ptr<const MetadataClient> client;
  MetadataEndpoints endpoints;
  std::shared_ptr<CloudPlatformDetector> platform_detector;
  std::shared_ptr<const cli::EnvironmentReading> environment;
  // The host of the ECS container credentials endpoint (relative URIs are appended to it).
  std::string ecs_credentials_host = "169.254.170.2";
  // The EC2 and ECS sources: the metadata services at `endpoints.aws_host` unless replaced.
  std::shared_ptr<AwsAssessmentGathering> sources;
  // Where the Lambda source sends its GetCallerIdentity request; none: the region's endpoint.
  std::optional<std::string> sts_url;
  GuardedRetryBackoff ec2_backoff;
  GuardedRetryBackoff ecs_backoff;
  GuardedRetryBackoff lambda_backoff;
  GuardedRetryBackoff sts_backoff;
};

// The step: EC2, then the STS parameters (for the Vm, EcsFargate and LambdaContainer deployment
// models only); ECS and Lambda stay off, so `ecs` and `lambda` are always absent.
boost::asio::awaitable<AwsAssessment> gather_aws_assessment(
    std::shared_ptr<AwsGatherer> gatherer, const AssessmentGatheringParameters& parameters,
    AssessmentCache& cache);

// The sources, each behind the platform test, its cache slot and its retry gate.
boost::asio::awaitable<SourceOutcome<AwsEc2Metadata>> gather_ec2_metadata(AwsGatherer& gatherer,
                                                                          AssessmentCache& cache);
boost::asio::awaitable<SourceOutcome<StsGetCallerIdentityRequestParameters>>
gather_sts_request_parameters(AwsGatherer& gatherer, AssessmentCache& cache,
                              const AssessmentGatheringParameters& parameters);
boost::asio::awaitable<SourceOutcome<AwsEcsMetadata>> gather_ecs_metadata(
    AwsGatherer& gatherer, AssessmentCache& cache, const AssessmentGatheringParameters& parameters);
boost::asio::awaitable<SourceOutcome<AwsLambdaInfo>> gather_lambda_info(AwsGatherer& gatherer,
                                                                        AssessmentCache& cache);

// The STS parameters signed now with the deployment's credentials: the ECS container
// credentials under EcsFargate, else the environment's keys, else the instance role's.
boost::asio::awaitable<Result<StsGetCallerIdentityRequestParameters>> build_sts_request_parameters(
    const AwsGatherer& gatherer, const AssessmentGatheringParameters& parameters);

// The container credentials: GET "http://<ecs host><relative URI>", else the full URI, 200 ms.
boost::asio::awaitable<Result<aws::AwsCredentials>> fetch_ecs_container_credentials(
    const MetadataClient& client, std::string_view ecs_credentials_host,
    const AwsEnvironmentVariablesArgs& environment_vars);

struct InstanceRoleCredentials {
  std::string region;
  aws::AwsCredentials credentials;
};
// The instance's region and role credentials through IMDSv2: token, region, role name (used as
// returned), then the role's credentials document; 200 ms each.
boost::asio::awaitable<Result<InstanceRoleCredentials>> fetch_instance_role_credentials(
    const MetadataClient& client, std::string_view aws_host);

// The Lambda function's ARN from the function's environment and the account STS reports.
boost::asio::awaitable<Result<AwsLambdaInfo>> fetch_aws_lambda_info(const AwsGatherer& gatherer);
// The account of the credentials found as an AWS SDK finds them here (the environment's keys,
// else the instance role), from a GetCallerIdentity request sent to STS.
boost::asio::awaitable<Result<std::string>> fetch_aws_account_id(const AwsGatherer& gatherer);

}  // namespace kestro::assessment
