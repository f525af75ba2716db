// The cost of a log record: below the threshold (one comparison, nothing formatted) and accepted
// (line built and handed to a sink that discards it).
#include <benchmark/benchmark.h>

#include <spdlog/sinks/null_sink.h>

#include "base/logging.hpp"
#include "base/task_context.hpp"

namespace {

using namespace kestro;

constexpr log::Target kLog{"kestro_proxy::tls_decryption"};

void BM_RecordBelowThreshold(benchmark::State& state) {
  log::install({log::LevelFilter::Info, {std::make_shared<spdlog::sinks::null_sink_mt>()}, {}});
  std::string host = "s3.us-east-1.amazonaws.com";
  for (auto _ : state) kLog.debug("Issuing a certificate for {} on port {}", host, 443);
  log::uninstall();
}
BENCHMARK(BM_RecordBelowThreshold);

void BM_RecordAcceptedInATask(benchmark::State& state) {
  log::install({log::LevelFilter::Info, {std::make_shared<spdlog::sinks::null_sink_mt>()}, {}});
  TaskContext task{4711, nullptr};
  TaskContextGuard guard(&task);
  std::string host = "s3.us-east-1.amazonaws.com";
  for (auto _ : state) kLog.info("Issuing a certificate for {} on port {}", host, 443);
  log::uninstall();
}
BENCHMARK(BM_RecordAcceptedInATask);

}  // namespace

BENCHMARK_MAIN();
