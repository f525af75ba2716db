#include "aws/resign.hpp"

#include <fmt/format.h>

#include "aws/chunked.hpp"
#include "base/ascii.hpp"
#include "base/debug_text.hpp"
#include "base/logging.hpp"
#include "http/spool.hpp"

namespace kestro::aws {

namespace {

constexpr log::Target kSigningLog{"kestro_types::signing"};

struct KindName {
  ContentSha256Kind kind;
  std::string_view header, name;
};

constexpr KindName kKinds[] = {
    {ContentSha256Kind::UnsignedPayload, "UNSIGNED-PAYLOAD", "UnsignedPayload"},
    {ContentSha256Kind::StreamingUnsignedPayloadTrailer, "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
     "StreamingUnsignedPayloadTrailer"},
    {ContentSha256Kind::StreamingAws4HmacSha256Payload, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
     "StreamingAws4HmacSha256Payload"},
    {ContentSha256Kind::StreamingAws4HmacSha256PayloadTrailer,
     "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", "StreamingAws4HmacSha256PayloadTrailer"},
    {ContentSha256Kind::StreamingAws4EcdsaP256Sha256Payload,
     "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", "StreamingAws4EcdsaP256Sha256Payload"},
    {ContentSha256Kind::StreamingAws4EcdsaP256Sha256PayloadTrailer,
     "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER",
     "StreamingAws4EcdsaP256Sha256PayloadTrailer"},
};

std::string quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

// Quoted like an HTTP header value's debug form: bytes outside visible ASCII as \xNN.
std::string quoted_bytes(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "\\\"";
    } else if (ascii::is_visible_or_blank(ch)) {
      out += ch;
    } else {
      out += fmt::format("\\x{:x}", c);
    }
  }
  return out + '"';
}

std::string optional_text(const std::optional<std::string_view>& v) {
  return v ? "Some(" + quoted(*v) + ")" : "None";
}

// The failure keeps the kind of its cause: the client's fault or ours (see SigningError).
std::unexpected<Error> wrap(std::string_view what, const Error& inner) {
  return std::unexpected(Error::with_context(std::string(what), inner));
}

// The streaming kind of the same shape (trailer or not) for the version actually signed with.
ContentSha256Kind streaming_kind_for(AwsSignatureVersion v, bool trailer) {
  if (v == AwsSignatureVersion::V4) {
    return trailer ? ContentSha256Kind::StreamingAws4HmacSha256PayloadTrailer
                   : ContentSha256Kind::StreamingAws4HmacSha256Payload;
  }
  return trailer ? ContentSha256Kind::StreamingAws4EcdsaP256Sha256PayloadTrailer
                 : ContentSha256Kind::StreamingAws4EcdsaP256Sha256Payload;
}

boost::asio::awaitable<Status> resign_streaming(http::Request& request, const SigningParams& params,
                                                const ContentSha256& kind) {
  auto length = decoded_content_length(request.head.headers);
  if (!length) co_return wrap("Couldn't get payload length", length.error());
  kSigningLog.info("Signing AWS S3 streaming upload of {} bytes for {} upload.", *length,
                   kind.variant_name());
  std::optional<std::string> trailer;
  if (kind.has_trailer()) {
    auto name = parse_amz_trailer(request.head.headers);
    if (!name) co_return wrap("Couldn't get checksum header", name.error());
    trailer = std::move(*name);
  }
  ChunkSigningScope scope =
      build_s3_chunk_signing_scope(params.version, params.time, params.region);
  if (!params.identity) {
    co_return fail(
        SigningError::MissingCredentials,
        "Failed to get AWS credentials from Identity: Signing identity does not contain AWS "
        "credentials");
  }
  const AwsCredentials& creds = *params.identity;
  ChunkSigner::Key key;
  if (params.version == AwsSignatureVersion::V4) {
    key = v4_signing_key(creds.secret_access_key, scope.date_time.substr(0, 8), params.region,
                         params.service);
  } else {
    auto ecdsa = EcdsaKey::cached(creds.access_key_id, creds.secret_access_key);
    if (!ecdsa) co_return wrap("Failed to sign AWS S3 streaming upload headers", ecdsa.error());
    key = std::move(*ecdsa);
  }
  ChunkSigner signer(std::move(scope), std::move(key));

  // The header names the algorithm that the chunks will really carry.
  ContentSha256 outgoing{streaming_kind_for(params.version, kind.has_trailer()), {}};
  std::string kind_text = outgoing.to_header_value();
  if (auto ok = request.head.headers.set("x-amz-content-sha256", kind_text); !ok) {
    co_return pass_error(ok);
  }
  bool ecdsa_in = kind.kind == ContentSha256Kind::StreamingAws4EcdsaP256Sha256Payload ||
                  kind.kind == ContentSha256Kind::StreamingAws4EcdsaP256Sha256PayloadTrailer;
  size_t incoming = ecdsa_in ? kEcdsaChunkSignatureLength : kHmacChunkSignatureLength;
  if (incoming != signer.signature_length()) {
    // The body changes length by a count that is only known as it streams.
    request.head.headers.remove("content-length");
    if (auto ok = request.head.headers.set("transfer-encoding", "chunked"); !ok) {
      co_return pass_error(ok);
    }
  }
  auto output = sign_http_request(request.head, params, PayloadMode::precomputed(kind_text));
  if (!output) co_return wrap("Failed to sign AWS S3 streaming upload headers", output.error());
  if (auto ok = apply_signing_instructions(request.head, *output); !ok) {
    co_return wrap("Failed to sign AWS S3 streaming upload headers", ok.error());
  }
  request.body =
      std::make_unique<ResigningBody>(std::move(request.body), *length, std::move(trailer),
                                      std::move(signer), std::move(output->signature), incoming);
  co_return Status{};
}

}  // namespace

