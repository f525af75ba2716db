#pragma once
// Facts taken from the process environment: the operating-system variables of the agent
// report, and the static AWS credentials that sign the STS caller-identity request. The
// environment is read through an `EnvironmentReading` (production: `cli::process_environment()`),
// at the moment of each call; a value counts only when it is valid UTF-8.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assessment/gatherers.hpp"
#include "assessment/model.hpp"
#include "aws/sigv4.hpp"
#include "base/cli.hpp"
#include "base/error.hpp"
#include "types/enumerations.hpp"

namespace kestro::assessment {

// The operating-system facts: "CLIENT_WORKLOAD_ID" and "KESTRO_RESOURCE_SET_ID" from the
// environment, under Kubernetes also "K8S_POD_NAME", "K8S_NAMESPACE" and
// "KUBERNETES_PROVIDER_ID"; then the parameters' resource set id and client workload id over the
// environment's; then, when `requested` is given, each requested name that is allowed (in the
// allow list or already collected), with a warning for the others and for unreadable ones
// (target `kestro_assessment::os`). Never fails; unset or non-UTF-8 variables are left out.
OsAssessments gather_os_assessment(const AssessmentGatheringParameters& parameters,
                                   const std::optional<std::vector<std::string>>& requested,
                                   const cli::EnvironmentReading& environment);

enum class EnvironmentError { NotPresent = 1, NotUnicode = 2 };
constexpr std::string_view error_domain(EnvironmentError) { return "assessment.environment"; }

// A variable's value: "environment variable not found" when unset, "environment variable was not
// valid unicode" when its bytes are not UTF-8. Neither text names the variable or shows a byte.
Result<std::string> read_environment_variable(const cli::EnvironmentReading& environment,
                                              std::string_view name);

// Static AWS credentials from the environment. The key and token are secrets: never logged,
// never shown (this record has no diagnostic text).
struct AwsEnvironmentCredentials {
  std::string region;                        // AWS_DEFAULT_REGION
  std::string access_key_id;                 // AWS_ACCESS_KEY_ID
  std::string secret_access_key;             // AWS_SECRET_ACCESS_KEY
  std::optional<std::string> session_token;  // AWS_SESSION_TOKEN; unset or not UTF-8: absent
};

// Reads AWS_DEFAULT_REGION, AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in this order (the first
// that fails ends the reading with its error), then the optional AWS_SESSION_TOKEN.
Result<AwsEnvironmentCredentials> read_aws_env_credentials(
    const cli::EnvironmentReading& environment);

// The signing identity of static keys: no expiry, provider name "Static".
aws::AwsCredentials aws_identity_from_keys(std::string access_key_id, std::string secret_access_key,
                                           std::optional<std::string> session_token);

}  // namespace kestro::assessment
