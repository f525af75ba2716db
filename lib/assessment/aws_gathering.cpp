#include "assessment/aws_gathering.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "assessment/aws_facts.hpp"
#include "assessment/environment.hpp"
#include "assessment/sts.hpp"
#include "base/base64.hpp"
#include "base/logging.hpp"
#include "http/client.hpp"
#include "url/url.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;

constexpr log::Target kAwsLog{"kestro_assessment::aws"};
constexpr log::Target kGatherLog{"kestro_assessment::gather"};

// This program reports neither ECS metadata nor the Lambda function.
constexpr bool kEcsSourceEnabled = false;
constexpr bool kLambdaSourceEnabled = false;

// GetCallerIdentity sent by the Lambda source: the whole exchange is bounded.
constexpr Duration kStsCallTimeout = Duration::from_secs(10);

// A text that holds a secret (a token, a credentials document), wiped when dropped.
struct WipedText {
  std::string text;
  WipedText() = default;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string display(const Error& error) { return format_error_chain(error); }

Result<url::Url> parse_url(const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::unexpected(Error(parsed.error().kind(), parsed.error().message()));
  return std::move(*parsed);
}

// The cached, gated fetch of one source.
template <class T, class Fetch>
asio::awaitable<SourceOutcome<T>> cached_gated_fetch(AssessmentCache& cache,
                                                     AssessmentSlot<T>& slot,
                                                     GuardedRetryBackoff& gate,
                                                     std::string_view getting_line,
                                                     Duration lifetime, Fetch fetch) {
  std::optional<T> cached = co_await cache.cached_if_unexpired(slot);
  if (cached) co_return Result<T>(std::move(*cached));
  bool attempt = false;
  {
    auto guard = co_await gate.lock.read();
    attempt = gate.backoff.should_attempt();
  }
  if (!attempt) co_return std::nullopt;
  kGatherLog.info("{}", getting_line);
  Result<T> fetched = co_await fetch();
  {
    auto guard = co_await gate.lock.write();
    gate.backoff.record_attempt(fetched.has_value());
  }
  if (fetched) co_await cache.store_for(slot, *fetched, lifetime);
  co_return fetched;
}

asio::awaitable<Result<AwsEc2Metadata>> read_ec2_identity(const MetadataClient& client,
                                                          std::string_view host) {
  auto token = co_await client.fetch_imds_token(host);
  if (!token) co_return pass_error(token);
  WipedText held(std::move(*token));
  auto document = co_await client.fetch_imds_path(
      host, "/latest/dynamic/instance-identity/document", held.text, kImdsDocumentMaxBytes);
  if (!document) co_return pass_error(document);
  std::string encoded = encode_base64(*document);
  auto signature = co_await client.fetch_imds_path(
      host, "/latest/dynamic/instance-identity/signature", held.text, kImdsTextMaxBytes);
  if (!signature) co_return pass_error(signature);
  co_return AwsEc2Metadata{std::move(encoded), std::move(*signature)};
}

asio::awaitable<Result<std::string>> get_text(const MetadataClient& client, const std::string& url,
                                              uint64_t max_bytes) {
  auto parsed = parse_url(url);
  if (!parsed) co_return pass_error(parsed);
  http::ClientRequest request;
  request.url = std::move(*parsed);
  co_return co_await client.send_and_read_text(std::move(request), kAwsMetadataTimeoutMs,
                                               max_bytes);
}

asio::awaitable<Result<AwsEcsMetadata>> read_ecs_metadata(const MetadataClient& client,
                                                          std::string uri) {
  if (uri.empty()) co_return fail(AwsGatheringError::Ecs, "ECS container metadata URI is empty");
  auto container = co_await get_text(client, uri, kEcsContainerMetadataMaxBytes);
  if (!container) co_return pass_error(container);
  auto task = co_await get_text(client, uri + "/task", kEcsTaskMetadataMaxBytes);
  if (!task) co_return pass_error(task);
  co_return AwsEcsMetadata{encode_base64(*container), encode_base64(*task)};
}

// The deployment models whose runs sign the STS parameters.
bool signs_sts_parameters(const std::optional<types::AgentProxyDeploymentModel>& model) {
  using M = types::AgentProxyDeploymentModel;
  return model && (*model == M::Vm || *model == M::EcsFargate || *model == M::LambdaContainer);
}

// Region and credentials for the STS parameters outside ECS Fargate.
asio::awaitable<Result<InstanceRoleCredentials>> environment_or_role_credentials(
    const AwsGatherer& gatherer) {
  if (auto keys = read_aws_env_credentials(*gatherer.environment)) {
    co_return InstanceRoleCredentials{
        std::move(keys->region),
        aws_identity_from_keys(std::move(keys->access_key_id), std::move(keys->secret_access_key),
                               std::move(keys->session_token))};
  }
  // Incomplete keys in the environment only mean that the instance role signs.
  co_return co_await fetch_instance_role_credentials(*gatherer.client, gatherer.endpoints.aws_host);
}

asio::awaitable<Result<InstanceRoleCredentials>> fargate_credentials(
    const AwsGatherer& gatherer, const AwsEnvironmentVariablesArgs& vars) {
  auto credentials = co_await fetch_ecs_container_credentials(*gatherer.client,
                                                              gatherer.ecs_credentials_host, vars);
  if (!credentials) co_return pass_error(credentials);
  std::optional<std::string> region = vars.aws_region ? vars.aws_region : vars.aws_default_region;
  if (!region) co_return fail(AwsGatheringError::Sts, "No AWS region found in environment");
  co_return InstanceRoleCredentials{std::move(*region), std::move(*credentials)};
}

// The credentials an AWS SDK's default chain finds here: the environment's keys, else the
// instance role; the region from AWS_REGION or AWS_DEFAULT_REGION, else the instance's.
asio::awaitable<Result<InstanceRoleCredentials>> sdk_default_credentials(
    const AwsGatherer& gatherer) {
  const cli::EnvironmentReading& env = *gatherer.environment;
  std::optional<std::string> region;
  for (std::string_view name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (region) break;
    if (auto value = read_environment_variable(env, name); value && !value->empty())
      region = std::move(*value);
  }
  auto key_id = read_environment_variable(env, "AWS_ACCESS_KEY_ID");
  auto secret = read_environment_variable(env, "AWS_SECRET_ACCESS_KEY");
  if (key_id && secret) {
    WipedText held(std::move(*secret));
    auto token = read_environment_variable(env, "AWS_SESSION_TOKEN");
    std::optional<std::string> session_token;
    if (token) session_token = std::move(*token);
    if (!region) co_return fail(AwsGatheringError::Lambda, "no AWS region is configured");
    co_return InstanceRoleCredentials{
        std::move(*region),
        aws_identity_from_keys(std::move(*key_id), held.text, std::move(session_token))};
  }
  auto role =
      co_await fetch_instance_role_credentials(*gatherer.client, gatherer.endpoints.aws_host);
  if (!role) co_return pass_error(role);
  if (region) role->region = std::move(*region);
  co_return std::move(*role);
}

// The STS source's fetch: the build, its failure told as the step's own.
asio::awaitable<Result<StsGetCallerIdentityRequestParameters>>
build_sts_request_parameters_for_step(const AwsGatherer& gatherer,
                                      const AssessmentGatheringParameters& parameters) {
  auto built = co_await build_sts_request_parameters(gatherer, parameters);
  if (!built)
    co_return fail(
        AwsGatheringError::Sts,
        fmt::format("Unable to generate AWS STS GetCallerIdentity request parameters: {}",
                    display(built.error())));
  co_return std::move(*built);
}

}  // namespace

