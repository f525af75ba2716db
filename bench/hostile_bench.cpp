// Cost on hostile input of the readers that take outside bytes whole: chunked re-signing of
// streamed uploads, URL host parsing and text-body template replacement, at 1, 16 and 64 MiB.
// Each case reports its time and the peak heap bytes it held beyond what it was given
// ("peak_heap"), counted by the replaced global allocation functions. Two more serve hostile
// requests through the HTTP/1.1 serving loop and the filter chains over an in-memory stream: a
// head of about 400 KB of Connection fields, and a body of 100,000 one-byte chunks ("frames":
// the body frames the upstream got, each one upstream write). The last runs the header injector
// on 10,000 to 100,000 replace filters, as one request of a hostile directive would.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "allocation_counter.hpp"
#include "aws/chunked.hpp"
#include "proxy/filters/headers_injector.hpp"
#include "proxy/http1/http1_server.hpp"
#include "proxy/testing/directives.hpp"
#include "proxy/testing/fake_resolution.hpp"
#include "proxy/testing/filter_exchange.hpp"
#include "proxy/testing/memory_stream.hpp"
#include "types/inject_filters.hpp"
#include "url/host.hpp"

namespace {

using namespace kestro;

constexpr size_t kMiB = 1024 * 1024;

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
    size_t base = reset_heap_peak();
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
    peak = std::max(peak, g_heap_peak.load() - base);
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
    size_t base = reset_heap_peak();
    auto parsed = url::parse_host(host);
    benchmark::DoNotOptimize(parsed);
    if (!parsed) state.SkipWithError("host parsing failed");
    peak = std::max(peak, g_heap_peak.load() - base);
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
  auto filter =
      *types::BodyFilter::create(std::string(4096, 'v'), "p", types::InjectAction::Replace);
  size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = body;
    size_t base = reset_heap_peak();
    state.ResumeTiming();
    auto r = filter.apply_to_text_body(copy);
    benchmark::DoNotOptimize(r);
    if (r) state.SkipWithError("the limit was not applied");
    state.PauseTiming();
    peak = std::max(peak, g_heap_peak.load() - base);
    state.ResumeTiming();
  }
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// Reads the request body frame by frame and frames each piece as a chunk, as the HTTP client
// does on its way upstream.
class ChunkingUpstream final : public proxy::UpstreamSending {
 public:
  boost::asio::awaitable<Result<proxy::UpstreamAnswer>> send(proxy::ExchangeContext&,
                                                             http::Request request) override {
    for (;;) {
      auto frame = co_await request.body->next_frame();
      if (!frame) break;
      auto* data = std::get_if<http::DataFrame>(&*frame);
      if (data == nullptr) break;
      ++frames;
      std::string piece = fmt::format("{:x}\r\n", data->bytes.size());
      piece += data->bytes;
      piece += "\r\n";
      benchmark::DoNotOptimize(piece);
    }
    http::Response response;
    response.body = http::memory_body("ok");
    co_return proxy::UpstreamAnswer{std::move(response), std::nullopt};
  }
  size_t frames = 0;
};

class NoLookup final : public proxy::DnsForwardLookup {
 public:
  boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve(std::string) override {
    co_return fail("no lookups here");
  }
};

void serve_hostile(benchmark::State& state, const std::string& request) {
  auto upstream = std::make_shared<ChunkingUpstream>();
  proxy::HttpHandlerOptions o;
  o.services.upstream = upstream;
  o.services.dns = std::make_shared<NoLookup>();
  o.services.metrics = std::make_shared<proxy::ProxyMetrics>();
  proxy::HttpHandler handler(std::move(o));
  size_t answered = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    proxy::testing::MemoryStream stream(io.get_executor(), request);
    auto connection = handler.new_connection_state({}, std::nullopt, 8000);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await proxy::serve_http1_connection(stream, connection, handler);
        },
        boost::asio::detached);
    io.run();
    answered += stream.output().starts_with("HTTP/1.1 200 ") ? 1 : 0;
  }
  if (answered != static_cast<size_t>(state.iterations()))
    state.SkipWithError("the request was not answered 200");
  state.counters["frames"] =
      static_cast<double>(upstream->frames) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
}

// About 400 KB of "Connection: oN" fields, 5,000 options named in turn.
void BM_ServeConnectionOptionsHead(benchmark::State& state) {
  std::string request = "GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n";
  for (size_t i = 0; request.size() + 64 < proxy::kMaxReadBuffer - 1000; ++i) {
    request += fmt::format("Connection: o{}\r\n", i % 5000);
  }
  request += "\r\n";
  serve_hostile(state, request);
}

// 100,000 chunks of one byte each (600 KB on the wire).
void BM_ServeOneByteChunks(benchmark::State& state) {
  std::string request =
      "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < 100000; ++i) request += "1\r\nx\r\n";
  request += "0\r\n\r\n";
  serve_hostile(state, request);
}

// A directive of `state.range(0)` replace header filters, each naming a header of its own, run
// through HeadersInjector on a request of five headers: the work of one request ("headers": the
// headers the request then has).
void BM_InjectReplaceHeaders(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  auto directive = proxy::testing::make_directive(
      {.extra_target =
           R"(,"filters":{"inject":{"http":{"headers":[{"x-h":"v","action":"replace"}]}}})"});
  auto& filters = std::get<directive::AgentProxyDirectiveFiltersInjectHTTP>(
                      directive.server_workload.filters->inject.content)
                      .header_filters;
  filters.clear();
  for (size_t i = 0; i < count; ++i) {
    filters.push_back(
        {fmt::format("X-Header-{}", i), fmt::format("value-{}", i), types::InjectAction::Replace});
  }
  proxy::filters::HeadersInjector injector(
      std::make_shared<proxy::testing::MapCredentials>(std::map<std::string, std::string>{}));
  size_t headers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    proxy::testing::FilterExchange exchange;
    exchange.context.set_directive(directive);
    exchange.request("http://svc.test/", {{"host", "svc.test"},
                                          {"accept", "*/*"},
                                          {"user-agent", "bench"},
                                          {"x-header-7", "client"},
                                          {"content-length", "0"}});
    state.ResumeTiming();
    exchange.run(injector);
    headers = exchange.message.request->head.headers.size();
  }
  state.counters["headers"] = static_cast<double>(headers);
}

BENCHMARK(BM_ResignSmallFrames)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResignOneHugeChunk)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostManyInternationalLabels)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextBodyReplacement)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServeConnectionOptionsHead)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ServeOneByteChunks)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_InjectReplaceHeaders)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
