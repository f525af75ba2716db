#pragma once
// Sockets that no program this process starts inherits. Asio opens and accepts without
// close-on-exec; every socket of this program is opened with `open_close_on_exec` (close-on-exec
// from the first moment), connected with `connect_close_on_exec`, and every accepted one gets
// `set_close_on_exec` as soon as the accept completes.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kestro {

// Sets FD_CLOEXEC on `fd`.
inline boost::system::error_code set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    return {errno, boost::system::system_category()};
  }
  return {};
}

// Opens `socket` (an Asio socket or acceptor, closed) for `protocol`, with SOCK_CLOEXEC.
template <class Socket, class Protocol>
boost::system::error_code open_close_on_exec(Socket& socket, const Protocol& protocol) {
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// `boost::asio::async_connect` over `endpoints` in turn (a resolver's results or a range of
// endpoints), each attempt on a socket opened with `open_close_on_exec`: the first error-free
// connection, or the last error (`not_found` for no endpoint).
template <class Socket, class Endpoints>
boost::asio::awaitable<std::tuple<boost::system::error_code, typename Socket::endpoint_type>>
connect_close_on_exec(Socket& socket, const Endpoints& endpoints) {
  boost::system::error_code last = boost::asio::error::not_found;
  for (const auto& entry : endpoints) {
    const typename Socket::endpoint_type endpoint = entry;
    boost::system::error_code ignored;
    socket.close(ignored);
    if (auto opened = open_close_on_exec(socket, endpoint.protocol()); opened) {
      last = opened;
      continue;
    }
    auto [ec] =
        co_await socket.async_connect(endpoint, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return std::tuple{ec, endpoint};
    last = ec;
    if (ec == boost::asio::error::operation_aborted) break;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return std::tuple{last, typename Socket::endpoint_type{}};
}

}  // namespace kestro
