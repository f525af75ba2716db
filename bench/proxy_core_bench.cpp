// The proxy's serving loop and its 25 filters (all but the upstream send doing nothing yet) for
// keep-alive GETs on one connection, over an in-memory stream: CPU per request.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/http1_server.hpp"
#include "proxy/testing/memory_stream.hpp"

namespace {

using namespace kestro;

class AnswerAll final : public proxy::UpstreamSending {
 public:
  boost::asio::awaitable<Result<proxy::UpstreamAnswer>> send(proxy::ExchangeContext&,
                                                             http::Request) override {
    http::Response response;
    response.body = http::memory_body("ok");
    co_return proxy::UpstreamAnswer{std::move(response), std::nullopt};
  }
};

class LiteralLookup final : public proxy::DnsForwardLookup {
 public:
  boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve(std::string a) override {
    co_return *proxy::literal_socket_address(a);
  }
};

void BM_KeepAliveGet(benchmark::State& state) {
  boost::asio::io_context io;
  proxy::HttpHandlerOptions options;
  options.services.upstream = std::make_shared<AnswerAll>();
  options.services.dns = std::make_shared<LiteralLookup>();
  options.services.metrics = std::make_shared<proxy::ProxyMetrics>();
  proxy::HttpHandler handler(std::move(options));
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