std::string_view ContentSha256::variant_name() const {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return kind == ContentSha256Kind::Sha256Signature ? "Sha256Signature" : "Malformed";
}

std::string ContentSha256::to_header_value() const {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return std::string(k.header);
  }
  return text;
}

std::string ContentSha256::debug_text() const {
  if (kind == ContentSha256Kind::Sha256Signature) return "Sha256Signature(" + quoted(text) + ")";
  if (kind == ContentSha256Kind::Malformed) return "Malformed(" + quoted_bytes(text) + ")";
  return std::string(variant_name());
}

bool ContentSha256::is_signed_streaming() const {
  return kind >= ContentSha256Kind::StreamingAws4HmacSha256Payload &&
         kind <= ContentSha256Kind::StreamingAws4EcdsaP256Sha256PayloadTrailer;
}

bool ContentSha256::has_trailer() const {
  return kind == ContentSha256Kind::StreamingAws4HmacSha256PayloadTrailer ||
         kind == ContentSha256Kind::StreamingAws4EcdsaP256Sha256PayloadTrailer;
}

ContentSha256 classify_content_sha256(std::string value) {
  for (const auto& k : kKinds) {
    if (value == k.header) return {k.kind, {}};
  }
  bool visible = ascii::is_visible_or_blank(value);
  return {visible ? ContentSha256Kind::Sha256Signature : ContentSha256Kind::Malformed,
          std::move(value)};
}

Result<SigningParams> build_signing_params(AwsSignatureVersion version, std::string service,
                                           std::string region, AwsCredentials identity,
                                           SigningTime time) {
  SigningParams p;
  p.version = version;
  p.settings.payload_checksum_header = true;
  for (std::string_view name :
       {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
        "transfer-encoding", "upgrade", "user-agent", "x-amzn-trace-id"}) {
    p.settings.excluded_headers.emplace_back(name);
  }
  if (service == "s3") {
    kSigningLog.debug(
        "Using S3-specific signing settings: disabling URI path normalization and using single "
        "percent encoding");
    p.settings.double_uri_encode = false;
    p.settings.normalize_uri_path = false;
  }
  p.service = std::move(service);
  p.region = std::move(region);
  p.identity = std::move(identity);
  p.time = time;
  return p;
}

void log_signing_target(const SigningParams& params) {
  std::optional<std::string_view> region, region_set;
  (params.version == AwsSignatureVersion::V4 ? region : region_set) = params.region;
  kSigningLog.info("Signing AWS request for service: '{}', region: {}, region_set: {}",
                   params.service, optional_text(region), optional_text(region_set));
}

void remove_existing_signature_headers(http::HeaderMap& headers) {
  headers.remove("x-amz-date");
  headers.remove("x-amz-security-token");
  headers.remove("authorization");
}

Status remove_signing_query_params(http::RequestUri& uri) {
  static constexpr std::string_view kSigningParams[] = {
      "X-Amz-Algorithm", "X-Amz-Credential",    "X-Amz-Region-Set", "X-Amz-Date",
      "X-Amz-Expires",   "X-Amz-SignedHeaders", "X-Amz-Signature",  "X-Amz-Security-Token"};
  if (uri.path_and_query().empty()) return {};
  auto query = uri.query();
  if (!query) return {};
  std::string kept;
  bool dropped = false, any_kept = false;
  size_t pos = 0;
  while (pos <= query->size()) {
    size_t end = std::min(query->find('&', pos), query->size());
    std::string_view segment = query->substr(pos, end - pos);
    pos = end + 1;
    std::string_view key = segment.substr(0, segment.find('='));
    if (std::find(std::begin(kSigningParams), std::end(kSigningParams), key) !=
        std::end(kSigningParams)) {
      dropped = true;
      continue;
    }
    if (any_kept) kept += '&';
    kept += segment;
    any_kept = true;
  }
  if (dropped) kSigningLog.warn("Removed existing AWS signing query parameters from request URI");
  std::string path_and_query(uri.path().empty() ? std::string_view("/") : uri.path());
  if (any_kept) {
    path_and_query += '?';
    path_and_query += kept;
  }
  auto rebuilt = http::RequestUri::from_parts(uri.scheme(), uri.authority(), path_and_query);
  if (!rebuilt) return pass_error(rebuilt);
  uri = std::move(*rebuilt);
  return {};
}