Gathered<AwsEc2Metadata> MetadataAwsAssessmentGathering::fetch_aws_ec2_metadata() {
  kAwsLog.info("Getting AWS EC2 assessment.");
  auto fetched = co_await read_ec2_identity(*client_, aws_host_);
  if (!fetched) {
    std::string text =
        fmt::format("Failed to get AWS EC2 assessment: {}", display(fetched.error()));
    kAwsLog.warn("{}", text);
    co_return fail(AwsGatheringError::Ec2, std::move(text));
  }
  co_return std::move(*fetched);
}

Gathered<AwsEcsMetadata> MetadataAwsAssessmentGathering::fetch_aws_ecs_metadata(
    std::string container_metadata_uri) {
  kAwsLog.info("Getting AWS ECS assessment.");
  auto fetched = co_await read_ecs_metadata(*client_, std::move(container_metadata_uri));
  if (!fetched) {
    std::string text =
        fmt::format("Failed to get AWS ECS assessment: {}", display(fetched.error()));
    kAwsLog.warn("{}", text);
    co_return fail(AwsGatheringError::Ecs, std::move(text));
  }
  co_return std::move(*fetched);
}

AwsGatherer::AwsGatherer(std::shared_ptr<const MetadataClient> metadata_client,
                         MetadataEndpoints metadata_endpoints,
                         std::shared_ptr<CloudPlatformDetector> detector,
                         std::shared_ptr<const cli::EnvironmentReading> env)
    : client(std::move(metadata_client)),
      endpoints(std::move(metadata_endpoints)),
      platform_detector(std::move(detector)),
      environment(std::move(env)),
      sources(std::make_shared<MetadataAwsAssessmentGathering>(client, endpoints.aws_host)),
      ec2_backoff(client->clocks()),
      ecs_backoff(client->clocks()),
      lambda_backoff(client->clocks()),
      sts_backoff(client->clocks()) {}

