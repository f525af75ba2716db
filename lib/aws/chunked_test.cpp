#include "aws/chunked.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "aws/resign.hpp"
#include "aws/test_support.hpp"
#include "base/runtime.hpp"

namespace kestro::aws {
namespace {

using aws_test::LogCapture;
using aws_test::run;

constexpr std::string_view kAkid = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const SigningTime kExampleTime{std::chrono::seconds(1369353600)};  // 20130524T000000Z

std::string sig(char c, size_t n = 64) { return std::string(n, c); }

// An aws-chunked body with the given data sizes (bytes of 'a'), each chunk carrying `sigs[i]`,
// the final chunk `sigs.back()`, then `tail` (CR LF, or trailer lines).
std::string chunked(const std::vector<size_t>& sizes, const std::vector<std::string>& sigs,
                    std::string_view tail = "\r\n") {
  std::string out;
  char hex[32];
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%zx", sizes[i]);
    out += hex;
    out += ";chunk-signature=" + sigs[i] + "\r\n" + std::string(sizes[i], 'a') + "\r\n";
  }
  out += "0;chunk-signature=" + sigs.back() + "\r\n";
  out += tail;
  return out;
}

std::vector<Result<http::BodyFrame>> split(const std::string& body, std::mt19937& rng, size_t max) {
  std::vector<Result<http::BodyFrame>> frames;
  std::uniform_int_distribution<size_t> size(1, max);
  for (size_t pos = 0; pos < body.size();) {
    size_t n = std::min(size(rng), body.size() - pos);
    frames.emplace_back(std::in_place, std::in_place_type<http::DataFrame>, body.substr(pos, n));
    pos += n;
  }
  return frames;
}

struct Drained {
  std::string bytes;
  std::vector<size_t> frame_sizes;
  std::optional<Error> error;
};

Drained drain(http::Body& body) {
  return run([&]() -> boost::asio::awaitable<Drained> {
    Drained d;
    for (;;) {
      auto f = co_await body.next_frame();
      if (!f) {
        d.error = f.error();
        co_return d;
      }
      if (auto* data = std::get_if<http::DataFrame>(&*f)) {
        d.bytes += data->bytes;
        d.frame_sizes.push_back(data->bytes.size());
      } else if (std::holds_alternative<http::EndOfStream>(*f)) {
        co_return d;
      }
    }
  }());
}

http::Request example_request(http::BodyPtr body) {
  http::Request r;
  r.head.method = "PUT";
  r.head.uri = *http::RequestUri::parse("/examplebucket/chunkObject.txt");
  auto& h = r.head.headers;
  (void)h.append("Host", "s3.amazonaws.com");
  (void)h.append("x-amz-date", "20990101T000000Z");
  (void)h.append("x-amz-storage-class", "REDUCED_REDUNDANCY");
  (void)h.append("Authorization",
                 "AWS4-HMAC-SHA256 Credential=PLACEHOLDER/20990101/us-east-1/s3/"
                 "aws4_request, SignedHeaders=host, Signature=00");
  (void)h.append("x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  (void)h.append("Content-Encoding", "aws-chunked");
  (void)h.append("x-amz-decoded-content-length", "66560");
  (void)h.append("Content-Length", "66824");
  r.body = std::move(body);
  return r;
}

SigningParams example_params(AwsSignatureVersion v = AwsSignatureVersion::V4) {
  return *build_signing_params(
      v, "s3", "us-east-1", AwsCredentials(std::string(kAkid), std::string(kSecret), std::nullopt),
      kExampleTime);
}

const std::string kSeed = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
const std::vector<std::string> kExampleSigs = {
    "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648",
    "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497",
    "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9"};

TEST(ResigningBody, PublishedChunkedUploadExampleAtAnyFrameSplit) {
  const std::string placeholder = chunked({65536, 1024}, {sig('0'), sig('1'), sig('2')});
  const std::string expected = chunked({65536, 1024}, kExampleSigs);
  ASSERT_EQ(placeholder.size(), 66824u);
  std::mt19937 rng(20130524);
  std::vector<size_t> maxima = {1, 2, 7, 64, 1000, 65536, 66000, placeholder.size()};
  for (int i = 0; i < 24; ++i)
    maxima.push_back(std::uniform_int_distribution<size_t>(1, placeholder.size())(rng));
  for (size_t max : maxima) {
    LogCapture log;
    http::Request req =
        example_request(std::make_unique<http::MemoryBody>(split(placeholder, rng, max)));
    ASSERT_TRUE(run(resign_request(req, example_params()))) << max;
    EXPECT_EQ(
        req.head.headers.first("authorization"),
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
        "SignedHeaders=content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;"
        "x-amz-decoded-content-length;x-amz-storage-class, Signature=" +
            kSeed);
    EXPECT_EQ(req.head.headers.first("x-amz-content-sha256"), "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
    EXPECT_EQ(req.head.headers.first("content-length"), "66824");
    Drained out = drain(*req.body);
    ASSERT_FALSE(out.error) << out.error->message();
    ASSERT_EQ(out.bytes, expected) << "frames up to " << max;
    // The closing CR LF is not part of any chunk: it goes out at the end, as received.
    EXPECT_TRUE(log.contains(
        "warning There's (unexpected) remaining data in the buffer (2 bytes), sending as-is"));
    EXPECT_TRUE(
        log.contains("info Signing AWS S3 streaming upload of 66560 bytes for "
                     "StreamingAws4HmacSha256Payload upload."));
  }
}

TEST(ResigningBody, ReSignsEveryCompleteChunkAtOnceAndKeepsTheBufferBounded) {
  const size_t kChunk = 8192, kFrame = 1 << 20;
  std::vector<size_t> sizes(300, kChunk);
  std::vector<std::string> sigs(301, sig('0'));
  std::string body = chunked(sizes, sigs);
  std::vector<Result<http::BodyFrame>> frames;
  for (size_t pos = 0; pos < body.size(); pos += kFrame) {
    frames.emplace_back(std::in_place, std::in_place_type<http::DataFrame>,
                        body.substr(pos, kFrame));
  }
  ChunkSigner signer(
      build_s3_chunk_signing_scope(AwsSignatureVersion::V4, kExampleTime, "us-east-1"),
      v4_signing_key(kSecret, "20130524", "us-east-1", "s3"));
  ResigningBody resigning(std::make_unique<http::MemoryBody>(std::move(frames)), 300 * kChunk,
                          std::nullopt, std::move(signer), kSeed, 64);
  Drained out = drain(resigning);
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.bytes.size(), body.size());
  // Each 1 MiB frame gives out every chunk it completes; only the partial chunk stays behind.
  ASSERT_GE(out.frame_sizes.size(), 3u);
  EXPECT_GT(out.frame_sizes[0], kFrame - kChunk - 200);
  EXPECT_LE(resigning.peak_buffered_bytes(), kFrame + kChunk + 200);
}

// The chain of a V4 upload, recomputed from the string-to-sign layout AWS documents.
TEST(ResigningBody, TrailerIsSignedWithTheFinalChunkSignature) {
  const std::string trailer_line = "X-Amz-Checksum-CRC32:sOO8/Q==";
  std::string tail = "x-amz-trailer-signature:" + sig('9') + "\r\n" + trailer_line + "\r\n\r\n";
  std::string body = chunked({5}, {sig('1'), sig('2')}, tail);
  std::mt19937 rng(7);
  for (size_t max : {size_t{1}, size_t{3}, size_t{40}, body.size()}) {
    ChunkSigner signer(
        build_s3_chunk_signing_scope(AwsSignatureVersion::V4, kExampleTime, "us-east-1"),
        v4_signing_key(kSecret, "20130524", "us-east-1", "s3"));
    ResigningBody resigning(std::make_unique<http::MemoryBody>(split(body, rng, max)), 5,
                            "x-amz-checksum-crc32", std::move(signer), kSeed, 64);
    Drained out = drain(resigning);
    ASSERT_FALSE(out.error) << out.error->message();

    KeyBytes key = v4_signing_key(kSecret, "20130524", "us-east-1", "s3");
    auto hmac_hex = [&](const std::string& s) { return to_hex(hmac_sha256(key.bytes(), s)); };
    const std::string head = "\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n";
    std::string s1 = hmac_hex("AWS4-HMAC-SHA256-PAYLOAD" + head + kSeed + "\n" +
                              std::string(kEmptyPayloadSha256) + "\n" + sha256_hex("aaaaa"));
    std::string s2 =
        hmac_hex("AWS4-HMAC-SHA256-PAYLOAD" + head + s1 + "\n" + std::string(kEmptyPayloadSha256) +
                 "\n" + std::string(kEmptyPayloadSha256));
    std::string st =
        hmac_hex("AWS4-HMAC-SHA256-TRAILER" + head + s2 + "\n" + sha256_hex(trailer_line + "\n"));
    EXPECT_EQ(out.bytes,
              chunked({5}, {s1, s2},
                      "x-amz-trailer-signature:" + st + "\r\n" + trailer_line + "\r\n\r\n"))
        << max;
  }
}

TEST(ResigningBody, ChunkAndTrailerErrors) {
  struct Case {
    uint64_t decoded;
    std::optional<std::string> trailer;
    std::string body;
    std::string error;  // empty: the frame is re-signed
  };
  const std::string s64 = sig('0');
  const std::string final0 = "0;chunk-signature=" + s64 + "\r\n";
  const std::string sigline = "x-amz-trailer-signature:" + s64 + "\r\n";
  const std::string crc = "x-amz-checksum-crc32:AAAAAA==\r\n";
  const std::optional<std::string> t = "x-amz-checksum-crc32";
  const Case cases[] = {
      {26, {}, "1A;chunk-signature=" + s64 + "\r\n" + std::string(26, 'a') + "\r\n", ""},
      {26, {}, "+1a;x=" + s64 + "\r\n" + std::string(26, 'a') + "\r\n", ""},
      {26,
       {},
       "-1a;x=" + s64 + "\r\n",
       "Unable to parse signature chunk size (hex: -1a): invalid digit found in string"},
      {26,
       {},
       " 1a;x=" + s64 + "\r\n",
       "Unable to parse signature chunk size (hex:  1a): invalid digit found in string"},
      {26,
       {},
       ";x=" + s64 + "\r\n",
       "Unable to parse signature chunk size (hex: ): cannot parse integer from empty string"},
      {26,
       {},
       "10000000000000000;x=",
       "Unable to parse signature chunk size (hex: 10000000000000000): number too large to fit in "
       "target type"},
      {26,
       {},
       "1\xff;x=",
       "Unable to parse signature chunk size (bytes: [49, 255]) from UTF-8: invalid utf-8 sequence "
       "from index 1"},
      {26,
       {},
       "1a;x=" + sig('0', 63) + "\r\n",
       "Parsed signature length 63 doesn't match expected length 64"},
      {0,
       {},
       "5;x=" + s64 + "\r\n",
       "Parsed a chunk of size 5 but only have 0 remaining expected payload bytes"},
      {10,
       {},
       final0,
       "Parsed a zero-sized chunk but still have 10 remaining expected payload bytes"},
      {0, t, final0 + "X-Amz-Checksum-CRC32:AAAAAA==\r\n" + sigline + "\r\n", ""},
      {0, t, final0 + sigline + crc + "\r\n", ""},
      {0, t, final0 + crc + crc + sigline + "\r\n",
       "Duplicate trailer checksum header 'x-amz-checksum-crc32' found during parsing"},
      {0, t, final0 + crc + sigline + sigline + "\r\n",
       "Duplicate signature trailer 'x-amz-trailer-signature' found during parsing"},
      {0, t, final0 + crc + "x-amz-trailer-signature:0123456789\r\n\r\n",
       "Parsed trailer signature length 10 doesn't match expected length 64"},
      {0, t, final0 + sigline + "\r\n",
       "Didn't find trailer checksum header 'x-amz-checksum-crc32'"},
      {0, t, final0 + crc + "\r\n", "Didn't find signature trailer 'x-amz-trailer-signature'"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ChunkSigner signer(
        build_s3_chunk_signing_scope(AwsSignatureVersion::V4, kExampleTime, "us-east-1"),
        v4_signing_key(kSecret, "20130524", "us-east-1", "s3"));
    std::vector<Result<http::BodyFrame>> frames;
    frames.emplace_back(std::in_place, std::in_place_type<http::DataFrame>, c.body);
    ResigningBody body(std::make_unique<http::MemoryBody>(std::move(frames)), c.decoded, c.trailer,
                       std::move(signer), kSeed, 64);
    auto frame = run(body.next_frame());
    if (c.error.empty()) {
      ASSERT_TRUE(frame) << frame.error().message();
      EXPECT_EQ(std::get<http::DataFrame>(*frame).bytes.size(), c.body.size());
    } else {
      ASSERT_FALSE(frame) << c.error;
      EXPECT_EQ(frame.error().message(), c.error);
      EXPECT_TRUE(frame.error().is(SigningError::InvalidRequest)) << c.error;  // the client's
      EXPECT_TRUE(log.contains("error Error signing chunk: " + c.error));
    }
  }
}

TEST(ResigningBody, ALargeChunkLeavesOnlyOnceReSigned) {
  const size_t kBig = 300 * 1024;
  std::string body = chunked({kBig}, {sig('0'), sig('1')});
  std::vector<Result<http::BodyFrame>> frames;
  for (size_t pos = 0; pos < body.size(); pos += 1024) {
    frames.emplace_back(std::in_place, std::in_place_type<http::DataFrame>, body.substr(pos, 1024));
  }
  ChunkSigner signer(
      build_s3_chunk_signing_scope(AwsSignatureVersion::V4, kExampleTime, "us-east-1"),
      v4_signing_key(kSecret, "20130524", "us-east-1", "s3"));
  ResigningBody resigning(std::make_unique<http::MemoryBody>(std::move(frames)), kBig, std::nullopt,
                          std::move(signer), kSeed, 64);
  Drained out = drain(resigning);
  ASSERT_FALSE(out.error);
  // The whole chunk in one frame (the final chunk comes with it), then the closing CR LF.
  ASSERT_EQ(out.frame_sizes.size(), 2u);
  EXPECT_EQ(out.frame_sizes[1], 2u);
  EXPECT_EQ(out.bytes.substr(0, 6), "4b000;");
  EXPECT_NE(out.bytes.substr(22, 64), sig('0'));
}

std::vector<Result<http::BodyFrame>> frames_of(const std::string& body, size_t frame) {
  std::vector<Result<http::BodyFrame>> frames;
  for (size_t pos = 0; pos < body.size(); pos += frame) {
    frames.emplace_back(std::in_place, std::in_place_type<http::DataFrame>,
                        body.substr(pos, frame));
  }
  return frames;
}

std::unique_ptr<ResigningBody> resigning_body(const std::string& body, size_t frame,
                                              uint64_t decoded,
                                              std::optional<std::string> trailer = std::nullopt,
                                              size_t spool_threshold = kChunkSpoolThreshold) {
  ChunkSigner signer(
      build_s3_chunk_signing_scope(AwsSignatureVersion::V4, kExampleTime, "us-east-1"),
      v4_signing_key(kSecret, "20130524", "us-east-1", "s3"));
  return std::make_unique<ResigningBody>(std::make_unique<http::MemoryBody>(frames_of(body, frame)),
                                         decoded, std::move(trailer), std::move(signer), kSeed, 64,
                                         spool_threshold);
}

// Bodies that would make the re-signer hold, wait or forward without limit, at small size.
TEST(ResigningBody, HostileShapesEndWithAnErrorAndBoundedMemory) {
  const std::string s64 = sig('0');
  const std::string final0 = "0;chunk-signature=" + s64 + "\r\n";
  auto header_of = [&](size_t length) {
    // "+000…5;chunk-signature=<64>\r\n", `length` bytes in all.
    std::string tail = "5;chunk-signature=" + s64 + "\r\n";
    return "+" + std::string(length - 1 - tail.size(), '0') + tail;
  };
  std::string many_lines;
  for (int i = 0; i < 4000; ++i) many_lines += "a:b\r\n";
  struct Case {
    std::string name;
    uint64_t decoded;
    std::optional<std::string> trailer;
    std::string body;
    std::string error;  // empty: re-signed
  };
  const std::optional<std::string> t = "x-amz-checksum-crc32";
  const std::string kHeaderTooLong = "Chunk header longer than 1024 bytes";
  const std::string kNoFinal = "The body ended before its final chunk";
  const Case cases[] = {
      {"size without ';'", 5, {}, "5" + std::string(3000, '0'), kHeaderTooLong},
      {"';' without '='", 5, {}, "5;" + std::string(3000, 'x'), kHeaderTooLong},
      {"'=' without CR", 5, {}, "5;x=" + std::string(3000, 'a'), kHeaderTooLong},
      {"header of exactly the cap", 5, {}, header_of(1024) + "aaaaa\r\n" + final0 + "\r\n", ""},
      {"header one byte over the cap",
       5,
       {},
       header_of(1025) + "aaaaa\r\n" + final0,
       kHeaderTooLong},
      {"signature only after the header line",
       8,
       {},
       "5;chunk-sig\r\naaaaa\r\n3;chunk-signature=" + s64 + "\r\nbbb\r\n" + final0,
       "Chunk header without a signature"},
      {"2^64-1 bytes claimed",
       UINT64_MAX,
       {},
       "FFFFFFFFFFFFFFFF;chunk-signature=" + s64 + "\r\n0123456789\r\n",
       kNoFinal},
      {"2^64-3 bytes claimed",
       UINT64_MAX,
       {},
       "FFFFFFFFFFFFFFFD;chunk-signature=" + s64 + "\r\n0123456789\r\n" + final0,
       kNoFinal},
      {"no final chunk", 5, {}, "5;chunk-signature=" + s64 + "\r\naaaaa\r\n", kNoFinal},
      {"ends inside a chunk", 5, {}, "5;chunk-signature=" + s64 + "\r\naa", kNoFinal},
      {"ends inside a header", 5, {}, "5;chunk-signature=" + s64, kNoFinal},
      {"empty body", 0, {}, "", kNoFinal},
      {"trailer line without end", 0, t, final0 + std::string(5000, 'x'),
       "Trailer line longer than 4096 bytes"},
      {"trailer of many lines", 0, t, final0 + many_lines, "Trailer longer than 16384 bytes"},
      {"ends inside the trailer", 0, t, final0 + "x-amz-checksum-crc32:AAAAAA==\r\n",
       "The body ended before the end of its trailer"},
  };
  for (const auto& c : cases) {
    for (size_t frame : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(c.name + ", frames of " + std::to_string(frame));
      LogCapture log;
      auto body = resigning_body(c.body, frame, c.decoded, c.trailer, 1 << 20);
      Drained out = drain(*body);
      if (c.error.empty()) {
        ASSERT_FALSE(out.error) << out.error->message();
        EXPECT_EQ(out.bytes.size(), c.body.size());
      } else {
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->message(), c.error);
        EXPECT_TRUE(log.contains("error Error signing chunk: " + c.error));
      }
      EXPECT_LE(body->peak_buffered_bytes(), kMaxTrailerLength + 4096 + 2);
    }
  }
}

TEST(ResigningBody, BytesAfterTheEndGoOutAsReceivedWithoutBeingHeld) {
  const std::string body = chunked({5}, {sig('1'), sig('2')}, std::string(100000, '!'));
  LogCapture log;
  auto resigning = resigning_body(body, 1000, 5);
  Drained out = drain(*resigning);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.bytes.size(), body.size());
  EXPECT_TRUE(out.bytes.ends_with(std::string(100000, '!')));
  EXPECT_LE(resigning->peak_buffered_bytes(), kMaxTrailerLength + 1000);
  EXPECT_TRUE(log.contains(
      "warning There's (unexpected) remaining data in the buffer (100000 bytes), sending as-is"));
}

// A chunk above the threshold leaves through the temporary file with the same bytes as one held
// in memory, whatever the frames.
TEST(ResigningBody, ChunksAboveTheThresholdAreSpooledWithTheSameResult) {
  const size_t kThreshold = 1024;
  const std::string tail =
      "x-amz-checksum-crc32:sOO8/Q==\r\nx-amz-trailer-signature:" + sig('9') + "\r\n\r\n";
  const std::string body =
      chunked({5000, 1024, 1025, 3, 70000},
              {sig('1'), sig('2'), sig('3'), sig('4'), sig('5'), sig('6')}, tail);
  const uint64_t decoded = 5000 + 1024 + 1025 + 3 + 70000;
  const std::optional<std::string> t = "x-amz-checksum-crc32";
  Drained held = drain(*resigning_body(body, body.size(), decoded, t));
  ASSERT_FALSE(held.error) << held.error->message();
  ASSERT_NE(held.bytes, body);
  for (size_t frame : {size_t{1}, size_t{100}, size_t{1500}, size_t{65536}, body.size()}) {
    SCOPED_TRACE(frame);
    auto resigning = resigning_body(body, frame, decoded, t, kThreshold);
    Drained spooled = drain(*resigning);
    ASSERT_FALSE(spooled.error) << spooled.error->message();
    EXPECT_EQ(spooled.bytes, held.bytes);
    if (frame < kThreshold) {
      EXPECT_LE(resigning->peak_buffered_bytes(), 2 * kThreshold + frame);
    }
  }
}

// The spooled chunk's data is written on the blocking pool: a body cut off in the middle of a
// spooled chunk (so nothing is ever replayed) has used the pool for its writes and ends with
// the error, and the I/O thread never writes.
TEST(ResigningBody, SpooledChunkDataIsWrittenOnTheBlockingPool) {
  const size_t kThreshold = 1024;
  const std::string whole = chunked({5000}, {sig('1'), sig('2')});
  // The header and 3000 of the 5000 data bytes, a write's worth several times over.
  const std::string cut = whole.substr(0, whole.find("\r\n") + 2 + 3000);
  for (size_t frame : {size_t{1}, size_t{700}, cut.size()}) {
    SCOPED_TRACE(frame);
    auto body = resigning_body(cut, frame, 5000, std::nullopt, kThreshold);
    boost::asio::io_context io;
    const std::thread::id io_thread = std::this_thread::get_id();
    std::optional<Error> error;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto f = co_await body->next_frame();
            EXPECT_EQ(std::this_thread::get_id(), io_thread);
            if (!f) {
              error = f.error();
              co_return;
            }
            if (std::holds_alternative<http::EndOfStream>(*f)) co_return;
            ADD_FAILURE() << "no bytes leave before the spooled chunk is complete";
          }
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(error);
    EXPECT_NE(error->message().find("The body ended before its final chunk"), std::string::npos)
        << error->message();
    EXPECT_GE(boost::asio::use_service<BlockingPool>(io).thread_count(), 1u);
  }
}

