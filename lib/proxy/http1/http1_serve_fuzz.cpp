// Raw bytes from a client fed to the HTTP/1.1 serving loop over an in-memory stream: whatever
// arrives, serving ends without a crash and without leaking the request into a bad state.
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/http1/http1_server_impl.hpp"
#include "proxy/testing/memory_stream.hpp"

// The serving over the in-memory stream, built in this program (http1_server_impl.hpp).
template boost::asio::awaitable<std::optional<kestro::proxy::UpgradeHandoff>>
kestro::proxy::serve_http1_connection(kestro::proxy::testing::MemoryStream& stream,
                                      kestro::proxy::ConnectionState& state,
                                      kestro::proxy::HttpHandler& handler);

namespace {

class AnswerAll final : public kestro::proxy::UpstreamSending {
 public:
  boost::asio::awaitable<kestro::Result<kestro::proxy::UpstreamAnswer>> send(
      kestro::proxy::ExchangeContext&, kestro::http::Request request) override {
    auto body = co_await kestro::http::collect_body(*request.body);
    (void)body;
    kestro::http::Response response;
    response.body = kestro::http::memory_body("ok");
    co_return kestro::proxy::UpstreamAnswer{std::move(response), std::nullopt};
  }
};

class NoLookup final : public kestro::proxy::DnsForwardLookup {
 public:
  boost::asio::awaitable<kestro::Result<boost::asio::ip::tcp::endpoint>> resolve(
      std::string) override {
    co_return kestro::fail("no lookups while fuzzing");
  }
};

kestro::proxy::HttpHandler& handler() {
  static kestro::proxy::HttpHandler h([] {
    kestro::proxy::HttpHandlerOptions o;
    o.services.upstream = std::make_shared<AnswerAll>();
    o.services.dns = std::make_shared<NoLookup>();
    o.services.metrics = std::make_shared<kestro::proxy::ProxyMetrics>();
    return o;
  }());
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  kestro::proxy::testing::MemoryStream stream(
      io.get_executor(), std::string(reinterpret_cast<const char*>(data), size));
  auto state = handler().new_connection_state({}, std::nullopt, 8000);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await kestro::proxy::serve_http1_connection(stream, state, handler());
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(5));
  return 0;
}
