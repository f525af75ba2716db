// URL parsing and serialisation on the request path: the query injector parses every request
// URI and writes it back; trusted-issuer checks parse issuer URLs.

#include <benchmark/benchmark.h>

#include <string>

#include "url/percent.hpp"
#include "url/url.hpp"

namespace {

using kestro::url::Url;

void parse(benchmark::State& state, const char* input) {
  std::string text(input);
  for (auto _ : state) {
    auto url = Url::parse(text);
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void parse_and_serialise(benchmark::State& state, const char* input) {
  std::string text(input);
  for (auto _ : state) {
    auto url = Url::parse(text);
    std::string href = url->href();
    benchmark::DoNotOptimize(href);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(parse, typical,
                  "https://api.example.com/v1/objects/1234/items?limit=50&cursor=abcdef#top");
BENCHMARK_CAPTURE(parse, dot_segments_and_port, "HTTP://Example.COM:80/a/./b/../c/%2e%2E/d?x=y");
BENCHMARK_CAPTURE(parse, ipv4_host, "http://0x7f.1:8080/health");
BENCHMARK_CAPTURE(parse, ipv6_host, "http://[2001:db8::1]:8443/path");
BENCHMARK_CAPTURE(parse, idna_host,
                  "https://b\xC3\xBC"
                  "cher.example/path");
BENCHMARK_CAPTURE(parse_and_serialise, typical,
                  "https://api.example.com/v1/objects/1234/items?limit=50&cursor=abcdef#top");

void long_path(benchmark::State& state) {
  std::string text = "https://example.com";
  while (text.size() < 64 * 1024) text += "/segment";
  for (auto _ : state) {
    auto url = Url::parse(text);
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(long_path);

void form_serialise(benchmark::State& state) {
  std::string value(1024, 'a');
  for (size_t i = 0; i < value.size(); i += 16) value[i] = ' ';
  std::string out;
  for (auto _ : state) {
    out.clear();
    kestro::url::append_form_pair(out, "token", value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(form_serialise);

}  // namespace

BENCHMARK_MAIN();