std::vector<std::string> connection_listed_headers(const http::HeaderMap& headers) {
  std::vector<std::string> names;
  for (std::string_view value : headers.all("connection")) {
    if (!ascii::is_visible_or_blank(value)) continue;
    size_t pos = 0;
    while (pos <= value.size()) {
      size_t end = std::min(value.find(',', pos), value.size());
      std::string_view piece = ascii::trim_ows(value.substr(pos, end - pos));
      pos = end + 1;
      if (!http::is_token(piece)) continue;
      names.push_back(ascii::to_lower_copy(piece));
    }
  }
  return names;
}

Result<SigningOutput> sign_http_request(const http::RequestHead& head, const SigningParams& params,
                                        PayloadMode payload) {
  std::vector<std::string> listed = connection_listed_headers(head.headers);
  std::string uri = head.uri.to_string();
  SignableRequest request{head.method, uri, {}};
  request.headers.reserve(head.headers.size());
  for (const auto& e : head.headers.entries()) {
    if (std::find(listed.begin(), listed.end(), e.name) != listed.end()) continue;
    if (!ascii::is_visible_or_blank(e.value)) continue;
    request.headers.emplace_back(e.name, e.value);
  }
  return sign_request(request, params, payload);
}

Status apply_signing_instructions(http::RequestHead& head, const SigningOutput& output) {
  for (const auto& h : output.headers) {
    if (auto ok = head.headers.set(h.name, h.value, h.sensitive); !ok) return ok;
  }
  if (output.query.empty()) return {};
  std::string pq(head.uri.path_and_query());
  bool has_query = head.uri.query().has_value();
  for (const auto& [name, value] : output.query) {
    pq += has_query ? '&' : '?';
    has_query = true;
    pq += name;
    pq += '=';
    pq += value;
  }
  auto uri = http::RequestUri::from_parts(head.uri.scheme(), head.uri.authority(), pq);
  if (!uri) return pass_error(uri);
  head.uri = std::move(*uri);
  return {};
}

Status sign_and_apply(http::RequestHead& head, const SigningParams& params, PayloadMode payload) {
  auto output = sign_http_request(head, params, payload);
  if (!output) return pass_error(output);
  return apply_signing_instructions(head, *output);
}

boost::asio::awaitable<Status> resign_request(http::Request& request, const SigningParams& params,
                                              size_t spool_memory_limit) {
  log_signing_target(params);
  http::HeaderMap& headers = request.head.headers;
  std::optional<ContentSha256> kind;
  if (auto first = headers.first("x-amz-content-sha256")) {
    kind = classify_content_sha256(std::string(*first));
  }
  headers.remove("x-amz-content-sha256");
  remove_existing_signature_headers(headers);
  if (auto ok = remove_signing_query_params(request.head.uri); !ok) {
    co_return wrap("Failed to remove existing AWS signing query parameters", ok.error());
  }
  kSigningLog.info("x-amz-content-sha256: {}",
                   kind ? "Some(" + kind->debug_text() + ")" : std::string("None"));

  if (kind && kind->kind == ContentSha256Kind::UnsignedPayload) {
    if (auto ok = sign_and_apply(request.head, params, PayloadMode::unsigned_payload()); !ok) {
      co_return wrap("Failed to sign with UNSIGNED-PAYLOAD method", ok.error());
    }
    co_return Status{};
  }
  if (kind && kind->kind == ContentSha256Kind::StreamingUnsignedPayloadTrailer) {
    if (auto ok = sign_and_apply(request.head, params, PayloadMode::streaming_unsigned_trailer());
        !ok) {
      co_return wrap("Failed to sign with STREAMING-UNSIGNED-PAYLOAD-TRAILER method", ok.error());
    }
    co_return Status{};
  }
  if (kind && kind->kind == ContentSha256Kind::Malformed) {
    co_return fail(SigningError::InvalidRequest,
                   "Malformed x-amz-content-sha256 header value encountered during signing: " +
                       quoted_bytes(kind->text));
  }
  if (kind && kind->is_signed_streaming())
    co_return co_await resign_streaming(request, params, *kind);

  // Header absent or a literal hash: the payload is hashed whole while it is spooled.
  Sha256 hasher;
  auto spooled = co_await http::spool_body(
      *request.body, [&](std::string_view bytes) { hasher.update(bytes); }, spool_memory_limit);
  if (!spooled) co_return wrap("Failed to collect request body", spooled.error());
  request.body = std::move(*spooled);
  std::string hash = to_hex(hasher.finish());
  if (auto ok = sign_and_apply(request.head, params, PayloadMode::precomputed(hash)); !ok) {
    co_return wrap("Failed to sign full SHA256 payload", ok.error());
  }
  co_return Status{};
}

Result<http::Request> sign_outgoing_request(const SigningParams& params, http::Request request) {
  log_signing_target(params);
  remove_existing_signature_headers(request.head.headers);
  const std::string* content = request.body->in_memory();
  PayloadMode payload =
      PayloadMode::bytes(content ? std::string_view(*content) : std::string_view());
  if (auto ok = sign_and_apply(request.head, params, payload); !ok) {
    return pass_error(ok);
  }
  return request;
}

}  // namespace kestro::aws
