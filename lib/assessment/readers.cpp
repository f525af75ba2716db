// Readers of the documents that the fact gatherers receive from outside services.

#include "json/record.hpp"
#include "assessment/model.hpp"

namespace kestro::json {

template <>
struct JsonRecord<assessment::KerberosAssessment> {
  using T = assessment::KerberosAssessment;
  static constexpr std::string_view expecting = "struct KerberosAssessment";
  static constexpr auto fields =
      std::make_tuple(required("document", &T::document), required("signature", &T::signature));
};

template <>
struct JsonRecord<assessment::EcsContainerCredentials> {
  using T = assessment::EcsContainerCredentials;
  static constexpr std::string_view expecting = "struct EcsContainerCredentials";
  static constexpr auto fields =
      std::make_tuple(required("RoleArn", &T::role_arn), required("AccessKeyId", &T::access_key_id),
                      required("SecretAccessKey", &T::secret_access_key),
                      optional("Token", &T::token), required("Expiration", &T::expiration));
};

template <>
struct JsonRecord<assessment::AzureAttestedMetadataResponse> {
  using T = assessment::AzureAttestedMetadataResponse;
  static constexpr std::string_view expecting = "struct AzureAttestedMetadataResponse";
  static constexpr auto fields =
      std::make_tuple(required("encoding", &T::encoding), required("signature", &T::signature));
};

}  // namespace kestro::json

namespace kestro::assessment {
namespace {

template <class T>
Result<T> read_whole(std::string_view text) {
  auto read = json::read_json<T>(text);
  if (!read) return pass_error(read);
  return std::move(*read);
}

}  // namespace

Result<KerberosAssessment> KerberosAssessment::deserialize(std::string_view bytes) {
  return read_whole<KerberosAssessment>(bytes);
}

Result<EcsContainerCredentials> EcsContainerCredentials::deserialize(std::string_view bytes) {
  return read_whole<EcsContainerCredentials>(bytes);
}

Result<AzureAttestedMetadataResponse> AzureAttestedMetadataResponse::deserialize(
    std::string_view text) {
  return read_whole<AzureAttestedMetadataResponse>(text);
}

}  // namespace kestro::assessment
