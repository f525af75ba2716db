#pragma once
// Re-signing of streamed (aws-chunked) S3 uploads: every chunk signature and the trailer
// signature of the upload is recomputed with the new key while the body streams upstream.
//
// Each complete chunk is re-signed as soon as it is buffered, so the buffer holds at most about
// one chunk plus one incoming frame. Under Signature Version 4a the chunk scope has no region,
// and chunk and trailer signatures are written padded with '*' to 144 characters but chained
// unpadded. When the new signatures differ in length from the client's, the chunks are
// re-framed around them (the request then goes out with chunked transfer coding).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "http/body.hpp"
#include "http/headers.hpp"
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

// One signed chunk at the start of the unparsed bytes; positions are relative to that start.
struct SignedChunk {
  size_t signature_start, signature_end, data_start, data_end, total;
};

class ResigningBody final : public http::Body {
 public:
  // `incoming_signature_length` is the length of the client's chunk signatures: 64 for the HMAC
  // kinds, 144 for the ECDSA kinds.
  ResigningBody(http::BodyPtr inner, uint64_t decoded_length,
                std::optional<std::string> trailer_name, ChunkSigner signer,
                std::string seed_signature, size_t incoming_signature_length);

  boost::asio::awaitable<Result<http::BodyFrame>> next_frame() override;

  // The most bytes held at once (for measurements).
  size_t peak_buffered_bytes() const noexcept { return peak_; }

  // A chunk at the start of the unparsed bytes, "incomplete" (nullopt) or an error.
  Result<std::optional<SignedChunk>> parse_next_chunk();

 private:
  // Re-signs the next chunk or the trailer in place; false when there is nothing to re-sign yet.
  Result<bool> resign_next();
  Result<bool> resign_trailer();
  void put_signature(size_t at, size_t old_length, std::string_view signature);
  std::string take_ready();

  http::BodyPtr inner_;
  std::string buffer_;
  size_t head_ = 0;  // bytes before it are re-signed and ready to go
  ChunkSigner signer_;
  std::string previous_;
  std::optional<std::string> trailer_name_;
  uint64_t remaining_;
  size_t incoming_length_;
  bool final_seen_ = false;
  bool trailer_done_ = false;
  bool finished_ = false;
  size_t peak_ = 0;
};

}  // namespace kestro::aws
