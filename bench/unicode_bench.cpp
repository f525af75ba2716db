// Word scan over a 1 KiB header value: the inner loop of every template-variable search.
#include <benchmark/benchmark.h>

#include <string>

#include "base/unicode.hpp"

namespace {

size_t count_words(std::string_view text) {
  size_t words = 0, i = 0;
  bool in_word = false;
  while (i < text.size()) {
    size_t len = 1;
    bool w = kestro::unicode::word_at(text, i, len);
    if (w && !in_word) ++words;
    in_word = w;
    i += len;
  }
  return words;
}

std::string make_value(bool non_ascii) {
  std::string s;
  const std::string piece = non_ascii ? "Bearer-tökén_Ωμέγα.日本語 " : "Bearer abc.def-ghi_jkl ";
  while (s.size() < 1024) s += piece;
  s.resize(1024);
  return s;
}

void BM_WordScanAscii(benchmark::State& state) {
  std::string v = make_value(false);
  for (auto _ : state) benchmark::DoNotOptimize(count_words(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_WordScanAscii);

void BM_WordScanNonAscii(benchmark::State& state) {
  std::string v = make_value(true);
  for (auto _ : state) benchmark::DoNotOptimize(count_words(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_WordScanNonAscii);

}  // namespace

BENCHMARK_MAIN();