asio::awaitable<AwsAssessment> gather_aws_assessment(
    std::shared_ptr<AwsGatherer> gatherer, const AssessmentGatheringParameters& parameters,
    AssessmentCache& cache) {
  AwsAssessment assessment;
  auto ec2 = co_await gather_ec2_metadata(*gatherer, cache);
  if (ec2) {
    if (*ec2)
      assessment.ec2 = std::move(**ec2);
    else
      kAwsLog.warn("Unable to get AWS EC2 assessment: {}", display(ec2->error()));
  }
  auto sts = co_await gather_sts_request_parameters(*gatherer, cache, parameters);
  if (sts) {
    if (*sts)
      assessment.sts_get_caller_identity = std::move(**sts);
    else
      kAwsLog.warn("Unable to get AWS STS request parameters: {}", display(sts->error()));
  }
  if (kEcsSourceEnabled) {
    auto ecs = co_await gather_ecs_metadata(*gatherer, cache, parameters);
    if (ecs) {
      if (*ecs)
        assessment.ecs = std::move(**ecs);
      else
        kAwsLog.warn("Unable to get AWS ECS assessment: {}", display(ecs->error()));
    }
  }
  if (kLambdaSourceEnabled) {
    auto lambda = co_await gather_lambda_info(*gatherer, cache);
    if (lambda) {
      if (*lambda)
        assessment.lambda = std::move(**lambda);
      else
        kAwsLog.warn("Unable to get AWS Lambda function assessment: {}", display(lambda->error()));
    }
  }
  co_return assessment;
}

asio::awaitable<SourceOutcome<AwsEc2Metadata>> gather_ec2_metadata(AwsGatherer& gatherer,
                                                                   AssessmentCache& cache) {
  bool on_aws = co_await gatherer.platform_detector->is_aws_platform();
  if (!on_aws) co_return std::nullopt;
  AwsAssessmentGathering& sources = *gatherer.sources;
  co_return co_await cached_gated_fetch(
      cache, cache.aws_ec2_metadata, gatherer.ec2_backoff, "Getting AWS EC2 metadata.",
      AssessmentCache::kSourceLifetime, [&sources] { return sources.fetch_aws_ec2_metadata(); });
}

asio::awaitable<SourceOutcome<StsGetCallerIdentityRequestParameters>> gather_sts_request_parameters(
    AwsGatherer& gatherer, AssessmentCache& cache,
    const AssessmentGatheringParameters& parameters) {
  if (!signs_sts_parameters(parameters.agent_proxy_deployment_model)) co_return std::nullopt;
  bool on_aws = co_await gatherer.platform_detector->is_aws_platform();
  if (!on_aws) co_return std::nullopt;
  const AwsGatherer* g = &gatherer;
  const AssessmentGatheringParameters* p = &parameters;
  co_return co_await cached_gated_fetch(
      cache, cache.aws_sts_parameters, gatherer.sts_backoff, "Getting AWS STS request parameters.",
      AssessmentCache::kStsParametersLifetime,
      [g, p] { return build_sts_request_parameters_for_step(*g, *p); });
}

