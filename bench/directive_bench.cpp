// Directive reading throughput: the realistic directive of the tests (HTTP inject with an AWS
// signature, three edge functions, six collect requests), the same directive grown to about
// 10 KiB with further collect requests and edge functions, and a 1 MiB directive whose bulk is
// one unknown member that the reader skips.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "allocation_counter.hpp"
#include "directive/reader.hpp"

namespace {

std::string fixture() {
  auto path = std::filesystem::path(__FILE__).parent_path() /
              "../lib/directive/testdata/full_directive.json";
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  if (s.str().empty()) std::abort();
  return s.str();
}

// Inserts `member` (a `"key": value` text) right after the root's opening brace.
std::string with_member(std::string text, const std::string& member) {
  return text.insert(text.find('{') + 1, member + ",");
}

std::string grown_to_10k() {
  std::string text = fixture();
  std::string collect, edge;
  for (int i = 0; text.size() + collect.size() + edge.size() < 10 * 1024; ++i) {
    collect += R"({ "type": "http.header", "format": "text", "path": "x-extra-)" +
               std::to_string(i) + R"(" },)" + "\n      ";
    edge += R"({ "type": "encode", "encodeArgs": { "encoding": "base64", "input": "$IN_)" +
            std::to_string(i) + R"(", "fieldTemplate": "$OUT_)" + std::to_string(i) +
            R"(", "cacheDuration": 60 } },)" + "\n    ";
  }
  text.insert(text.find("\"collect\": [") + 12, "\n      " + collect);
  text.insert(text.find("\"edgeFunctions\": [") + 18, "\n    " + edge);
  return text;
}

std::string with_large_unknown_member() {
  std::string bulk = "[";
  while (bulk.size() < 1024 * 1024) {
    bulk +=
        R"({"name":"item","values":[1,2.5,-3e2,true,null],"nested":{"a":"text with \"escapes\" \u00e9"}},)";
  }
  bulk.back() = ']';
  return with_member(fixture(), "\"futureExtension\": " + bulk);
}

void read_directive(benchmark::State& state, const std::string& text) {
  uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto d = kestro::directive::parse_directive_json(text);
    if (!d) state.SkipWithError(d.error().message().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["allocs"] =
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before) /
      static_cast<double>(state.iterations());
}

void BM_RealisticDirective(benchmark::State& state) {
  static const std::string text = fixture();
  read_directive(state, text);
}
BENCHMARK(BM_RealisticDirective);

void BM_Directive10KiB(benchmark::State& state) {
  static const std::string text = grown_to_10k();
  read_directive(state, text);
}
BENCHMARK(BM_Directive10KiB);

void BM_Directive1MiBUnknownMember(benchmark::State& state) {
  static const std::string text = with_large_unknown_member();
  read_directive(state, text);
}
BENCHMARK(BM_Directive1MiBUnknownMember);

}  // namespace

BENCHMARK_MAIN();
