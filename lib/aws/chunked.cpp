#include "aws/chunked.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/logging.hpp"
#include "base/unicode.hpp"

namespace kestro::aws {

namespace {

constexpr log::Target kSigningLog{"kestro_types::signing"};

constexpr size_t kInitialBuffer = 131072;
constexpr std::string_view kTrailerSignature = "x-amz-trailer-signature";

// Unsigned 64-bit parsing: an optional "+", then at least one digit, without overflow. Returns
// the error text on failure.
std::optional<std::string> parse_u64(std::string_view text, unsigned base, uint64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  if (text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return "invalid digit found in string";
  uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return "invalid digit found in string";
    }
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) {
      return "number too large to fit in target type";
    }
  }
  out = v;
  return std::nullopt;
}

std::optional<size_t> first_invalid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unicode::Decoded d = unicode::decode_utf8(text, i);
    if (!d.valid) return i;
    i += d.length;
  }
  return std::nullopt;
}

std::unexpected<Error> chunk_error(std::string message) {
  return fail(SigningError::InvalidRequest, std::move(message));
}

}  // namespace

Result<uint64_t> decoded_content_length(const http::HeaderMap& headers) {
  constexpr std::string_view kName = "x-amz-decoded-content-length";
  auto value = headers.first(kName);
  uint64_t n = 0;
  if (!value || !http::is_visible_ascii(*value) || parse_u64(*value, 10, n)) {
    return fail(SigningError::InvalidRequest, fmt::format("Missing or malformed {} header for AWS S3 streaming upload.", kName));
  }
  return n;
}

Result<std::string> parse_amz_trailer(const http::HeaderMap& headers) {
  auto value = headers.first("x-amz-trailer");
  if (!value) return chunk_error("Missing x-amz-trailer header for AWS S3 streaming upload with trailers");
  if (!http::is_visible_ascii(*value)) return chunk_error("Malformed x-amz-trailer header value");
  return std::string(*value);
}

ChunkSigningScope build_s3_chunk_signing_scope(AwsSignatureVersion version, SigningTime time,
                                               std::string_view region) {
  ChunkSigningScope s;
  s.algorithm = algorithm_text(version);
  s.date_time = amz_date_time(time);
  s.scope = credential_scope(version, s.date_time.substr(0, 8), region, "s3");
  return s;
}

ChunkSigner::ChunkSigner(ChunkSigningScope scope, Key key)
    : scope_(std::move(scope)), key_(std::move(key)) {
  string_to_sign_.reserve(300);
}

std::string_view ChunkSigner::hash_hex(std::string_view data) {
  write_hex(sha256(data), hex_);
  return {hex_, sizeof hex_};
}

void ChunkSigner::begin_string_to_sign(std::string_view kind, std::string_view previous) {
  string_to_sign_.clear();
  string_to_sign_ += scope_.algorithm;
  string_to_sign_ += kind;
  string_to_sign_ += '\n';
  string_to_sign_ += scope_.date_time;
  string_to_sign_ += '\n';
  string_to_sign_ += scope_.scope;
  string_to_sign_ += '\n';
  string_to_sign_ += previous;
  string_to_sign_ += '\n';
}

Result<std::string> ChunkSigner::sign_chunk(std::string_view previous, std::string_view hash) {
  begin_string_to_sign("-PAYLOAD", previous);
  string_to_sign_ += kEmptyPayloadSha256;
  string_to_sign_ += '\n';
  string_to_sign_ += hash;
  return sign();
}

Result<std::string> ChunkSigner::sign_trailer(std::string_view previous, std::string_view hash) {
  begin_string_to_sign("-TRAILER", previous);
  string_to_sign_ += hash;
  return sign();
}

Result<std::string> ChunkSigner::sign() {
  if (const auto* key = std::get_if<KeyBytes>(&key_)) {
    return to_hex(hmac_sha256(key->bytes(), string_to_sign_));
  }
  return std::get<1>(key_)->sign_hex(string_to_sign_);
}

