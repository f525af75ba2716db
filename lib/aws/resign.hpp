#pragma once
// Re-signing intercepted AWS requests with the credentials resolved for their directive: the
// old signature is stripped, the payload hash is chosen from the client's x-amz-content-sha256
// header, the head is signed anew (V4 or V4a), and streamed uploads get a body that re-signs
// every chunk as it passes.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/message.hpp"
#include "aws/sigv4.hpp"
#include "aws/signature_version.hpp"

namespace kestro::aws {

enum class ContentSha256Kind {
  UnsignedPayload,
  StreamingUnsignedPayloadTrailer,
  StreamingAws4HmacSha256Payload,
  StreamingAws4HmacSha256PayloadTrailer,
  StreamingAws4EcdsaP256Sha256Payload,
  StreamingAws4EcdsaP256Sha256PayloadTrailer,
  Sha256Signature,  // any other visible-ASCII text, carried in `text`
  Malformed,        // a value with other bytes, carried in `text`
};

struct ContentSha256 {
  ContentSha256Kind kind;
  std::string text;

  std::string_view variant_name() const;
  std::string to_header_value() const;
  // "UnsignedPayload", "Sha256Signature(\"abc\")", ...
  std::string debug_text() const;
  bool is_signed_streaming() const;
  bool has_trailer() const;
};

ContentSha256 classify_content_sha256(std::string value);

// V4/V4a settings as the re-signing procedure uses them: the extended exclusion list, the
// checksum header on, and S3's single encoding without path normalisation.
Result<SigningParams> build_signing_params(AwsSignatureVersion version, std::string service,
                                           std::string region, AwsCredentials identity,
                                           SigningTime time);
void log_signing_target(const SigningParams& params);

void remove_existing_signature_headers(http::HeaderMap& headers);
Status remove_signing_query_params(http::RequestUri& uri);
std::vector<std::string> connection_listed_headers(const http::HeaderMap& headers);

Result<SigningOutput> sign_http_request(const http::RequestHead& head, const SigningParams& params,
                                        PayloadMode payload);
Status apply_signing_instructions(http::RequestHead& head, const SigningOutput& output);
Status sign_and_apply(http::RequestHead& head, const SigningParams& params, PayloadMode payload);

// The re-signing procedure, run on a request before it is forwarded. A body that must be
// hashed whole is spooled (memory up to `spool_memory_limit`, then a temporary file).
boost::asio::awaitable<Status> resign_request(http::Request& request, const SigningParams& params,
                                              size_t spool_memory_limit = 8 * 1024 * 1024);

// Signs a request of this program's own HTTP client (edge-function credential requests).
Result<http::Request> sign_outgoing_request(const SigningParams& params, http::Request request);

}  // namespace kestro::aws
