// The proxy's serving loop and its 25 filters (all but the upstream send doing nothing yet) for
// keep-alive GETs on one connection, over an in-memory stream: CPU per request.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/http1_server.hpp"
#include "proxy/testing/memory_stream.hpp"
#include "proxy/testing/serving_stubs.hpp"

namespace {

using namespace kestro;

void BM_KeepAliveGet(benchmark::State& state) {
  boost::asio::io_context io;
  proxy::HttpHandler handler(proxy::testing::stub_serving_options());
  proxy::testing::MemoryStream stream(io.get_executor(), "", false);
  auto connection = handler.new_connection_state({}, std::nullopt, 8000);
  boost::asio::co_spawn(io,
                        [&]() -> boost::asio::awaitable<void> {
                          co_await proxy::serve_http1_connection(stream, connection, handler);
                        },
                        boost::asio::detached);
  const std::string request = "GET http://10.0.0.1:8080/path HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n"
                              "User-Agent: bench\r\nAccept: */*\r\n\r\n";
  for (auto _ : state) {
    stream.feed(request);
    while (stream.output().find("\r\n\r\nok") == std::string::npos) io.run_one();
    stream.output().clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveGet);

}  // namespace

BENCHMARK_MAIN();
