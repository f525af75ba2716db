#pragma once
// Looking into message bodies: the introspection limit (16 MiB), the content codings the proxy
// decodes (gzip, x-gzip and raw DEFLATE), reading a body as JSON and putting a body back.
//
// Decoding is bounded: output beyond the introspection limit stops the inflater and is an error,
// so a small compressed body can never make the proxy hold more than the limit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/body.hpp"
#include "http/headers.hpp"
#include "json/value.hpp"

namespace kestro::types {
class BodyFilter;
}

namespace kestro::proxy {

inline constexpr uint64_t kBodyIntrospectionLimit = 16 * 1024 * 1024;

class BodyCodec {
 public:
  virtual ~BodyCodec() = default;
  // At most `limit` decoded bytes; more is an error.
  virtual Result<std::string> decode(std::string_view input,
                                     uint64_t limit = kBodyIntrospectionLimit) const = 0;
  virtual Result<std::string> encode(std::string_view input) const = 0;
};

// RFC 1952 (one member written; the header CRC is checked when present).
class GzipCodec final : public BodyCodec {
 public:
  Result<std::string> decode(std::string_view input, uint64_t limit) const override;
  Result<std::string> encode(std::string_view input) const override;
};

// RFC 1951 raw DEFLATE, no zlib wrapper.
class DeflateCodec final : public BodyCodec {
 public:
  Result<std::string> decode(std::string_view input, uint64_t limit) const override;
  Result<std::string> encode(std::string_view input) const override;
};

// Nothing for a message without Content-Encoding; the codec of "gzip", "x-gzip" or "deflate"
// (exact bytes); otherwise "unsupported content encoding: {}".
Result<std::unique_ptr<BodyCodec>> decoder_for_content_encoding(const http::HeaderMap& headers);

// Whether the body may be buffered, from its size hint alone.
Status check_body_introspection_size(const http::Body& body);

// Replaces `bytes` by their decoding; unchanged on failure.
Status decode_body(const BodyCodec* codec, std::string& bytes);

// Reads the body in `slot` whole, decodes and parses it. On a size failure the body is
// untouched; on a decoding or JSON failure `slot` holds the bytes as read; on a
// read failure (code `BodyRead`) the body is lost and `slot` is empty. On success `slot` is
// drained: the caller puts a body back.
boost::asio::awaitable<Result<json::JsonValue>> read_body_as_json(http::BodyPtr& slot,
                                                                  const BodyCodec* codec);

// Applies a body filter to a parsed JSON body.
Status apply_json_body_filter(const types::BodyFilter& filter, json::JsonValue& body);

// Encodes `bytes` with the codec (when there is one) and stores them in `slot` as a complete body.
Status put_body_back(http::BodyPtr& slot, const BodyCodec* codec, std::string bytes);

}  // namespace kestro::proxy