ResigningBody::ResigningBody(http::BodyPtr inner, uint64_t decoded_length,
                             std::optional<std::string> trailer_name, ChunkSigner signer,
                             std::string seed_signature, size_t incoming_signature_length)
    : inner_(std::move(inner)),
      signer_(std::move(signer)),
      previous_(std::move(seed_signature)),
      trailer_name_(std::move(trailer_name)),
      remaining_(decoded_length),
      incoming_length_(incoming_signature_length) {
  buffer_.reserve(kInitialBuffer);
}

Result<std::optional<SignedChunk>> ResigningBody::parse_next_chunk() {
  std::string_view b = std::string_view(buffer_).substr(head_);
  size_t semi = b.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view size_text = b.substr(0, semi);
  if (auto bad = first_invalid_utf8(size_text)) {
    std::string bytes = "[";
    for (size_t i = 0; i < size_text.size(); ++i) {
      if (i) bytes += ", ";
      bytes += std::to_string(static_cast<unsigned char>(size_text[i]));
    }
    bytes += ']';
    return chunk_error(
        fmt::format("Unable to parse signature chunk size (bytes: {}) from UTF-8: "
                    "invalid utf-8 sequence from index {}",
                    bytes, *bad));
  }
  uint64_t size = 0;
  if (auto why = parse_u64(size_text, 16, size)) {
    return chunk_error(
        fmt::format("Unable to parse signature chunk size (hex: {}): {}", size_text, *why));
  }
  size_t eq = b.find('=', semi);
  if (eq == std::string_view::npos) return std::nullopt;
  size_t cr = b.find('\r', eq + 1);
  if (cr == std::string_view::npos) return std::nullopt;
  size_t sig_len = cr - eq - 1;
  if (sig_len != incoming_length_) {
    return chunk_error(fmt::format("Parsed signature length {} doesn't match expected length {}",
                                   sig_len, incoming_length_));
  }
  // Checked before the data has arrived, so that a claimed size never makes the buffer wait for
  // more than the upload can hold.
  if (size > remaining_) {
    return chunk_error(
        fmt::format("Parsed a chunk of size {} but only have {} remaining expected payload bytes",
                    size, remaining_));
  }
  size_t header_end = cr + 2;
  uint64_t end = size == 0 ? header_end : header_end + size + 2;
  if (b.size() < end) return std::nullopt;
  if (size == 0) {
    if (remaining_ != 0) {
      return chunk_error(fmt::format(
          "Parsed a zero-sized chunk but still have {} remaining expected payload bytes",
          remaining_));
    }
    final_seen_ = true;
  }
  remaining_ -= size;
  return SignedChunk{eq + 1, cr, header_end, static_cast<size_t>(header_end + size),
                     static_cast<size_t>(end)};
}

void ResigningBody::put_signature(size_t at, size_t old_length, std::string_view signature) {
  size_t length = signer_.signature_length();
  if (length == old_length) {
    std::copy(signature.begin(), signature.end(), buffer_.begin() + static_cast<ptrdiff_t>(at));
    std::fill_n(buffer_.begin() + static_cast<ptrdiff_t>(at + signature.size()),
                length - signature.size(), '*');
    return;
  }
  std::string padded(signature);
  padded.resize(length, '*');
  buffer_.replace(at, old_length, padded);
}

Result<bool> ResigningBody::resign_next() {
  if (final_seen_) {
    if (trailer_done_ || !trailer_name_) return false;
    return resign_trailer();
  }
  auto parsed = parse_next_chunk();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!*parsed) return false;
  const SignedChunk& c = **parsed;
  std::string_view data =
      std::string_view(buffer_).substr(head_ + c.data_start, c.data_end - c.data_start);
  auto signature = signer_.sign_chunk(previous_, signer_.hash_hex(data));
  if (!signature) return std::unexpected(std::move(signature.error()));
  put_signature(head_ + c.signature_start, c.signature_end - c.signature_start, *signature);
  head_ += c.total + signer_.signature_length() - (c.signature_end - c.signature_start);
  previous_ = std::move(*signature);
  return true;
}

