#pragma once
// AWS Signature Version 4 (HMAC-SHA256) and 4a (ECDSA P-256) signing of a request head: the
// canonical request, the string to sign, the signature and the headers that carry it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "aws/crypto.hpp"
#include "aws/signature_version.hpp"

namespace kestro::aws {

constexpr std::string_view algorithm_text(AwsSignatureVersion v) {
  return v == AwsSignatureVersion::V4 ? "AWS4-HMAC-SHA256" : "AWS4-ECDSA-P256-SHA256";
}

// Resolved AWS credentials. The secret and the session token are wiped when dropped and never
// rendered.
struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::string provider_name = "kestro-provider";

  AwsCredentials() = default;
  AwsCredentials(std::string key_id, std::string secret, std::optional<std::string> token)
      : access_key_id(std::move(key_id)),
        secret_access_key(std::move(secret)),
        session_token(std::move(token)) {}
  AwsCredentials(const AwsCredentials&) = default;
  AwsCredentials(AwsCredentials&&) = default;
  AwsCredentials& operator=(const AwsCredentials&) = default;
  AwsCredentials& operator=(AwsCredentials&&) = default;
  ~AwsCredentials();
};

struct SigningSettings {
  std::vector<std::string> excluded_headers{"authorization", "user-agent", "x-amzn-trace-id",
                                            "transfer-encoding"};
  bool payload_checksum_header = false;  // set x-amz-content-sha256 to the payload hash
  bool double_uri_encode = true;
  bool normalize_uri_path = true;
};

using SigningTime = std::chrono::system_clock::time_point;

struct SigningParams {
  AwsSignatureVersion version = AwsSignatureVersion::V4;
  std::string service;
  std::string region;  // the region under V4, the region set under V4a
  std::optional<AwsCredentials> identity;
  SigningSettings settings;
  SigningTime time;
};

struct PayloadMode {
  enum Kind { Unsigned, StreamingUnsignedTrailer, Bytes, Precomputed };
  Kind kind = Unsigned;
  std::string_view data;  // the bytes (Bytes) or the hash text (Precomputed)

  static PayloadMode unsigned_payload() { return {Unsigned, {}}; }
  static PayloadMode streaming_unsigned_trailer() { return {StreamingUnsignedTrailer, {}}; }
  static PayloadMode bytes(std::string_view b) { return {Bytes, b}; }
  static PayloadMode precomputed(std::string_view hash) { return {Precomputed, hash}; }
};

struct SignableRequest {
  std::string_view method;
  std::string_view uri;  // the request URI written out in full
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};

struct HeaderInstruction {
  std::string name;
  std::string value;
  bool sensitive = false;
};

struct SigningOutput {
  std::vector<HeaderInstruction> headers;
  std::vector<std::pair<std::string, std::string>> query;  // empty: signatures go in headers
  std::string signature;
};

struct CanonicalRequest {
  std::string text;
  std::string signed_headers;
  std::string payload_hash;
};

// "YYYYMMDDTHHMMSSZ" and "YYYYMMDD" in UTC (times before 1970 included).
std::string amz_date_time(SigningTime t);
std::string amz_date(SigningTime t);

// The credential scope: "{date}/{region}/{service}/aws4_request" under V4,
// "{date}/{service}/aws4_request" under V4a.
std::string credential_scope(AwsSignatureVersion v, std::string_view date, std::string_view region,
                             std::string_view service);

Result<CanonicalRequest> canonical_request(const SignableRequest& request,
                                           const SigningParams& params, PayloadMode payload);
std::string string_to_sign(AwsSignatureVersion v, std::string_view date_time,
                           std::string_view scope, std::string_view canonical_request_text);

Result<SigningOutput> sign_request(const SignableRequest& request, const SigningParams& params,
                                   PayloadMode payload);

}  // namespace kestro::aws
