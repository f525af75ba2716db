// An aws-chunked upload body from a tool, in frames of any size, through the re-signer.
// The first input byte chooses the frame size, the trailer and the signature lengths; the
// second and third the decoded length; the rest is the body. A body re-signed with the HMAC key
// must carry the chain of chunk and trailer signatures recomputed here from the documented
// string-to-sign layout.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "aws/chunked.hpp"
#include "base/ascii.hpp"
#include "http/headers.hpp"

using namespace kestro;
using namespace kestro::aws;

namespace {

constexpr std::string_view kScope = "\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n";

void check(bool ok) {
  if (!ok) std::abort();
}

// Walks the re-signed body and checks every signature of the chain, starting from `seed`.
void check_chain(std::string_view b, const KeyBytes& key, std::string previous,
                 const std::optional<std::string>& trailer) {
  auto hmac_hex = [&](const std::string& s) { return to_hex(hmac_sha256(key.bytes(), s)); };
  for (;;) {
    size_t semi = b.find(';'), eq = b.find('='), cr = b.find('\r');
    check(semi != std::string_view::npos && eq != std::string_view::npos && semi < eq &&
          cr != std::string_view::npos && eq < cr && cr + 1 < b.size());
    std::string_view hex = b.substr(0, semi);
    if (!hex.empty() && hex[0] == '+') hex.remove_prefix(1);
    uint64_t size = 0;
    for (char c : hex) {
      unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      size = size * 16 + d;
    }
    std::string_view signature = b.substr(eq + 1, cr - eq - 1);
    b.remove_prefix(cr + 2);
    check(size <= b.size());
    std::string expected =
        hmac_hex("AWS4-HMAC-SHA256-PAYLOAD" + std::string(kScope) + previous + "\n" +
                 std::string(kEmptyPayloadSha256) + "\n" + sha256_hex(b.substr(0, size)));
    check(signature == expected);
    previous = std::move(expected);
    if (size == 0) break;
    check(size + 2 <= b.size());
    b.remove_prefix(size + 2);
  }
  if (!trailer) return;
  std::optional<std::string_view> checksum, signature;
  for (;;) {
    size_t cr = b.find('\r');
    check(cr != std::string_view::npos && cr + 1 < b.size());
    std::string_view line = b.substr(0, cr);
    b.remove_prefix(cr + 2);
    if (line.empty()) break;
    std::string_view name = line.substr(0, line.find(':'));
    if (ascii::iequals(name, *trailer)) checksum = line;
    if (ascii::iequals(name, "x-amz-trailer-signature")) signature = line.substr(name.size() + 1);
  }
  check(checksum && signature);
  check(*signature == hmac_hex("AWS4-HMAC-SHA256-TRAILER" + std::string(kScope) + previous + "\n" +
                               sha256_hex(std::string(*checksum) + "\n")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  const uint64_t decoded = static_cast<uint64_t>(data[1]) << 8 | data[2];
  std::string body(reinterpret_cast<const char*>(data + 3), size - 3);
  const size_t frame = 1 + (mode & 0x1f) * 7;
  const bool trailer = mode & 0x20;
  const bool ecdsa_in = mode & 0x40;
  const bool v4a_out = mode & 0x80;

  std::vector<Result<http::BodyFrame>> frames;
  for (size_t pos = 0; pos < body.size(); pos += frame) {
    frames.emplace_back(std::in_place, std::in_place_type<http::DataFrame>,
                        body.substr(pos, frame));
  }
  const SigningTime time{std::chrono::seconds(1369353600)};
  ChunkSigner::Key key;
  if (v4a_out) {
    key = *EcdsaKey::cached("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  } else {
    key = v4_signing_key("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524", "us-east-1", "s3");
  }
  AwsSignatureVersion version = v4a_out ? AwsSignatureVersion::V4a : AwsSignatureVersion::V4;
  ResigningBody resigning(
      std::make_unique<http::MemoryBody>(std::move(frames)), decoded,
      trailer ? std::optional<std::string>("x-amz-checksum-crc32") : std::nullopt,
      ChunkSigner(build_s3_chunk_signing_scope(version, time, "us-east-1"), std::move(key)),
      std::string(64, '0'), ecdsa_in ? kEcdsaChunkSignatureLength : kHmacChunkSignatureLength);
  std::string out;
  bool failed = false;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto f = co_await resigning.next_frame();
          if (!f) {
            failed = true;
            co_return;
          }
          if (std::holds_alternative<http::EndOfStream>(*f)) co_return;
          if (auto* d = std::get_if<http::DataFrame>(&*f)) out += d->bytes;
        }
      },
      boost::asio::detached);
  io.run();
  // Signatures of the same length are written in place: nothing is lost or added.
  if (!failed && !v4a_out && !ecdsa_in && out.size() != body.size()) std::abort();
  if (!failed && !v4a_out) {
    check_chain(
        out,
        v4_signing_key("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524", "us-east-1", "s3"),
        std::string(64, '0'),
        trailer ? std::optional<std::string>("x-amz-checksum-crc32") : std::nullopt);
  }
  return 0;
}
