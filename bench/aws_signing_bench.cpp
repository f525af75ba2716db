// AWS signing: head signing (V4 with a warm key cache, V4a), SHA-256 throughput of this machine,
// and re-signing a 1 GiB aws-chunked upload (64 KiB chunks) as it streams.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "aws/chunked.hpp"
#include "aws/resign.hpp"

namespace {

using namespace kestro;
using namespace kestro::aws;

const SigningTime kTime{std::chrono::seconds(1765800000)};

SigningParams params(AwsSignatureVersion v) {
  auto p = build_signing_params(
      v, "s3", "us-east-1",
      AwsCredentials("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "TOKEN"),
      kTime);
  return *p;
}

http::RequestHead typical_head() {
  http::RequestHead h;
  h.method = "GET";
  h.uri =
      *http::RequestUri::parse("/photos/2026/12/holiday%20picture.jpg?versionId=3&x-id=GetObject");
  (void)h.headers.append("host", "examplebucket.s3.us-east-1.amazonaws.com");
  (void)h.headers.append("user-agent", "aws-cli/2.9.19 Python/3.11.2 Linux/6.1.0 exe/x86_64");
  (void)h.headers.append("accept-encoding", "identity");
  (void)h.headers.append("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
  (void)h.headers.append("range", "bytes=0-1048575");
  (void)h.headers.append("x-amz-checksum-mode", "ENABLED");
  return h;
}

// Head signing with a warm key cache.
void BM_HeadWarm(benchmark::State& state, AwsSignatureVersion version) {
  SigningParams p = params(version);
  http::RequestHead head = typical_head();
  for (auto _ : state) {
    auto out = sign_http_request(head, p, PayloadMode::unsigned_payload());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(BM_HeadWarm, SigV4, AwsSignatureVersion::V4);
BENCHMARK_CAPTURE(BM_HeadWarm, SigV4a, AwsSignatureVersion::V4a);

// A new day for every signature: the whole key chain is derived each time.
void BM_SigV4HeadColdKey(benchmark::State& state) {
  SigningParams p = params(AwsSignatureVersion::V4);
  http::RequestHead head = typical_head();
  int64_t day = 0;
  for (auto _ : state) {
    p.time = kTime + std::chrono::hours(24 * (++day % 100000));
    auto out = sign_http_request(head, p, PayloadMode::unsigned_payload());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SigV4HeadColdKey);

void BM_SigV4aKeyDerivation(benchmark::State& state) {
  for (auto _ : state) {
    auto key = EcdsaKey::derive("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_SigV4aKeyDerivation);

void BM_Sha256(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64 * 1024)->Arg(1 << 20);

constexpr size_t kChunk = 64 * 1024;
constexpr uint64_t kStreamData = uint64_t{1} << 30;  // 1 GiB of payload

// An aws-chunked upload of `kStreamData` bytes in `kChunk` chunks with placeholder signatures,
// handed out in frames of a fixed size (the last frames as they fall).
class ChunkedSource final : public http::Body {
 public:
  explicit ChunkedSource(size_t frame) : frame_(frame) {
    char header[32];
    int n = std::snprintf(header, sizeof header, "%zx;chunk-signature=", kChunk);
    period_.assign(header, static_cast<size_t>(n));
    period_ += std::string(64, '0') + "\r\n" + std::string(kChunk, 'a') + "\r\n";
    chunk_bytes_ = period_.size();
    std::string wrapped = period_;
    while (wrapped.size() < chunk_bytes_ + frame_) wrapped += period_;
    period_ = std::move(wrapped);
    tail_ = "0;chunk-signature=" + std::string(64, '0') + "\r\n\r\n";
    total_ = chunk_bytes_ * (kStreamData / kChunk) + tail_.size();
  }
  boost::asio::awaitable<Result<http::BodyFrame>> next_frame() override { co_return take(); }

 private:
  Result<http::BodyFrame> take() {
    uint64_t chunk_part = total_ - tail_.size();
    if (offset_ >= total_)
      return Result<http::BodyFrame>(std::in_place, std::in_place_type<http::EndOfStream>);
    std::string bytes;
    if (offset_ < chunk_part) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(frame_, chunk_part - offset_));
      bytes.assign(period_, static_cast<size_t>(offset_ % chunk_bytes_), n);
    } else {
      bytes = tail_;
    }
    offset_ += bytes.size();
    return Result<http::BodyFrame>(std::in_place, std::in_place_type<http::DataFrame>,
                                   std::move(bytes));
  }

  size_t frame_;
  std::string period_, tail_;
  size_t chunk_bytes_;
  uint64_t total_, offset_ = 0;
};

uint64_t drain(http::Body& body) {
  boost::asio::io_context io;
  uint64_t bytes = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto f = co_await body.next_frame();
          if (!f || std::holds_alternative<http::EndOfStream>(*f)) co_return;
          if (auto* d = std::get_if<http::DataFrame>(&*f)) bytes += d->bytes.size();
        }
      },
      boost::asio::detached);
  io.run();
  return bytes;
}

// The frame source alone, for reference.
void BM_ChunkedSourceOnly(benchmark::State& state) {
  for (auto _ : state) {
    ChunkedSource source(static_cast<size_t>(state.range(0)));
    benchmark::DoNotOptimize(drain(source));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamData));
}
BENCHMARK(BM_ChunkedSourceOnly)
    ->Arg(64 * 1024)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_ResignChunkedStream(benchmark::State& state) {
  size_t peak = 0;
  for (auto _ : state) {
    ChunkSigner signer(
        build_s3_chunk_signing_scope(AwsSignatureVersion::V4, kTime, "us-east-1"),
        v4_signing_key("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20251215", "us-east-1", "s3"));
    ResigningBody body(std::make_unique<ChunkedSource>(static_cast<size_t>(state.range(0))),
                       kStreamData, std::nullopt, std::move(signer), std::string(64, '0'), 64);
    benchmark::DoNotOptimize(drain(body));
    peak = std::max(peak, body.peak_buffered_bytes());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamData));
  state.counters["peak_buffered_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_ResignChunkedStream)
    ->Arg(64 * 1024)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