TEST(StreamingHeaders, DecodedLengthAndTrailerName) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<uint64_t> length;
  };
  const Case cases[] = {{"66560", 66560},
                        {"+5", 5},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", {}},
                        {"", {}},
                        {"-5", {}},
                        {" 5", {}},
                        {"5\xc3\xa9", {}},
                        {std::nullopt, {}}};
  for (const auto& c : cases) {
    http::HeaderMap h;
    if (c.value) (void)h.append("x-amz-decoded-content-length", *c.value);
    auto n = decoded_content_length(h);
    if (c.length) {
      EXPECT_EQ(n.value(), *c.length);
    } else {
      EXPECT_EQ(
          n.error().message(),
          "Missing or malformed x-amz-decoded-content-length header for AWS S3 streaming upload.");
    }
  }
  http::HeaderMap h;
  EXPECT_EQ(parse_amz_trailer(h).error().message(),
            "Missing x-amz-trailer header for AWS S3 streaming upload with trailers");
  (void)h.append("x-amz-trailer", "X-Amz-Checksum-CRC32, other");
  EXPECT_EQ(parse_amz_trailer(h).value(), "X-Amz-Checksum-CRC32, other");
  h.clear();
  (void)h.append("x-amz-trailer", "caf\xc3\xa9");
  EXPECT_EQ(parse_amz_trailer(h).error().message(), "Malformed x-amz-trailer header value");
  EXPECT_TRUE(parse_amz_trailer(h).error().is(SigningError::InvalidRequest));
}

}  // namespace
}  // namespace kestro::aws