Result<bool> ResigningBody::resign_trailer() {
  const std::string& name = *trailer_name_;
  std::string_view b = std::string_view(buffer_).substr(head_);
  std::optional<std::string_view> checksum_line;
  std::optional<size_t> value_at;
  size_t value_length = 0, pos = 0;
  for (;;) {
    size_t cr = b.find('\r', pos);
    if (cr == std::string_view::npos || cr + 1 == b.size()) return false;
    std::string_view line = b.substr(pos, cr - pos);
    pos = cr + 2;
    // The trailer ends with an empty line; until it has arrived the trailer is incomplete.
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view line_name = line.substr(0, colon);
    if (http::equals_ignore_ascii_case(line_name, name)) {
      if (checksum_line) {
        return chunk_error(
            fmt::format("Duplicate trailer checksum header '{}' found during parsing", name));
      }
      checksum_line = line;
    } else if (http::equals_ignore_ascii_case(line_name, kTrailerSignature)) {
      if (value_at) {
        return chunk_error(fmt::format("Duplicate signature trailer '{}' found during parsing",
                                       kTrailerSignature));
      }
      size_t start = colon == std::string_view::npos ? line.size() : colon + 1;
      value_length = line.size() - start;
      if (value_length != incoming_length_) {
        return chunk_error(
            fmt::format("Parsed trailer signature length {} doesn't match expected length {}",
                        value_length, incoming_length_));
      }
      value_at = (line.data() - b.data()) + start;
    }
    if (pos >= b.size()) return false;
  }
  if (!checksum_line) {
    return chunk_error(fmt::format("Didn't find trailer checksum header '{}'", name));
  }
  if (!value_at) {
    return chunk_error(fmt::format("Didn't find signature trailer '{}'", kTrailerSignature));
  }
  std::string hashed(*checksum_line);
  hashed += '\n';
  auto signature = signer_.sign_trailer(previous_, signer_.hash_hex(hashed));
  if (!signature) return std::unexpected(std::move(signature.error()));
  put_signature(head_ + *value_at, value_length, *signature);
  head_ += pos + signer_.signature_length() - value_length;
  trailer_done_ = true;
  return true;
}

std::string ResigningBody::take_ready() {
  std::string out;
  if (head_ == buffer_.size()) {
    out.swap(buffer_);
    buffer_.reserve(kInitialBuffer);
  } else {
    std::string rest;
    rest.reserve(std::max(kInitialBuffer, buffer_.size() - head_));
    rest.assign(buffer_, head_);
    buffer_.resize(head_);
    out.swap(buffer_);
    buffer_.swap(rest);
  }
  head_ = 0;
  return out;
}

boost::asio::awaitable<Result<http::BodyFrame>> ResigningBody::next_frame() {
  using Frame = Result<http::BodyFrame>;
  if (finished_) co_return Frame(std::in_place, std::in_place_type<http::EndOfStream>);
  for (;;) {
    Frame frame = co_await inner_->next_frame();
    if (!frame || std::holds_alternative<http::TrailersFrame>(*frame)) co_return frame;
    if (std::holds_alternative<http::EndOfStream>(*frame)) {
      finished_ = true;
      if (buffer_.empty()) co_return frame;
      for (;;) {
        auto r = resign_next();
        if (!r) {
          kSigningLog.error("Error signing chunk: {}", r.error().message());
          break;
        }
        if (!*r) break;
      }
      if (head_ < buffer_.size()) {
        kSigningLog.warn(
            "There's (unexpected) remaining data in the buffer ({} bytes), sending as-is",
            buffer_.size() - head_);
        head_ = buffer_.size();
      }
      co_return Frame(std::in_place, std::in_place_type<http::DataFrame>, take_ready());
    }
    std::string& bytes = std::get<http::DataFrame>(*frame).bytes;
    if (buffer_.empty()) {
      buffer_.swap(bytes);  // no copy when nothing is waiting
    } else {
      buffer_ += bytes;
    }
    peak_ = std::max(peak_, buffer_.size());
    for (;;) {
      auto r = resign_next();
      if (!r) {
        kSigningLog.error("Error signing chunk: {}", r.error().message());
        co_return std::unexpected(std::move(r.error()));
      }
      if (!*r) break;
    }
    if (head_ > 0)
      co_return Frame(std::in_place, std::in_place_type<http::DataFrame>, take_ready());
  }
}

}  // namespace kestro::aws
