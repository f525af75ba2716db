#include "aws/chunked.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/logging.hpp"
#include "base/unicode.hpp"

namespace kestro::aws {

namespace {

constexpr log::Target kSigningLog{"kestro_types::signing"};

constexpr size_t kInitialBuffer = 131072;
constexpr size_t kReplayFrame = 256 * 1024;

// A spooled chunk's data goes to its file in pieces of this size (a quarter MiB, or the threshold
// when that is smaller), each one write on the blocking pool.
constexpr size_t spool_write_size(size_t threshold) {
  return std::min(kReplayFrame, std::max<size_t>(threshold, 1));
}
constexpr std::string_view kTrailerSignature = "x-amz-trailer-signature";

// Unsigned 64-bit parsing: an optional "+", then at least one digit, without overflow. Returns
// the error text on failure.
std::optional<std::string> parse_u64(std::string_view text, unsigned base, uint64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  if (text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return "invalid digit found in string";
  uint64_t v = 0;
  for (char c : text) {
    const int digit = ascii::hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return "invalid digit found in string";
    const auto d = static_cast<unsigned>(digit);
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
  if (!value || !ascii::is_visible_or_blank(*value) || parse_u64(*value, 10, n)) {
    return fail(SigningError::InvalidRequest,
                fmt::format("Missing or malformed {} header for AWS S3 streaming upload.", kName));
  }
  return n;
}

Result<std::string> parse_amz_trailer(const http::HeaderMap& headers) {
  auto value = headers.first("x-amz-trailer");
  if (!value)
    return chunk_error("Missing x-amz-trailer header for AWS S3 streaming upload with trailers");
  if (!ascii::is_visible_or_blank(*value))
    return chunk_error("Malformed x-amz-trailer header value");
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
                             std::string seed_signature, size_t incoming_signature_length,
                             size_t spool_threshold)
    : inner_(std::move(inner)),
      signer_(std::move(signer)),
      previous_(std::move(seed_signature)),
      trailer_name_(std::move(trailer_name)),
      remaining_(decoded_length),
      incoming_length_(incoming_signature_length),
      spool_threshold_(spool_threshold) {
  buffer_.reserve(kInitialBuffer);
}

Result<std::optional<ResigningBody::ChunkHeader>> ResigningBody::parse_header() {
  if (header_) return header_;
  std::string_view b = std::string_view(buffer_).substr(head_);
  // Nothing past the longest header is ever searched, so the scan is bounded by the cap.
  const size_t end = std::min(b.size(), kMaxChunkHeaderLength);
  auto too_long = [&]() -> Result<std::optional<ChunkHeader>> {
    if (b.size() < kMaxChunkHeaderLength) return std::nullopt;
    return chunk_error(fmt::format("Chunk header longer than {} bytes", kMaxChunkHeaderLength));
  };
  if (!semi_) {
    size_t semi = b.substr(0, end).find(';', scan_);
    if (semi == std::string_view::npos) {
      scan_ = end;
      return too_long();
    }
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
    semi_ = semi;
    scan_ = semi + 1;
  }
  if (!eq_) {
    size_t eq = b.substr(0, end).find_first_of("=\r", scan_);
    if (eq == std::string_view::npos) {
      scan_ = end;
      return too_long();
    }
    // The signature is in the header line: a "=" after its CR belongs to other bytes.
    if (b[eq] == '\r') return chunk_error("Chunk header without a signature");
    eq_ = eq;
    scan_ = eq + 1;
  }
  size_t cr = b.substr(0, end).find('\r', scan_);
  // The header ends with CR LF: the byte after CR must be held too.
  if (cr == std::string_view::npos || cr + 2 > end) {
    scan_ = cr == std::string_view::npos ? end : cr;
    if (cr != std::string_view::npos && cr + 2 > kMaxChunkHeaderLength) {
      return chunk_error(fmt::format("Chunk header longer than {} bytes", kMaxChunkHeaderLength));
    }
    return too_long();
  }
  size_t sig_len = cr - *eq_ - 1;
  if (sig_len != incoming_length_) {
    return chunk_error(fmt::format("Parsed signature length {} doesn't match expected length {}",
                                   sig_len, incoming_length_));
  }
  uint64_t size = 0;
  (void)parse_u64(b.substr(0, *semi_), 16, size);
  // Checked before the data has arrived, so that a claimed size never makes the body wait for
  // more than the upload can hold.
  if (size > remaining_) {
    return chunk_error(
        fmt::format("Parsed a chunk of size {} but only have {} remaining expected payload bytes",
                    size, remaining_));
  }
  if (size == 0 && remaining_ != 0) {
    return chunk_error(
        fmt::format("Parsed a zero-sized chunk but still have {} remaining expected payload bytes",
                    remaining_));
  }
  header_ = ChunkHeader{size, *eq_ + 1, cr, cr + 2};
  return header_;
}

void ResigningBody::put_signature(std::string& text, size_t at, size_t old_length,
                                  std::string_view signature) {
  size_t length = signer_.signature_length();
  if (length == old_length) {
    std::copy(signature.begin(), signature.end(), text.begin() + static_cast<ptrdiff_t>(at));
    std::fill_n(text.begin() + static_cast<ptrdiff_t>(at + signature.size()),
                length - signature.size(), '*');
    return;
  }
  std::string padded(signature);
  padded.resize(length, '*');
  text.replace(at, old_length, padded);
}

Result<bool> ResigningBody::resign_next() {
  if (spool_) return continue_spool();
  if (!final_seen_) return resign_chunk();
  if (trailer_name_ && !trailer_done_) return resign_trailer();
  pass_excess(false);
  return false;
}

Result<bool> ResigningBody::resign_chunk() {
  auto parsed = parse_header();
  if (!parsed) return pass_error(parsed);
  if (!*parsed) return false;
  const ChunkHeader h = **parsed;
  const size_t old_length = h.signature_end - h.signature_start;
  if (h.size > spool_threshold_) {
    auto file = http::SpoolFile::create();
    if (!file) return pass_error(file);
    spool_.emplace(SpooledChunk{buffer_.substr(head_, h.data_start), h.signature_start, old_length,
                                h.size, std::move(*file)});
    buffer_.erase(head_, h.data_start);
  } else {
    // At most the spool threshold, so the sum cannot wrap.
    const size_t data_end = h.data_start + static_cast<size_t>(h.size);
    const size_t total = h.size == 0 ? h.data_start : data_end + 2;
    if (buffer_.size() - head_ < total) return false;
    std::string_view data = std::string_view(buffer_).substr(head_ + h.data_start, h.size);
    auto signature = signer_.sign_chunk(previous_, signer_.hash_hex(data));
    if (!signature) return pass_error(signature);
    put_signature(buffer_, head_ + h.signature_start, old_length, *signature);
    head_ += total + signer_.signature_length() - old_length;
    previous_ = std::move(*signature);
    if (h.size == 0) final_seen_ = true;
  }
  remaining_ -= h.size;
  header_.reset();
  semi_.reset();
  eq_.reset();
  scan_ = 0;
  return true;
}

Result<bool> ResigningBody::continue_spool() {
  SpooledChunk& c = *spool_;
  std::string_view b = std::string_view(buffer_).substr(head_);
  if (c.left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(c.left, b.size()));
    if (n == 0) return false;
    spool_hash_.update(b.substr(0, n));
    spool_pending_.append(b.substr(0, n));
    buffer_.erase(head_, n);
    c.left -= n;
    // A write's worth waits: `resign_held` writes it before going on.
    return spool_pending_.size() < spool_write_size(spool_threshold_);
  }
  // The file must hold all of the data before the chunk is queued for replay.
  if (!spool_pending_.empty()) return false;
  // The data is followed by CR LF, which goes out as received.
  if (b.size() < 2) return false;
  char hex[64];
  write_hex(spool_hash_.finish(), hex);
  auto signature = signer_.sign_chunk(previous_, std::string_view(hex, sizeof hex));
  if (!signature) return pass_error(signature);
  put_signature(c.header, c.signature_start, c.signature_length, *signature);
  previous_ = std::move(*signature);
  queue_ready();
  out_.emplace_back(std::move(c.header));
  out_.emplace_back(Replay{std::move(c.file), 0});
  spool_.reset();
  head_ = 2;
  return true;
}

Result<bool> ResigningBody::resign_trailer() {
  const std::string& name = *trailer_name_;
  std::string_view b = std::string_view(buffer_).substr(head_);
  for (;;) {
    const size_t pos = trailer_line_;
    size_t cr = b.find('\r', trailer_scan_);
    if (cr == std::string_view::npos || cr + 1 == b.size()) {
      trailer_scan_ = cr == std::string_view::npos ? b.size() : cr;
      if (b.size() - pos > kMaxTrailerLineLength) {
        return chunk_error(fmt::format("Trailer line longer than {} bytes", kMaxTrailerLineLength));
      }
      if (b.size() > kMaxTrailerLength) {
        return chunk_error(fmt::format("Trailer longer than {} bytes", kMaxTrailerLength));
      }
      return false;
    }
    if (cr + 2 - pos > kMaxTrailerLineLength) {
      return chunk_error(fmt::format("Trailer line longer than {} bytes", kMaxTrailerLineLength));
    }
    if (cr + 2 > kMaxTrailerLength) {
      return chunk_error(fmt::format("Trailer longer than {} bytes", kMaxTrailerLength));
    }
    std::string_view line = b.substr(pos, cr - pos);
    trailer_line_ = trailer_scan_ = cr + 2;
    // The trailer ends with an empty line.
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view line_name = line.substr(0, colon);
    if (ascii::iequals(line_name, name)) {
      if (checksum_line_) {
        return chunk_error(
            fmt::format("Duplicate trailer checksum header '{}' found during parsing", name));
      }
      checksum_line_.emplace(pos, line.size());
    } else if (ascii::iequals(line_name, kTrailerSignature)) {
      if (trailer_signature_at_) {
        return chunk_error(fmt::format("Duplicate signature trailer '{}' found during parsing",
                                       kTrailerSignature));
      }
      size_t start = colon == std::string_view::npos ? line.size() : colon + 1;
      size_t value_length = line.size() - start;
      if (value_length != incoming_length_) {
        return chunk_error(
            fmt::format("Parsed trailer signature length {} doesn't match expected length {}",
                        value_length, incoming_length_));
      }
      trailer_signature_at_ = pos + start;
    }
    if (trailer_line_ >= b.size()) return false;
  }
  if (!checksum_line_) {
    return chunk_error(fmt::format("Didn't find trailer checksum header '{}'", name));
  }
  if (!trailer_signature_at_) {
    return chunk_error(fmt::format("Didn't find signature trailer '{}'", kTrailerSignature));
  }
  std::string hashed(b.substr(checksum_line_->first, checksum_line_->second));
  hashed += '\n';
  auto signature = signer_.sign_trailer(previous_, signer_.hash_hex(hashed));
  if (!signature) return pass_error(signature);
  put_signature(buffer_, head_ + *trailer_signature_at_, incoming_length_, *signature);
  head_ += trailer_line_ + signer_.signature_length() - incoming_length_;
  trailer_done_ = true;
  return true;
}

void ResigningBody::pass_excess(bool at_end) {
  // Held until the end, so that they leave in one piece; past a trailer's worth they leave at
  // once.
  size_t held = buffer_.size() - head_;
  if (held == 0 || (!at_end && held <= kMaxTrailerLength)) return;
  excess_ += held;
  head_ = buffer_.size();
}

boost::asio::awaitable<Status> ResigningBody::resign_held() {
  for (;;) {
    for (;;) {
      Result<bool> r = resign_next();
      if (!r) co_return pass_error(r);
      if (!*r) break;
    }
    if (!spool_ || spool_pending_.empty()) co_return Status{};
    // Short of a write's worth, the rest of the chunk's data is awaited first.
    if (spool_->left > 0 && spool_pending_.size() < spool_write_size(spool_threshold_)) {
      co_return Status{};
    }
    Status written = co_await spool_->file.append_async(spool_pending_);
    if (!written) co_return written;
    spool_pending_.clear();
  }
}

boost::asio::awaitable<Status> ResigningBody::finish() {
  Status held = co_await resign_held();
  if (!held) co_return held;
  if (!final_seen_) co_return chunk_error("The body ended before its final chunk");
  if (trailer_name_ && !trailer_done_) {
    co_return chunk_error("The body ended before the end of its trailer");
  }
  pass_excess(true);
  if (excess_ > 0) {
    kSigningLog.warn("There's (unexpected) remaining data in the buffer ({} bytes), sending as-is",
                     excess_);
  }
  queue_ready();
  co_return Status{};
}

void ResigningBody::queue_ready() {
  if (head_ == 0) return;
  if (head_ == buffer_.size()) {
    out_.emplace_back(std::move(buffer_));
    buffer_ = std::string();
    buffer_.reserve(kInitialBuffer);
  } else {
    std::string rest;
    rest.reserve(std::max(kInitialBuffer, buffer_.size() - head_));
    rest.assign(buffer_, head_);
    buffer_.resize(head_);
    out_.emplace_back(std::move(buffer_));
    buffer_ = std::move(rest);
  }
  head_ = 0;
}

Result<http::BodyFrame> ResigningBody::pop_output() {
  Result<http::BodyFrame> frame(std::in_place, std::in_place_type<http::DataFrame>,
                                std::move(std::get<std::string>(out_.front())));
  out_.pop_front();
  return frame;
}

boost::asio::awaitable<Result<http::BodyFrame>> ResigningBody::next_frame() {
  using Frame = Result<http::BodyFrame>;
  auto failed = [](Error e) -> Frame {
    kSigningLog.error("Error signing chunk: {}", e.message());
    return std::unexpected(std::move(e));
  };
  for (;;) {
    if (!out_.empty()) {
      // A spooled chunk is read back on the blocking pool, a piece at a time.
      if (auto* replay = std::get_if<Replay>(&out_.front())) {
        Result<std::string> piece = co_await replay->file.read_async(replay->offset, kReplayFrame);
        if (!piece) co_return pass_error(piece);
        replay->offset += piece->size();
        if (replay->offset >= replay->file.size()) out_.pop_front();
        co_return Frame(std::in_place, std::in_place_type<http::DataFrame>, std::move(*piece));
      }
      co_return pop_output();
    }
    if (finished_) co_return Frame(std::in_place, std::in_place_type<http::EndOfStream>);
    Frame frame = co_await inner_->next_frame();
    if (!frame || std::holds_alternative<http::TrailersFrame>(*frame)) co_return frame;
    if (std::holds_alternative<http::EndOfStream>(*frame)) {
      finished_ = true;
      Status ok = co_await finish();
      if (!ok) co_return failed(std::move(ok.error()));
      continue;
    }
    std::string& bytes = std::get<http::DataFrame>(*frame).bytes;
    if (buffer_.empty()) {
      buffer_.swap(bytes);  // no copy when nothing is waiting
    } else {
      buffer_ += bytes;
    }
    peak_ = std::max(peak_, buffer_.size());
    Status held = co_await resign_held();
    if (!held) co_return failed(std::move(held.error()));
    queue_ready();
  }
}

}  // namespace kestro::aws
