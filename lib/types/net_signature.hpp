#pragma once
// The AWS signature settings of an inject filter: which signature version, service and region to
// sign with, and the three credential fields, each of which may still name a credential.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "aws/sigv4.hpp"
#include "aws/signature_version.hpp"
#include "base/error.hpp"
#include "types/resolvable_value.hpp"

namespace kestro::types {

// An AWS service name such as "s3"; shown as the text itself.
struct ServiceName {
  std::string name;
  friend bool operator==(const ServiceName&, const ServiceName&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ServiceName& s) { return os << s.name; }
};

// The signature version is the signing library's own value.
using aws::aws_signature_version_from_json;
using aws::AwsSignatureVersion;

inline constexpr std::string_view kSignatureAlreadyResolved =
    "Variables to resolve was called, but this type already has resolved variables";

// The signature settings. AWS is the only kind (JSON tag "aws").
struct SignatureKind {
  struct Aws {
    AwsSignatureVersion version;
    ServiceName service_name;
    std::string region;
    ResolvableValue access_key_id;
    ResolvableValue secret_access_key;
    ResolvableValue session_token;
    friend bool operator==(const Aws&, const Aws&) = default;
  };
  Aws aws;

  // The variable names of the access key id, secret access key and session token, in that
  // order, when all three are still unresolved.
  Result<std::vector<std::string>> variables_to_resolve() const;

  friend bool operator==(const SignatureKind&, const SignatureKind&) = default;
  // Debug form; credential fields show only their redacted forms.
  friend std::ostream& operator<<(std::ostream& os, const SignatureKind& s);
};

// The signing settings of the re-signing procedure (aws::build_signing_params) from signature
// settings whose credential fields have been resolved (an empty session token means none).
Result<aws::SigningParams> build_signing_params(SignatureKind kind, aws::SigningTime time);

}  // namespace kestro::types
