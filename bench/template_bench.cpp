// Template-variable scanning and replacement over a 1 KiB header value, the per-request work of
// every inject filter. Reports bytes per second and heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <string>

#include "allocation_counter.hpp"
#include "types/template_variables.hpp"

namespace {

using kestro::types::find_template_variable;
using kestro::types::replace_named_template_variable;
using kestro::types::replace_template_variable;

std::string fill_to_1k(std::string piece, std::string tail = "") {
  std::string s;
  while (s.size() + piece.size() + tail.size() <= 1024) s += piece;
  s += tail;
  s.resize(1024, ' ');
  return s;
}

template <class F>
void run(benchmark::State& state, const std::string& text, F f) {
  uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(f(text));
  uint64_t allocations = g_allocations.load() - before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocations) /
                                                     static_cast<double>(state.iterations()));
}

auto replace_all = [](const std::string& t) {
  return replace_template_variable(t, "secret").is_owned();
};
auto replace_named = [](const std::string& t) {
  return replace_named_template_variable(t, "TOKEN", "secret").is_owned();
};
auto find = [](const std::string& t) { return find_template_variable(t).has_value(); };

const std::string kPlain = fill_to_1k("Bearer abc.def-ghi_jkl ");
// "$" that starts no variable: every one is a failed start.
const std::string kDollars = fill_to_1k("price $ 5, $-x ");
const std::string kNonAscii = fill_to_1k("Bearer-t\xC3\xB6k\xC3\xA9n_\xCE\xA9 ");
const std::string kOneVariable = fill_to_1k("x-padding-value ", "Bearer $TOKEN");
const std::string kManyVariables = fill_to_1k("$TOKEN:$OTHER ");
const std::string kNonAsciiVariables = fill_to_1k("$t\xC3\xB6k\xC3\xA9n \xCE\xA9 ");

void BM_FindNoVariable(benchmark::State& s) { run(s, kPlain, find); }
void BM_ReplaceNoVariable(benchmark::State& s) { run(s, kPlain, replace_all); }
void BM_ReplaceNoVariableDollars(benchmark::State& s) { run(s, kDollars, replace_all); }
void BM_ReplaceNoVariableNonAscii(benchmark::State& s) { run(s, kNonAscii, replace_all); }
void BM_ReplaceNamedNoMatch(benchmark::State& s) { run(s, kNonAsciiVariables, replace_named); }
void BM_ReplaceOneVariable(benchmark::State& s) { run(s, kOneVariable, replace_all); }
void BM_ReplaceManyVariables(benchmark::State& s) { run(s, kManyVariables, replace_all); }
void BM_ReplaceNamedMany(benchmark::State& s) { run(s, kManyVariables, replace_named); }
void BM_ReplaceNonAsciiVariables(benchmark::State& s) { run(s, kNonAsciiVariables, replace_all); }

BENCHMARK(BM_FindNoVariable);
BENCHMARK(BM_ReplaceNoVariable);
BENCHMARK(BM_ReplaceNoVariableDollars);
BENCHMARK(BM_ReplaceNoVariableNonAscii);
BENCHMARK(BM_ReplaceNamedNoMatch);
BENCHMARK(BM_ReplaceOneVariable);
BENCHMARK(BM_ReplaceManyVariables);
BENCHMARK(BM_ReplaceNamedMany);
BENCHMARK(BM_ReplaceNonAsciiVariables);

}  // namespace

BENCHMARK_MAIN();
