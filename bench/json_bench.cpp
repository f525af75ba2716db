// JSON reading throughput: skipping a 1 MiB unknown member, reading a 16 KiB document of typed
// records, reading generic values, and writing compact text. Allocations per iteration are
// counted to show that matching keys allocates nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "allocation_counter.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace bench {

enum class Mode { full, none };

struct Item {
  std::string id;
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  Mode mode = Mode::full;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  uint64_t timeout = 0;
};

struct Batch {
  std::string version;
  std::vector<Item> items;
};

}  // namespace bench

namespace kestro::json {
template <>
struct JsonEnum<bench::Mode> {
  static constexpr VariantName names[] = {{"fullVerification", 0}, {"noVerification", 1}};
  static constexpr VariantTable table{"enum Mode", names, 2};
};
template <>
struct JsonRecord<bench::Item> {
  using T = bench::Item;
  static constexpr std::string_view expecting = "struct Item";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("host", &T::host), required("port", &T::port),
      null_as_default("tls", &T::tls), defaulted("mode", &T::mode), defaulted("tags", &T::tags),
      optional("note", &T::note), defaulted("timeout", &T::timeout));
};
template <>
struct JsonRecord<bench::Batch> {
  using T = bench::Batch;
  static constexpr std::string_view expecting = "struct Batch";
  static constexpr auto fields =
      std::make_tuple(required("version", &T::version), required("items", &T::items));
};
}  // namespace kestro::json

namespace {

using namespace kestro::json;

// About 1 MiB of mixed JSON: objects, arrays, strings (some escaped), numbers, literals.
std::string big_value() {
  std::string v = "[";
  int i = 0;
  while (v.size() < (1u << 20)) {
    if (i++) v += ',';
    v +=
        R"({"name":"server-)" + std::to_string(i) +
        R"(.example.internal","path":"/v1/items/\u00e9t\u00e9","count":123456,"ratio":-0.125e-3,)"
        R"("tags":["alpha","beta","gamma"],"enabled":true,"parent":null,"nested":{"a":[1,2,[3,4]]}})";
  }
  v += ']';
  return v;
}

void BM_SkipUnknownMember(benchmark::State& state) {
  std::string doc = R"({"items":[],"unknown":)" + big_value() + R"(,"version":"1"})";
  for (auto _ : state) {
    auto r = read_json<bench::Batch>(doc);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SkipUnknownMember);

std::string records_document() {
  std::string doc = R"({"version":"1.0.0","items":[)";
  int i = 0;
  while (doc.size() < 16 * 1024 - 300) {
    if (i) doc += ',';
    doc += R"({"id":"3f2b6c1e-)" + std::to_string(1000 + i) + R"(","host":"api-)" +
           std::to_string(i) +
           R"(.service.example.com","port":8443,"tls":true,"mode":"noVerification",)"
           R"("tags":["prod","eu-west-1"],"note":null,"timeout":30,"extra":{"ignored":[1,2]}})";
    ++i;
  }
  doc += "]}";
  return doc;
}

void BM_ReadRecords(benchmark::State& state) {
  std::string doc = records_document();
  uint64_t allocations = 0;
  size_t items = 0;
  for (auto _ : state) {
    uint64_t before = g_allocations.load(std::memory_order_relaxed);
    auto r = read_json<bench::Batch>(doc);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (!r) state.SkipWithError("read failed");
    items = r->items.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  // Each item has 9 keys; the allocations are the owned results (strings, vectors), not keys.
  state.counters["items"] = static_cast<double>(items);
  state.counters["allocs_per_doc"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadRecords);

void BM_ParseGenericValue(benchmark::State& state) {
  std::string doc = records_document();
  for (auto _ : state) {
    auto v = parse_json_value(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseGenericValue);

void BM_WriteCompact(benchmark::State& state) {
  auto v = parse_json_value(records_document());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = to_compact_json(*v, NumberForm::source_text);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteCompact);

}  // namespace

BENCHMARK_MAIN();