namespace kestro::aws {
namespace {

// Splits a re-signed body into (signature, data) per chunk and the trailer signature, if any.
struct ParsedUpload {
  std::vector<std::pair<std::string, std::string>> chunks;
  std::string trailer_signature, trailer_line;
};

ParsedUpload parse_upload(std::string_view b) {
  ParsedUpload out;
  for (;;) {
    size_t semi = b.find(';'), eq = b.find('='), cr = b.find('\r');
    size_t size = std::stoul(std::string(b.substr(0, semi)), nullptr, 16);
    std::string s(b.substr(eq + 1, cr - eq - 1));
    out.chunks.emplace_back(s, std::string(b.substr(cr + 2, size)));
    b.remove_prefix(cr + 2 + (size ? size + 2 : 0));
    if (size == 0) break;
  }
  while (!b.empty() && !b.starts_with("\r\n")) {
    size_t cr = b.find('\r');
    std::string_view line = b.substr(0, cr);
    if (line.starts_with("x-amz-trailer-signature:")) {
      out.trailer_signature = line.substr(24);
    } else {
      out.trailer_line = line;
    }
    b.remove_prefix(cr + 2);
  }
  return out;
}

std::string unpadded(const std::string& s) { return s.substr(0, s.find('*')); }

TEST(ResigningBody, V4aReSigningOfAnHmacUploadReframesWithPaddedSignatures) {
  for (bool trailer : {false, true}) {
    const std::string trailer_line = "x-amz-checksum-crc32:sOO8/Q==";
    std::string tail =
        trailer ? trailer_line + "\r\nx-amz-trailer-signature:" + sig('9') + "\r\n\r\n" : "\r\n";
    std::string body = chunked({65536, 1024}, {sig('0'), sig('1'), sig('2')}, tail);
    std::mt19937 rng(trailer ? 11 : 12);
    http::Request req =
        example_request(std::make_unique<http::MemoryBody>(split(body, rng, 20000)));
    if (trailer) {
      ASSERT_TRUE(req.head.headers.set("x-amz-content-sha256",
                                       "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"));
      ASSERT_TRUE(req.head.headers.append("x-amz-trailer", "x-amz-checksum-crc32"));
    }
    ASSERT_TRUE(run(resign_request(req, example_params(AwsSignatureVersion::V4a))));
    EXPECT_EQ(req.head.headers.first("x-amz-content-sha256"),
              trailer ? "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER"
                      : "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD");
    EXPECT_FALSE(req.head.headers.contains("content-length"));
    EXPECT_EQ(req.head.headers.first("transfer-encoding"), "chunked");
    EXPECT_EQ(req.head.headers.first("x-amz-decoded-content-length"), "66560");
    EXPECT_EQ(req.head.headers.first("x-amz-region-set"), "us-east-1");
    std::string auth(*req.head.headers.first("authorization"));
    ASSERT_TRUE(auth.starts_with(
        "AWS4-ECDSA-P256-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/s3/aws4_request, "));
    std::string seed = auth.substr(auth.rfind('=') + 1);

    Drained out = drain(*req.body);
    ASSERT_FALSE(out.error) << out.error->message();
    ParsedUpload up = parse_upload(out.bytes);
    ASSERT_EQ(up.chunks.size(), 3u);
    auto key = *EcdsaKey::cached(kAkid, kSecret);
    const std::string head = "\n20130524T000000Z\n20130524/s3/aws4_request\n";
    std::string previous = seed;
    for (const auto& [signature, data] : up.chunks) {
      ASSERT_EQ(signature.size(), 144u);
      std::string sts = "AWS4-ECDSA-P256-SHA256-PAYLOAD" + head + previous + "\n" +
                        std::string(kEmptyPayloadSha256) + "\n" + sha256_hex(data);
      EXPECT_TRUE(aws_test::verify_ecdsa(key->public_key_hex(), sts, unpadded(signature)));
      previous = unpadded(signature);
    }
    if (trailer) {
      EXPECT_EQ(up.trailer_line, trailer_line);
      ASSERT_EQ(up.trailer_signature.size(), 144u);
      std::string sts = "AWS4-ECDSA-P256-SHA256-TRAILER" + head + previous + "\n" +
                        sha256_hex(trailer_line + "\n");
      EXPECT_TRUE(
          aws_test::verify_ecdsa(key->public_key_hex(), sts, unpadded(up.trailer_signature)));
    }
  }
}

TEST(ResigningBody, V4ReSigningOfAnEcdsaUploadReadsPaddedSignatures) {
  std::string padded = sig('a', 140) + "****";
  std::string body = chunked({1024}, {padded, padded});
  http::Request req = example_request(http::memory_body(body));
  ASSERT_TRUE(
      req.head.headers.set("x-amz-content-sha256", "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD"));
  ASSERT_TRUE(req.head.headers.set("x-amz-decoded-content-length", "1024"));
  ASSERT_TRUE(run(resign_request(req, example_params(AwsSignatureVersion::V4))));
  EXPECT_EQ(req.head.headers.first("x-amz-content-sha256"), "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  EXPECT_FALSE(req.head.headers.contains("content-length"));
  Drained out = drain(*req.body);
  ASSERT_FALSE(out.error) << out.error->message();
  ParsedUpload up = parse_upload(out.bytes);
  ASSERT_EQ(up.chunks.size(), 2u);
  EXPECT_EQ(up.chunks[0].first.size(), 64u);
  EXPECT_EQ(up.chunks[0].second, std::string(1024, 'a'));
}

}  // namespace
}  // namespace kestro::aws
