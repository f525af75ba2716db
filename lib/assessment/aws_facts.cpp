#include "assessment/aws_facts.hpp"

#include <fmt/format.h>

#include "json/record.hpp"

namespace kestro::json {

template <>
struct JsonRecord<assessment::AwsEc2Metadata> {
  using T = assessment::AwsEc2Metadata;
  static constexpr std::string_view expecting = "struct AwsEc2Metadata";
  static constexpr auto fields = std::make_tuple(
      required("instanceIdentityDocument", &T::instance_identity_document),
      required("instanceIdentityDocumentSignature", &T::instance_identity_document_signature));
};

template <>
struct JsonRecord<assessment::AwsEcsMetadata> {
  using T = assessment::AwsEcsMetadata;
  static constexpr std::string_view expecting = "struct AwsEcsMetadata";
  static constexpr auto fields =
      std::make_tuple(required("containerMetadata", &T::container_metadata),
                      required("taskMetadata", &T::task_metadata));
};

template <>
struct JsonRecord<assessment::AwsLambdaInfo> {
  using T = assessment::AwsLambdaInfo;
  static constexpr std::string_view expecting = "struct AwsLambdaInfo";
  static constexpr auto fields = std::make_tuple(required("arn", &T::arn));
};

template <>
struct JsonRecord<assessment::StsGetCallerIdentityRequestParameters> {
  using T = assessment::StsGetCallerIdentityRequestParameters;
  static constexpr std::string_view expecting = "struct StsGetCallerIdentityRequestParameters";
  static constexpr auto fields =
      std::make_tuple(required("headers", &T::headers), required("region", &T::region));
};

}  // namespace kestro::json

namespace kestro::assessment {
namespace {

template <class T>
Result<T> read_record(std::string_view text) {
  auto read = json::read_json<T>(text);
  if (!read) return pass_error(read);
  return std::move(*read);
}

}  // namespace

std::string build_lambda_function_arn(std::string function_name, std::string version,
                                      std::string region, std::string account_id) {
  if (version == "$LATEST")
    return fmt::format("arn:aws:lambda:{}:{}:function:{}", region, account_id, function_name);
  return fmt::format("arn:aws:lambda:{}:{}:function:{}:{}", region, account_id, function_name,
                     version);
}

Result<std::string> extract_string_field(const json::JsonValue& value, std::string_view key) {
  if (const json::JsonObject* object = value.as_object()) {
    auto member = object->find(key);
    if (member != object->end()) {
      if (auto text = member->second.as_string()) return std::string(*text);
    }
  }
  return fail(AwsFactsError::MissingField, "Unable to extract field from JSON.");
}

Result<AwsEc2Metadata> read_aws_ec2_metadata(std::string_view text) {
  return read_record<AwsEc2Metadata>(text);
}
Result<AwsEcsMetadata> read_aws_ecs_metadata(std::string_view text) {
  return read_record<AwsEcsMetadata>(text);
}
Result<AwsLambdaInfo> read_aws_lambda_info(std::string_view text) {
  return read_record<AwsLambdaInfo>(text);
}
Result<StsGetCallerIdentityRequestParameters> read_sts_request_parameters(std::string_view text) {
  return read_record<StsGetCallerIdentityRequestParameters>(text);
}

const std::string& imds_region_path() {
  static const std::string path =
      fmt::format("/{}/meta-data/placement/region", kImdsMetadataVersion);
  return path;
}

const std::string& imds_security_credentials_path() {
  static const std::string path =
      fmt::format("/{}/meta-data/iam/security-credentials", kImdsMetadataVersion);
  return path;
}

Error without_quoted_text(const Error& error) {
  const std::string& message = error.message();
  size_t first = message.find('"');
  size_t last = message.rfind('"');
  if (first == std::string::npos) return Error(error.kind(), message);
  std::string out = message.substr(0, first);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += message.substr(last + 1);
  return Error(error.kind(), std::move(out));
}

}  // namespace kestro::assessment
