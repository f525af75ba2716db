#include "types/net_signature.hpp"

#include "aws/resign.hpp"
#include "base/debug_text.hpp"
#include "types/types_error.hpp"

namespace kestro::types {

Result<std::vector<std::string>> SignatureKind::variables_to_resolve() const {
  const ResolvableValue* fields[] = {&aws.access_key_id, &aws.secret_access_key,
                                     &aws.session_token};
  std::vector<std::string> names;
  names.reserve(3);
  for (const ResolvableValue* f : fields) {
    auto name = f->variable_name();
    if (!name) return fail(TypesError::Resolution, std::string(kSignatureAlreadyResolved));
    names.emplace_back(*name);
  }
  return names;
}

std::ostream& operator<<(std::ostream& os, const SignatureKind& s) {
  std::string service, region;
  append_debug_quoted(service, s.aws.service_name.name);
  append_debug_quoted(region, s.aws.region);
  return os << "Aws { version: " << s.aws.version << ", service_name: " << service
            << ", region: " << region << ", access_key_id: " << s.aws.access_key_id
            << ", secret_access_key: " << s.aws.secret_access_key
            << ", session_token: " << s.aws.session_token << " }";
}

Result<aws::SigningParams> build_signing_params(SignatureKind kind, aws::SigningTime time) {
  SignatureKind::Aws& aws = kind.aws;
  auto key_id = std::move(aws.access_key_id).into_resolved();
  auto secret = std::move(aws.secret_access_key).into_resolved();
  auto token = std::move(aws.session_token).into_resolved();
  if (!key_id || !secret || !token) {
    return fail(aws::SigningError::MissingCredentials, "AWS signing credentials are not resolved");
  }
  std::optional<std::string> session_token;
  if (!token->empty()) session_token = std::move(*token);
  return aws::build_signing_params(
      aws.version, std::move(aws.service_name.name), std::move(aws.region),
      aws::AwsCredentials(std::move(*key_id), std::move(*secret), std::move(session_token)), time);
}

}  // namespace kestro::types
