#pragma once
// For fuzz targets of readers that sit behind a TCP connection (the HTTP client, the upstream
// proxy's CONNECT reply, the login's token request): a peer on 127.0.0.1, at a port the system
// picks, that answers the first connection with the fuzzer's bytes. Header only: the fuzz
// configuration builds no test library.
//
//   auto status = kestro::testing::answer_one_connection<Status>(
//       input, [](uint16_t port) -> asio::awaitable<Status> { ...connect to port... });
//
// The peer reads the request head (up to its blank line, at most 64 KiB), writes the reply,
// half-closes and reads on until the client closes. The client's coroutine runs on the same
// private io_context; once it is done the peer's connection is reset (no TIME_WAIT is left
// behind, whatever the rate of the fuzzer) and everything still pending is dropped.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestro::testing {

namespace fuzz_peer_detail {

namespace asio = boost::asio;
using asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline asio::awaitable<void> answer(tcp::acceptor& acceptor, tcp::socket& socket,
                                    std::string reply) {
  auto [accept_error] = co_await acceptor.async_accept(socket, kTuple);
  if (accept_error) co_return;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (read_error) break;
    head.append(buffer, n);
  }
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
  (void)written;
  if (write_error) co_return;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  for (;;) {
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    (void)n;
    if (read_error) break;
  }
}

// Listens on 127.0.0.1 at a port the system picks. A machine whose ephemeral ports are all taken
// for a moment (other programs' connections in TIME_WAIT) refuses the bind: that says nothing of
// the input, so the bind is tried again for up to 10 s before the run gives up with the reason.
inline void listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    acceptor.close(ec);
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "fuzz peer: no loopback port to listen on: %s\n", ec.message().c_str());
  std::abort();
}

}  // namespace fuzz_peer_detail

// Runs `client(port)` against a peer that answers with `reply`; the client's value.
template <class T, class Client>
T answer_one_connection(std::string reply, Client client) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io);
  fuzz_peer_detail::listen_on_loopback(acceptor);
  const uint16_t port = acceptor.local_endpoint().port();
  tcp::socket socket(io);
  asio::co_spawn(io, fuzz_peer_detail::answer(acceptor, socket, std::move(reply)), asio::detached);
  std::optional<T> result;
  auto run_client = [&]() -> asio::awaitable<void> { result.emplace(co_await client(port)); };
  asio::co_spawn(io, run_client(), asio::detached);
  while (!result && io.run_one() != 0) {
  }
  boost::system::error_code ignored;
  if (socket.is_open()) {
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }
  acceptor.close(ignored);
  if (!result) std::abort();  // the client's coroutine never finished
  return std::move(*result);
}

}  // namespace kestro::testing
