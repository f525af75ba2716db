#include "control_plane/fake_upstream_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>

namespace kestro::testing {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kAwait);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf, n), kAwait);
    (void)w;
    if (wec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

// Starts the two directions of a tunnel. Both sockets send what they are given at once: with
// Nagle's algorithm a relay would hold back the small tail of a write (a response's last frame)
// until the peer's delayed acknowledgement, about 40 ms per round trip.
void start_tunnel(asio::io_context& io, const std::shared_ptr<tcp::socket>& client,
                  const std::shared_ptr<tcp::socket>& upstream) {
  boost::system::error_code ignored;
  client->set_option(tcp::no_delay(true), ignored);
  upstream->set_option(tcp::no_delay(true), ignored);
  asio::co_spawn(io, pump(client, upstream), asio::detached);
  asio::co_spawn(io, pump(upstream, client), asio::detached);
}
}  // namespace

struct FakeUpstreamProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mutex;
  Script script;
  std::vector<std::string> requests;

  asio::awaitable<void> serve(tcp::socket client_socket) {
    auto client = std::make_shared<tcp::socket>(std::move(client_socket));
    std::string head;
    auto [ec, n] =
        co_await asio::async_read_until(*client, asio::dynamic_buffer(head), "\r\n\r\n", kAwait);
    if (ec) co_return;
    Script s;
    {
      std::lock_guard lock(mutex);
      requests.push_back(head.substr(0, n));
      s = script;
    }
    if (s.mode == Mode::CloseBeforeReply) co_return;
    // "CONNECT host:port HTTP/1.1"
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    std::optional<uint16_t> routed;
    if (!s.routes.empty()) {
      auto route = s.routes.find(target);
      if (route == s.routes.end()) {
        static const std::string kRefused = "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n";
        auto [rwec, rw] = co_await asio::async_write(*client, asio::buffer(kRefused), kAwait);
        (void)rwec;
        (void)rw;
        co_return;
      }
      routed = route->second;
    }
    std::string out = s.reply_head + s.extra_bytes;
    auto [wec, w] = co_await asio::async_write(*client, asio::buffer(out), kAwait);
    (void)w;
    if (wec || s.mode == Mode::ReplyAndClose) co_return;
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto upstream = std::make_shared<tcp::socket>(io);
    if (routed) {
      auto [rcec] = co_await upstream->async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), *routed), kAwait);
      if (rcec) co_return;
      start_tunnel(io, client, upstream);
      co_return;
    }
    tcp::resolver resolver(io);
    auto [rec, results] = co_await resolver.async_resolve(host, target.substr(colon + 1), kAwait);
    if (rec) co_return;
    auto [cec, endpoint] = co_await asio::async_connect(*upstream, results, kAwait);
    (void)endpoint;
    if (cec) co_return;
    start_tunnel(io, client, upstream);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeUpstreamProxy::FakeUpstreamProxy(Script script) : impl_(std::make_shared<Impl>()) {
  impl_->script = std::move(script);
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

FakeUpstreamProxy::~FakeUpstreamProxy() {
  impl_->io.stop();
  thread_.join();
}

void FakeUpstreamProxy::set_script(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

std::vector<std::string> FakeUpstreamProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace kestro::testing
