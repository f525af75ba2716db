#include "assessment/environment.hpp"

#include <algorithm>

#include "base/logging.hpp"
#include "base/unicode.hpp"

namespace kestro::assessment {
namespace {

constexpr log::Target kLog{"kestro_assessment::os"};

// Inserts the variable when it is set and valid UTF-8; returns the lookup error otherwise.
Result<void> insert_from_environment(TextMap& facts, const cli::EnvironmentReading& environment,
                                     std::string_view name) {
  auto value = read_environment_variable(environment, name);
  if (!value) return pass_error(value);
  facts.insert_or_assign(std::string(name), std::move(*value));
  return {};
}

}  // namespace

Result<std::string> read_environment_variable(const cli::EnvironmentReading& environment,
                                              std::string_view name) {
  std::optional<std::string> value = environment.read(name);
  if (!value) return fail(EnvironmentError::NotPresent, "environment variable not found");
  if (!unicode::is_valid_utf8(*value)) {
    return fail(EnvironmentError::NotUnicode, "environment variable was not valid unicode");
  }
  return std::move(*value);
}

OsAssessments gather_os_assessment(const AssessmentGatheringParameters& parameters,
                                   const std::optional<std::vector<std::string>>& requested,
                                   const cli::EnvironmentReading& environment) {
  OsAssessments facts;
  TextMap& env = facts.environment;
  for (std::string_view name : {"CLIENT_WORKLOAD_ID", "KESTRO_RESOURCE_SET_ID"})
    (void)insert_from_environment(env, environment, name);
  if (parameters.agent_proxy_deployment_model == types::AgentProxyDeploymentModel::Kubernetes) {
    for (std::string_view name : {"K8S_POD_NAME", "K8S_NAMESPACE", "KUBERNETES_PROVIDER_ID"})
      (void)insert_from_environment(env, environment, name);
  }
  if (parameters.resource_set_id)
    env.insert_or_assign("KESTRO_RESOURCE_SET_ID", *parameters.resource_set_id);
  if (parameters.client_workload_id)
    env.insert_or_assign("CLIENT_WORKLOAD_ID", *parameters.client_workload_id);
  if (!requested) return facts;
  const auto& allowed = parameters.env_var_allow_list;
  for (const std::string& name : *requested) {
    bool allow =
        std::find(allowed.begin(), allowed.end(), name) != allowed.end() || env.contains(name);
    if (!allow) {
      kLog.warn("requested env variable {} is not in allow list", name);
      continue;
    }
    if (auto inserted = insert_from_environment(env, environment, name); !inserted) {
      kLog.warn("requested env variable {} is not accessible: {}", name,
                inserted.error().message());
    }
  }
  return facts;
}

Result<AwsEnvironmentCredentials> read_aws_env_credentials(
    const cli::EnvironmentReading& environment) {
  AwsEnvironmentCredentials credentials;
  struct Required {
    std::string_view name;
    std::string* into;
  };
  for (Required r : {Required{"AWS_DEFAULT_REGION", &credentials.region},
                     Required{"AWS_ACCESS_KEY_ID", &credentials.access_key_id},
                     Required{"AWS_SECRET_ACCESS_KEY", &credentials.secret_access_key}}) {
    auto value = read_environment_variable(environment, r.name);
    if (!value) return pass_error(value);
    *r.into = std::move(*value);
  }
  if (auto token = read_environment_variable(environment, "AWS_SESSION_TOKEN")) {
    credentials.session_token = std::move(*token);
  }
  return credentials;
}

aws::AwsCredentials aws_identity_from_keys(std::string access_key_id, std::string secret_access_key,
                                           std::optional<std::string> session_token) {
  aws::AwsCredentials identity(std::move(access_key_id), std::move(secret_access_key),
                               std::move(session_token));
  identity.provider_name = "Static";
  return identity;
}

}  // namespace kestro::assessment