asio::awaitable<SourceOutcome<AwsEcsMetadata>> gather_ecs_metadata(
    AwsGatherer& gatherer, AssessmentCache& cache,
    const AssessmentGatheringParameters& parameters) {
  bool on_aws = co_await gatherer.platform_detector->is_aws_platform();
  if (!on_aws) co_return std::nullopt;
  AwsAssessmentGathering* sources = gatherer.sources.get();
  const std::string* uri = &parameters.aws_environment_vars.ecs_container_metadata_uri;
  co_return co_await cached_gated_fetch(
      cache, cache.aws_ecs_metadata, gatherer.ecs_backoff, "Getting AWS ECS metadata.",
      AssessmentCache::kSourceLifetime,
      [sources, uri] { return sources->fetch_aws_ecs_metadata(*uri); });
}

asio::awaitable<SourceOutcome<AwsLambdaInfo>> gather_lambda_info(AwsGatherer& gatherer,
                                                                 AssessmentCache& cache) {
  bool on_aws = co_await gatherer.platform_detector->is_aws_platform();
  if (!on_aws) co_return std::nullopt;
  const AwsGatherer* g = &gatherer;
  co_return co_await cached_gated_fetch(
      cache, cache.aws_lambda_info, gatherer.lambda_backoff, "Getting AWS Lambda info.",
      AssessmentCache::kSourceLifetime, [g] { return fetch_aws_lambda_info(*g); });
}

asio::awaitable<Result<StsGetCallerIdentityRequestParameters>> build_sts_request_parameters(
    const AwsGatherer& gatherer, const AssessmentGatheringParameters& parameters) {
  Result<InstanceRoleCredentials> found = fail("no credentials");
  if (parameters.agent_proxy_deployment_model == types::AgentProxyDeploymentModel::EcsFargate) {
    found = co_await fargate_credentials(gatherer, parameters.aws_environment_vars);
    if (!found)
      co_return fail(AwsGatheringError::Sts,
                     fmt::format("No metadata for STS role attestation found in ECS Fargate. "
                                 "Reason: {})",
                                 display(found.error())));
  } else {
    found = co_await environment_or_role_credentials(gatherer);
    if (!found) co_return pass_error(found);
  }
  co_return sts_request_parameters(found->credentials, std::move(found->region),
                                   gatherer.client->clocks()->wall_now());
}

asio::awaitable<Result<aws::AwsCredentials>> fetch_ecs_container_credentials(
    const MetadataClient& client, std::string_view ecs_credentials_host,
    const AwsEnvironmentVariablesArgs& vars) {
  std::string url;
  if (vars.aws_container_credentials_relative_url) {
    url = fmt::format("http://{}{}", ecs_credentials_host,
                      *vars.aws_container_credentials_relative_url);
  } else if (vars.aws_container_credentials_full_url) {
    url = *vars.aws_container_credentials_full_url;
  } else {
    co_return fail(AwsGatheringError::Sts,
                   "Neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor "
                   "AWS_CONTAINER_CREDENTIALS_FULL_URI is set");
  }
  auto text = co_await get_text(client, url, kEcsContainerMetadataMaxBytes);
  if (!text) co_return pass_error(text);
  WipedText held(std::move(*text));
  auto document = EcsContainerCredentials::deserialize(held.text);
  if (!document) co_return std::unexpected(without_quoted_text(document.error()));
  aws::AwsCredentials credentials =
      aws_identity_from_keys(std::move(document->access_key_id),
                             std::move(document->secret_access_key), std::move(document->token));
  co_return credentials;
}

