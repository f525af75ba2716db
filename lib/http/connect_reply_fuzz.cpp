// An upstream proxy's answer to CONNECT: any bytes, served by a loopback peer to
// `connect_tunnel` over a real TCP connection. A tunnel opens only on a 2xx status, and the bytes
// it hands back as the tunnel's first are the end of what the proxy sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connect_tunnel.hpp"
#include "testing/fuzz_peer.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<int> open_tunnel(uint16_t port, std::string_view reply) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            asio::as_tuple(asio::use_awaitable));
  // A loopback connect can fail when a long run has used up the ephemeral ports: that says
  // nothing of the reply's reader.
  if (ec) co_return 0;
  auto tunnel = co_await kestro::http::connect_tunnel(socket, "origin.test:443");
  if (tunnel) {
    if (tunnel->status < 200 || tunnel->status > 299) std::abort();
    if (!reply.ends_with(tunnel->early_data)) std::abort();
  }
  co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  return kestro::testing::answer_one_connection<int>(
      reply, [&reply](uint16_t port) { return open_tunnel(port, reply); });
}
