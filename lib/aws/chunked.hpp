#pragma once
// Re-signing of streamed (aws-chunked) S3 uploads: every chunk signature and the trailer
// signature of the upload is recomputed with the new key while the body streams upstream.
//
// Each complete chunk is re-signed as soon as it is buffered, so the buffer holds at most about
// one chunk plus one incoming frame; a chunk above 8 MiB goes to an unnamed temporary file
// instead (written and read back on the blocking pool, never on the I/O thread), and header and trailer lines are length-capped, so memory stays bounded whatever the
// body declares. Scanning resumes where it stopped, so the cost is linear in the body. A body
// that ends before its final chunk (or its trailer) is an error. Under Signature Version 4a the chunk scope has no region,
// and chunk and trailer signatures are written padded with '*' to 144 characters but chained
// unpadded. When the new signatures differ in length from the client's, the chunks are
// re-framed around them (the request then goes out with chunked transfer coding).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "http/body.hpp"
#include "http/headers.hpp"
#include "http/spool.hpp"
#include "aws/crypto.hpp"
#include "aws/sigv4.hpp"

namespace kestro::aws {

inline constexpr size_t kHmacChunkSignatureLength = 64;
inline constexpr size_t kEcdsaChunkSignatureLength = 144;

Result<uint64_t> decoded_content_length(const http::HeaderMap& headers);
Result<std::string> parse_amz_trailer(const http::HeaderMap& headers);

struct ChunkSigningScope {
  std::string algorithm;  // "AWS4-HMAC-SHA256" or "AWS4-ECDSA-P256-SHA256"
  std::string date_time;
  std::string scope;
};

// "{date}/{region}/s3/aws4_request" under V4, "{date}/s3/aws4_request" under V4a.
ChunkSigningScope build_s3_chunk_signing_scope(AwsSignatureVersion version, SigningTime time,
                                               std::string_view region);

class ChunkSigner {
 public:
  using Key = std::variant<KeyBytes, std::shared_ptr<const EcdsaKey>>;
  ChunkSigner(ChunkSigningScope scope, Key key);

  bool is_v4a() const noexcept { return key_.index() == 1; }
  // The length of the signatures this signer writes into the body.
  size_t signature_length() const noexcept {
    return is_v4a() ? kEcdsaChunkSignatureLength : kHmacChunkSignatureLength;
  }
  // SHA-256 of `data` as hex, in the signer's hex buffer.
  std::string_view hash_hex(std::string_view data);
  // The signatures, unpadded (the form that the chain carries).
  Result<std::string> sign_chunk(std::string_view previous, std::string_view hash_hex);
  Result<std::string> sign_trailer(std::string_view previous, std::string_view hash_hex);

 private:
  // "<algorithm><kind>\n<date time>\n<scope>\n<previous signature>\n"
  void begin_string_to_sign(std::string_view kind, std::string_view previous);
  Result<std::string> sign();

  ChunkSigningScope scope_;
  Key key_;
  std::string string_to_sign_;
  char hex_[64] = {};
};

// Limits on what is held of a body while it is re-signed.
inline constexpr size_t kMaxChunkHeaderLength = 1024;  // "<hex size>;chunk-signature=<sig>\r\n"
inline constexpr size_t kMaxTrailerLineLength = 4096;  // one trailer line with its CR LF
inline constexpr size_t kMaxTrailerLength = 16384;     // all trailer lines and the empty line
inline constexpr size_t kChunkSpoolThreshold = 8 * 1024 * 1024;

class ResigningBody final : public http::Body {
 public:
  // `incoming_signature_length` is the length of the client's chunk signatures: 64 for the HMAC
  // kinds, 144 for the ECDSA kinds. A chunk of more than `spool_threshold` bytes is hashed into
  // an unnamed temporary file as it arrives and replayed from there once it is re-signed.
  ResigningBody(http::BodyPtr inner, uint64_t decoded_length,
                std::optional<std::string> trailer_name, ChunkSigner signer,
                std::string seed_signature, size_t incoming_signature_length,
                size_t spool_threshold = kChunkSpoolThreshold);

  boost::asio::awaitable<Result<http::BodyFrame>> next_frame() override;

  // The most bytes held in memory at once (for measurements).
  size_t peak_buffered_bytes() const noexcept { return peak_; }

 private:
  // A chunk header found at the start of the unparsed bytes; positions are relative to it.
  struct ChunkHeader {
    uint64_t size;
    size_t signature_start, signature_end, data_start;
  };
  // A chunk above the spool threshold whose data is on its way to the temporary file.
  struct SpooledChunk {
    std::string header;  // the chunk header as received
    size_t signature_start, signature_length;
    uint64_t left;  // data bytes still to come
    http::SpoolFile file;
  };
  struct Replay {
    http::SpoolFile file;
    uint64_t offset = 0;
  };

  // The header at the start of the unparsed bytes, resuming the scan where the last call
  // stopped; nothing while it is incomplete.
  Result<std::optional<ChunkHeader>> parse_header();
  // Re-signs the next chunk or the trailer, or moves spooled data on; false when nothing more
  // can be done with the bytes held.
  Result<bool> resign_next();
  Result<bool> resign_chunk();
  Result<bool> continue_spool();
  Result<bool> resign_trailer();
  // Re-signs what the held bytes allow, writing a spooled chunk's data to its file on the
  // blocking pool whenever a write's worth is waiting or the chunk's data is complete.
  boost::asio::awaitable<Status> resign_held();
  // Bytes after the final chunk (and trailer) go out as received.
  void pass_excess(bool at_end);
  boost::asio::awaitable<Status> finish();
  void put_signature(std::string& text, size_t at, size_t old_length, std::string_view signature);
  // Queues the re-signed bytes before `head_` for output.
  void queue_ready();
  // The re-signed bytes at the front of the output (spooled chunks are read in `next_frame`).
  Result<http::BodyFrame> pop_output();

  http::BodyPtr inner_;
  std::string buffer_;
  size_t head_ = 0;  // bytes before it are re-signed and ready to go
  ChunkSigner signer_;
  std::string previous_;
  std::optional<std::string> trailer_name_;
  uint64_t remaining_;
  size_t incoming_length_;
  size_t spool_threshold_;

  // Header scan state, relative to `head_`.
  size_t scan_ = 0;
  std::optional<size_t> semi_, eq_;
  std::optional<ChunkHeader> header_;
  std::optional<SpooledChunk> spool_;
  Sha256 spool_hash_;  // of the spooled chunk's data
  // The spooled chunk's data hashed but not yet written (at most a write's worth plus a frame).
  std::string spool_pending_;
  // Trailer scan state, relative to `head_`.
  size_t trailer_line_ = 0, trailer_scan_ = 0;
  std::optional<std::pair<size_t, size_t>> checksum_line_;
  std::optional<size_t> trailer_signature_at_;

  std::deque<std::variant<std::string, Replay>> out_;
  uint64_t excess_ = 0;
  bool final_seen_ = false;
  bool trailer_done_ = false;
  bool finished_ = false;
  size_t peak_ = 0;
};

}  // namespace kestro::aws
