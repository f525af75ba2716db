// Cost on hostile input of the readers that take outside bytes whole: chunked re-signing of
// streamed uploads, URL host parsing and text-body template replacement, at 1, 16 and 64 MiB.
// Each case reports its time and the peak heap bytes it held beyond what it was given
// ("peak_heap"), counted by the replaced global allocation functions below.

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "aws/chunked.hpp"
#include "types/inject_filters.hpp"
#include "url/host.hpp"

namespace {

std::atomic<size_t> g_current{0}, g_peak{0};

void count_alloc(void* p) {
  size_t now = g_current.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count_alloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  g_current.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace kestro;

constexpr size_t kMiB = 1024 * 1024;

// Starts counting: the peak is measured from the bytes held now.
size_t begin_peak() {
  size_t base = g_current.load();
  g_peak.store(base);
  return base;
}

std::string hex(uint64_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(n));
  return b;
}

// An aws-chunked body of `total` data bytes in chunks of `chunk` bytes, in frames of `frame`.
std::vector<Result<http::BodyFrame>> chunked_frames(size_t total, size_t chunk, size_t frame) {
  std::string body;
  body.reserve(total + total / chunk * 100 + 200);
  const std::string sig(64, '0');
  for (size_t done = 0; done < total; done += chunk) {
    size_t n = std::min(chunk, total - done);
    body += hex(n) + ";chunk-signature=" + sig + "\r\n";
    body.append(n, 'a');
    body += "\r\n";
  }
  body += "0;chunk-signature=" + sig + "\r\n\r\n";
  std::vector<Result<http::BodyFrame>> frames;
  for (size_t pos = 0; pos < body.size(); pos += frame) {
    frames.emplace_back(std::in_place, std::in_place_type<http::DataFrame>,
                        body.substr(pos, frame));
  }
  return frames;
}

void resign(benchmark::State& state, size_t chunk, size_t frame) {
  const size_t total = static_cast<size_t>(state.range(0)) * kMiB;
  const aws::SigningTime time{std::chrono::seconds(1369353600)};
  size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto frames = chunked_frames(total, chunk == 0 ? total : chunk, frame);
    aws::ChunkSigner signer(
        aws::build_s3_chunk_signing_scope(aws::AwsSignatureVersion::V4, time, "us-east-1"),
        aws::v4_signing_key("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524", "us-east-1",
                            "s3"));
    auto body = std::make_unique<aws::ResigningBody>(
        std::make_unique<http::MemoryBody>(std::move(frames)), total, std::nullopt,
        std::move(signer), std::string(64, '0'), 64);
    size_t base = begin_peak();
    state.ResumeTiming();
    size_t out = 0;
    bool failed = false;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto f = co_await body->next_frame();
            if (!f) {
              failed = true;
              co_return;
            }
            if (std::holds_alternative<http::EndOfStream>(*f)) co_return;
            if (auto* d = std::get_if<http::DataFrame>(&*f)) out += d->bytes.size();
          }
        },
        boost::asio::detached);
    io.run();
    state.PauseTiming();
    peak = std::max(peak, g_peak.load() - base);
    if (failed || out < total) state.SkipWithError("re-signing failed");
    body.reset();
    state.ResumeTiming();
  }
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// 1 MiB chunks in 1 KiB frames: every frame used to re-scan the buffered chunk.
void BM_ResignSmallFrames(benchmark::State& state) { resign(state, kMiB, 1024); }
// One chunk of the whole body in 64 KiB frames: above 8 MiB it goes to the temporary file.
void BM_ResignOneHugeChunk(benchmark::State& state) { resign(state, 0, 64 * 1024); }

// A host of two-byte labels "é." (the shape that was quadratic in ICU's whole-name conversion).
void BM_HostManyInternationalLabels(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) * kMiB;
  std::string host;
  host.reserve(total + 8);
  while (host.size() + 3 <= total) host += "\xC3\xA9.";
  host += "x";
  size_t peak = 0;
  for (auto _ : state) {
    size_t base = begin_peak();
    auto parsed = url::parse_host(host);
    benchmark::DoNotOptimize(parsed);
    if (!parsed) state.SkipWithError("host parsing failed");
    peak = std::max(peak, g_peak.load() - base);
  }
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * host.size()));
}

// A body of "$x" with a 4096-byte value: the rewrite stops at the 16 MiB body limit.
void BM_TextBodyReplacement(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) * kMiB;
  std::string body;
  body.reserve(total);
  while (body.size() + 2 <= total) body += "$x";
  auto filter = *types::BodyFilter::create(std::string(4096, 'v'), "p",
                                           types::InjectAction::Replace);
  size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = body;
    size_t base = begin_peak();
    state.ResumeTiming();
    auto r = filter.apply_to_text_body(copy);
    benchmark::DoNotOptimize(r);
    if (r) state.SkipWithError("the limit was not applied");
    state.PauseTiming();
    peak = std::max(peak, g_peak.load() - base);
    state.ResumeTiming();
  }
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

BENCHMARK(BM_ResignSmallFrames)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResignOneHugeChunk)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostManyInternationalLabels)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextBodyReplacement)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
