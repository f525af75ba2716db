// Hostile JSON shapes at 1, 4, 16 and 64 MiB, read as directives: time and peak heap per document.
// The figures grow linearly with the size, and no reading holds much more than the per-document
// memory budget (64 MiB): the larger documents end with the budget error. A collect element that
// no kind accepts becomes a generic value read after its buffered copy is released.
//
// Shapes: a collect list element `[0,0,...]` (every internally tagged kind accepts the tag 0 and
// reads the rest as its body), an element that is a long object with its tag last, a list of
// empty lists, a long string full of escapes, a list of small nested lists and objects, a list of
// one-letter strings, a list of escaped one-letter strings (each a copy in the store), and a list
// of one-member objects.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "directive/reader.hpp"
#include "allocation_counter.hpp"

namespace {

std::string directive_with_collect(const std::string& element) {
  return R"({"version":"1","id":"d","issuedAt":"i","expirationTime":"e",)"
         R"("targetWorkload":{"action":"forward","collect":[)" +
         element + "]}}";
}

std::string repeat_to(size_t bytes, const std::string& open, const std::string& item,
                      const std::string& close) {
  std::string s = open;
  s.reserve(bytes + item.size() + close.size());
  while (s.size() < bytes) s += item;
  s.pop_back();  // the last separator
  return s + close;
}

std::string shape(int kind, size_t bytes) {
  switch (kind) {
    case 0:
      return directive_with_collect(repeat_to(bytes, "[", "0,", "]"));
    case 1: {
      std::string members;
      for (size_t i = 0; members.size() < bytes; ++i)
        members += "\"k" + std::to_string(i) + "\":0,";
      return directive_with_collect("{" + members + "\"type\":0}");
    }
    case 2:
      return directive_with_collect(repeat_to(bytes, "[", "[],", "]"));
    case 4:
      return directive_with_collect(repeat_to(bytes, "[", "[[{\"a\":[0]}]],", "]"));
    case 5:
      return directive_with_collect(repeat_to(bytes, "[", "\"a\",", "]"));
    case 6:
      return directive_with_collect(repeat_to(bytes, "[", "\"\\n\",", "]"));
    case 7:
      return directive_with_collect(repeat_to(bytes, "[", "{\"\":0},", "]"));
    default:  // 3
      return directive_with_collect("{\"type\":\"os.environment\",\"path\":\"" +
                                    repeat_to(bytes, "", "\\u00e9\\n,", "") + "\"}");
  }
}

void BM_HostileDirective(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const size_t mib = static_cast<size_t>(state.range(1));
  const std::string text = shape(kind, mib << 20);
  bool failed = false;
  size_t peak = 0;
  for (auto _ : state) {
    size_t base = reset_heap_peak();
    auto d = kestro::directive::parse_directive_json(text);
    failed = !d.has_value();
    peak = std::max(peak, g_heap_peak.load() - base);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["budget_error"] = failed ? 1 : 0;
}
BENCHMARK(BM_HostileDirective)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {1, 4, 16, 64}})
    ->ArgNames({"shape", "MiB"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A 200 MiB string of escapes "\\u00e9\\n," in one document (the shape above, built in place so
// that the process holds the text once): the reading ends with the budget error, its peak heap
// near the budget. "max_rss_MiB" is the process's peak resident size so far, the text included;
// run alone for the figure of this case only:
//   json_hostile_bench --benchmark_filter=EscapedStringOf200MiB
void BM_EscapedStringOf200MiB(benchmark::State& state) {
  const size_t bytes = size_t{200} << 20;
  const std::string head =
      R"({"version":"1","id":"d","issuedAt":"i","expirationTime":"e",)"
      R"("targetWorkload":{"action":"forward","collect":[{"type":"os.environment","path":")";
  const std::string tail = "\"}]}}";
  const std::string item = "\\u00e9\\n,";
  std::string text;
  text.reserve(head.size() + bytes + item.size() + tail.size());
  text += head;
  while (text.size() < head.size() + bytes) text += item;
  text += tail;
  bool failed = false;
  size_t peak = 0;
  for (auto _ : state) {
    size_t base = reset_heap_peak();
    auto d = kestro::directive::parse_directive_json(text);
    failed = !d.has_value();
    peak = std::max(peak, g_heap_peak.load() - base);
    benchmark::DoNotOptimize(d);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
  state.counters["budget_error"] = failed ? 1 : 0;
}
BENCHMARK(BM_EscapedStringOf200MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
