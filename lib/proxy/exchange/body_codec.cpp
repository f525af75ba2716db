#include "proxy/exchange/body_codec.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "json/writer.hpp"
#include "proxy/exchange/error.hpp"
#include "types/inject_filters.hpp"

namespace kestro::proxy {

namespace asio = boost::asio;

namespace {

constexpr int kGzipWindow = 15 + 16;
constexpr int kRawWindow = -15;
constexpr size_t kChunk = 64 * 1024;

Result<std::string> inflate_bounded(std::string_view input, int window_bits, uint64_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) {
    return fail(ProxyError::BodyDecode, "could not start the decoder");
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  std::string out;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    size_t old = out.size();
    // Never more than one chunk past the limit, so a bomb is stopped right there.
    size_t room = static_cast<size_t>(std::min<uint64_t>(kChunk, limit + 1 - old));
    out.resize(old + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(old + (room - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return fail(ProxyError::BodyDecode, "unexpected end of compressed data");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg != nullptr ? zs.msg : "invalid compressed data";
      inflateEnd(&zs);
      return fail(ProxyError::BodyDecode, msg);
    }
    if (out.size() > limit) {
      inflateEnd(&zs);
      return fail(ProxyError::BodyDecode, fmt::format("decoded body exceeds {} bytes", limit));
    }
  }
  inflateEnd(&zs);
  if (out.size() > limit) {
    return fail(ProxyError::BodyDecode, fmt::format("decoded body exceeds {} bytes", limit));
  }
  return out;
}

Result<std::string> deflate_all(std::string_view input, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(ProxyError::BodyDecode, "could not start the encoder");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(input.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail(ProxyError::BodyDecode, "compression failed");
  out.resize(produced);
  return out;
}

}  // namespace

Result<std::string> GzipCodec::decode(std::string_view input, uint64_t limit) const {
  return inflate_bounded(input, kGzipWindow, limit);
}
Result<std::string> GzipCodec::encode(std::string_view input) const {
  return deflate_all(input, kGzipWindow);
}
Result<std::string> DeflateCodec::decode(std::string_view input, uint64_t limit) const {
  return inflate_bounded(input, kRawWindow, limit);
}
Result<std::string> DeflateCodec::encode(std::string_view input) const {
  return deflate_all(input, kRawWindow);
}

Result<std::unique_ptr<BodyCodec>> decoder_for_content_encoding(const http::HeaderMap& headers) {
  auto value = headers.first("content-encoding");
  if (!value) return std::unique_ptr<BodyCodec>();
  if (*value == "gzip" || *value == "x-gzip") return std::make_unique<GzipCodec>();
  if (*value == "deflate") return std::make_unique<DeflateCodec>();
  return fail(ProxyError::BodyEncoding, fmt::format("unsupported content encoding: {}",
                                                    unicode::to_valid_utf8_lossy(*value)));
}

Status check_body_introspection_size(const http::Body& body) {
  auto hint = body.size_hint();
  if (!hint.upper) {
    return fail(ProxyError::BodySize,
                "Request body size unknown. No body introspection/injection attempted by Kestro.");
  }
  if (*hint.upper > kBodyIntrospectionLimit) {
    return fail(ProxyError::BodySize,
                "Request body size exceeded Kestro's introspection size. No body "
                "introspection/injection attempted.");
  }
  return {};
}

Status decode_body(const BodyCodec* codec, std::string& bytes) {
  if (codec == nullptr) return {};
  auto decoded = codec->decode(bytes, kBodyIntrospectionLimit);
  if (!decoded) return pass_error(decoded);
  bytes = std::move(*decoded);
  return {};
}

asio::awaitable<Result<json::JsonValue>> read_body_as_json(http::BodyPtr& slot,
                                                           const BodyCodec* codec) {
  if (auto size = check_body_introspection_size(*slot); !size) {
    co_return pass_error(size);
  }
  auto collected = co_await http::collect_body(*slot);
  if (!collected) {
    slot = http::empty_body();
    co_return fail(ProxyError::BodyRead, fmt::format("Kestro unable to read body: {}.",
                                                     format_error_chain(collected.error())));
  }
  std::string bytes = std::move(collected->data);
  // A body that is no JSON goes on as it came, still in its content coding.
  std::string raw;
  if (codec != nullptr) raw = bytes;
  if (auto decoded = decode_body(codec, bytes); !decoded) {
    slot = http::memory_body(std::move(bytes));
    co_return fail(ProxyError::BodyDecode,
                   fmt::format("Kestro was unable to decode the request body: {}.",
                               format_error_chain(decoded.error())));
  }
  auto value = json::parse_json_value(bytes);
  if (!value) {
    slot = http::memory_body(codec != nullptr ? std::move(raw) : std::move(bytes));
    co_return fail(ProxyError::BodyJson, "Kestro unable to parse JSON in the request body.");
  }
  slot = http::empty_body();
  co_return std::move(*value);
}

Status apply_json_body_filter(const types::BodyFilter& filter, json::JsonValue& body) {
  return filter.apply_to_json_body(body);
}

Status put_body_back(http::BodyPtr& slot, const BodyCodec* codec, std::string bytes) {
  if (codec != nullptr) {
    auto encoded = codec->encode(bytes);
    if (!encoded) {
      return fail(ProxyError::BodyDecode,
                  fmt::format("could not re-encode request body: {}", encoded.error().message()));
    }
    bytes = std::move(*encoded);
  }
  slot = http::memory_body(std::move(bytes));
  return {};
}

}  // namespace kestro::proxy
