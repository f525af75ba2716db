// What a time limit costs an operation that completes well within it: `with_timeout` over a read
// that data already waits for, as every body read and head read of a connection makes, beside
// the same read without a limit.
#include <benchmark/benchmark.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/clock.hpp"
#include "base/timeout.hpp"

namespace asio = boost::asio;
using namespace kestro;

namespace {

// `limited`: the read within a 30 s limit; otherwise the same read alone, the baseline.
void read_waiting_data(benchmark::State& state, bool limited) {
  asio::io_context io;
  asio::local::stream_protocol::socket reader(io), writer(io);
  asio::local::connect_pair(reader, writer);
  const auto clocks = system_clocks();
  std::array<char, 64> data{};
  for (auto _ : state) {
    asio::write(writer, asio::buffer(data));
    bool got = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (!limited) {
            auto [ec, n] = co_await reader.async_read_some(asio::buffer(data),
                                                           asio::as_tuple(asio::use_awaitable));
            got = !ec && n > 0;
            co_return;
          }
          auto read = co_await with_timeout(
              *clocks, Duration::from_secs(30),
              reader.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable)));
          got = read.has_value() && !std::get<0>(*read);
        },
        asio::detached);
    io.restart();
    io.run();
    if (!got) state.SkipWithError("the limited read failed");
  }
}

void BM_ReadOfWaitingData(benchmark::State& state) { read_waiting_data(state, false); }
void BM_LimitedReadOfWaitingData(benchmark::State& state) { read_waiting_data(state, true); }
BENCHMARK(BM_ReadOfWaitingData);
BENCHMARK(BM_LimitedReadOfWaitingData);

}  // namespace

BENCHMARK_MAIN();
