#pragma once
// The parts of the AWS facts that need no network: the Lambda function's ARN, string members of
// the metadata documents, the readers of the AWS report records and the instance metadata paths
// of the role credentials.

#include <string>
#include <string_view>

#include "assessment/model.hpp"
#include "base/error.hpp"
#include "json/value.hpp"

namespace kestro::assessment {

enum class AwsFactsError { MissingField = 1 };
constexpr std::string_view error_domain(AwsFactsError) { return "assessment.aws"; }

// "arn:aws:lambda:{region}:{account}:function:{name}", then ":{version}" unless the version is
// exactly "$LATEST". The parts go in unchanged.
std::string build_lambda_function_arn(std::string function_name, std::string version,
                                      std::string region, std::string account_id);

// A copy of the string member `key` (exact match) of an object. Anything else (not an object, no
// such member, a member that is not a string) fails with "Unable to extract field from JSON.".
Result<std::string> extract_string_field(const json::JsonValue& value, std::string_view key);

// Readers of the AWS records, with the keys of their JSON form; a value of the wrong shape fails
// with the reading error, whose expectation names the record ("struct AwsEc2Metadata", ...).
Result<AwsEc2Metadata> read_aws_ec2_metadata(std::string_view text);
Result<AwsEcsMetadata> read_aws_ecs_metadata(std::string_view text);
Result<AwsLambdaInfo> read_aws_lambda_info(std::string_view text);
Result<StsGetCallerIdentityRequestParameters> read_sts_request_parameters(std::string_view text);

// The instance metadata paths of the role credentials, pinned to one metadata version:
// "/2024-04-11/meta-data/placement/region" and "/2024-04-11/meta-data/iam/security-credentials".
inline constexpr std::string_view kImdsMetadataVersion = "2024-04-11";
const std::string& imds_region_path();
const std::string& imds_security_credentials_path();

// A reading error of a document that holds secrets, with every quoted text taken out, so that the
// message names the kind of fault and its place but no part of the document.
Error without_quoted_text(const Error& error);

}  // namespace kestro::assessment
