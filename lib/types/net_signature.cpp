#include "types/net_signature.hpp"

#include "base/debug_text.hpp"
#include "types/types_error.hpp"

namespace kestro::types {

std::optional<AwsSignatureVersion> aws_signature_version_from_json(std::string_view name) noexcept {
  if (name == "4") return AwsSignatureVersion::V4;
  if (name == "4a") return AwsSignatureVersion::V4a;
  return std::nullopt;
}

std::string_view json_name(AwsSignatureVersion v) noexcept {
  return v == AwsSignatureVersion::V4 ? "4" : "4a";
}

std::string_view display_name(AwsSignatureVersion v) noexcept {
  return v == AwsSignatureVersion::V4 ? "V4" : "V4a";
}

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

}  // namespace kestro::types
