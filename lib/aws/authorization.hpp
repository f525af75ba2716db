#pragma once
// The access key id named by an AWS Signature Version 4 `Authorization` header value or by a
// SigV4 credential text (the `X-Amz-Credential` query parameter of a presigned URL). Nothing here
// verifies a signature.
//
// A header value is accepted when the whole text has the form
//   "AWS4-" algorithm-rest  blanks  "Credential=" key "/" date "/" region ["/" service]
//   "/aws4_request," [blanks] "SignedHeaders=" list "," [blanks] "Signature=" hex
// where blanks are Unicode White_Space, the date is eight Unicode decimal digits, the key is
// A-Z and 0-9, the list is a-z, 0-9, ";" and "-", and the region and service hold no "/".

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestro::aws {

Result<std::string> parse_sigv4_authorization(std::string_view header_value);
Result<std::string> access_key_from_credential(std::string_view credential);

inline Result<std::string> access_key_id_from_authorization(std::string_view header_value) {
  return parse_sigv4_authorization(header_value);
}

}  // namespace kestro::aws
