// An aws-chunked upload body from a tool, in frames of any size, through the re-signer.
// The first input byte chooses the frame size, the trailer and the signature lengths; the
// second and third the decoded length; the rest is the body.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "aws/chunked.hpp"

using namespace kestro;
using namespace kestro::aws;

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
  return 0;
}