asio::awaitable<Result<InstanceRoleCredentials>> fetch_instance_role_credentials(
    const MetadataClient& client, std::string_view aws_host) {
  auto token = co_await client.fetch_imds_token(aws_host);
  if (!token) co_return pass_error(token);
  WipedText held_token(std::move(*token));
  auto region = co_await client.fetch_imds_path(aws_host, imds_region_path(), held_token.text,
                                                kImdsTextMaxBytes);
  if (!region) co_return pass_error(region);
  auto role = co_await client.fetch_imds_path(aws_host, imds_security_credentials_path(),
                                              held_token.text, kImdsTextMaxBytes);
  if (!role) co_return pass_error(role);
  auto document = co_await client.fetch_imds_path(
      aws_host, fmt::format("{}/{}", imds_security_credentials_path(), *role), held_token.text,
      kImdsDocumentMaxBytes);
  if (!document) co_return pass_error(document);
  WipedText held_document(std::move(*document));
  auto parsed = json::parse_json_value(held_document.text);
  if (!parsed) co_return std::unexpected(without_quoted_text(parsed.error()));
  auto key_id = extract_string_field(*parsed, "AccessKeyId");
  if (!key_id) co_return pass_error(key_id);
  auto secret = extract_string_field(*parsed, "SecretAccessKey");
  if (!secret) co_return pass_error(secret);
  WipedText held_secret(std::move(*secret));
  auto session_token = extract_string_field(*parsed, "Token");
  if (!session_token) co_return pass_error(session_token);
  co_return InstanceRoleCredentials{
      std::move(*region),
      aws_identity_from_keys(std::move(*key_id), held_secret.text, std::move(*session_token))};
}

asio::awaitable<Result<AwsLambdaInfo>> fetch_aws_lambda_info(const AwsGatherer& gatherer) {
  const cli::EnvironmentReading& env = *gatherer.environment;
  auto name = read_environment_variable(env, "AWS_LAMBDA_FUNCTION_NAME");
  if (!name) co_return pass_error(name);
  auto version = read_environment_variable(env, "AWS_LAMBDA_FUNCTION_VERSION");
  if (!version) co_return pass_error(version);
  auto region = read_environment_variable(env, "AWS_REGION");
  if (!region) region = read_environment_variable(env, "AWS_DEFAULT_REGION");
  if (!region) co_return pass_error(region);
  auto account = co_await fetch_aws_account_id(gatherer);
  if (!account) co_return pass_error(account);
  co_return AwsLambdaInfo{build_lambda_function_arn(std::move(*name), std::move(*version),
                                                    std::move(*region), std::move(*account))};
}

asio::awaitable<Result<std::string>> fetch_aws_account_id(const AwsGatherer& gatherer) {
  auto found = co_await sdk_default_credentials(gatherer);
  if (!found) co_return pass_error(found);
  std::string url;
  if (gatherer.sts_url) {
    url = *gatherer.sts_url;
  } else {
    auto host = sts_endpoint_host(found->region);
    if (!host) co_return pass_error(host);
    url = fmt::format("https://{}/", *host);
  }
  auto parsed = parse_url(url);
  if (!parsed) co_return pass_error(parsed);
  const std::shared_ptr<const Clocks>& clocks = gatherer.client->clocks();
  auto headers =
      sign_sts_caller_identity(found->credentials, found->region, url, clocks->wall_now());
  if (!headers) co_return pass_error(headers);

  http::ClientSettings settings;
  settings.clocks = clocks;
  settings.redirects = http::RedirectPolicy::none();
  settings.proxy = http::ProxyMatcher();  // credentials-bearing: always direct
  settings.total_timeout = kStsCallTimeout;
  settings.max_idle_per_origin = 0;
  auto client = http::Client::create(std::move(settings));
  if (!client) co_return pass_error(client);

  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(*parsed);
  (void)request.headers.append("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  for (const auto& [name, value] : *headers) {
    bool sensitive = name == "authorization" || name == "x-amz-security-token";
    if (!request.headers.append(name, value, sensitive))
      co_return fail(StsError::Signing, "a signed header cannot be sent");
  }
  request.body = std::string(kStsGetCallerIdentityBody);
  request.body_limit = 64 * 1024;
  auto response = co_await (*client)->send(std::move(request));
  if (!response)
    co_return std::unexpected(Error(response.error().kind(), display(response.error())));
  unsigned status = response->head.status;
  auto text = co_await http::read_text(*response);
  if (!text) co_return std::unexpected(Error(text.error().kind(), text.error().message()));
  if (status < 200 || status > 299) {
    std::string code = read_sts_error_code(*text);
    co_return fail(
        StsError::Refused,
        code.empty()
            ? fmt::format("STS refused GetCallerIdentity with status {}", status)
            : fmt::format("STS refused GetCallerIdentity with status {} ({})", status, code));
  }
  co_return read_sts_account(*text);
}

}  // namespace kestro::assessment
