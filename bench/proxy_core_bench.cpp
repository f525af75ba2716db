// The proxy's serving loop and its 25 filters (all but the upstream send doing nothing yet) for
// keep-alive GETs on one connection, over an in-memory stream: CPU per request, the heap
// allocations per request ("allocs_per_request", operator new on the benchmark's thread, and
// "frame_allocs_per_request", the aligned allocations through which Asio gets the coroutine frames
// its recycling cache does not hold) and the calls to the kernel's random source per request
// ("getrandom_per_request").

#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/events/event_queue.hpp"
#include "proxy/http1/http1_server.hpp"
#include "proxy/testing/memory_stream.hpp"
#include "proxy/testing/serving_stubs.hpp"

// A count only, on this thread: cheap enough not to change the figure it sits beside.
thread_local uint64_t t_allocations = 0;
thread_local uint64_t t_aligned_allocations = 0;

// The kernel's random source, counted the same way ("getrandom_per_request": event ids and
// anything else drawing from it); the call itself goes to the kernel unchanged.
thread_local uint64_t t_getrandom_calls = 0;

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  ++t_getrandom_calls;
  return syscall(SYS_getrandom, buffer, length, flags);
}

void* operator new(std::size_t size) {
  ++t_allocations;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ++t_aligned_allocations;
  void* p = nullptr;
  return posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) == 0
             ? p
             : nullptr;
}
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kestro;

void BM_KeepAliveGet(benchmark::State& state) {
  boost::asio::io_context io;
  auto options = proxy::testing::stub_serving_options();
  // The access events are built and serialized as in production; they go to no reporter. (The
  // process-wide queue has no reader here: it would grow to its bound and then drop every event
  // with a warning line.)
  options.services.events = std::make_shared<proxy::DiscardingEventQueue>();
  proxy::HttpHandler handler(std::move(options));
  proxy::testing::MemoryStream stream(io.get_executor(), "", false);
  auto connection = handler.new_connection_state({}, std::nullopt, 8000);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await proxy::serve_http1_connection(stream, connection, handler);
      },
      boost::asio::detached);
  const std::string request =
      "GET http://10.0.0.1:8080/path HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n"
      "User-Agent: bench\r\nAccept: */*\r\n\r\n";
  const uint64_t allocations_before = t_allocations;
  const uint64_t aligned_before = t_aligned_allocations;
  const uint64_t getrandom_before = t_getrandom_calls;
  for (auto _ : state) {
    stream.feed(request);
    while (stream.output().find("\r\n\r\nok") == std::string::npos) io.run_one();
    stream.output().clear();
  }
  state.counters["allocs_per_request"] = benchmark::Counter(
      static_cast<double>(t_allocations - allocations_before), benchmark::Counter::kAvgIterations);
  state.counters["frame_allocs_per_request"] =
      benchmark::Counter(static_cast<double>(t_aligned_allocations - aligned_before),
                         benchmark::Counter::kAvgIterations);
  state.counters["getrandom_per_request"] =
      benchmark::Counter(static_cast<double>(t_getrandom_calls - getrandom_before),
                         benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveGet);

}  // namespace

BENCHMARK_MAIN();
