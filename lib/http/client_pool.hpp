#pragma once
// The HTTP client's pool of kept-alive connections (the client's files; not for other users): idle
// connections by connection key, each taken back at most `max_idle_per_origin` an origin, and the
// sweeper that closes those idle for `idle_timeout`. The sweeper is a task of the pool's group: it
// runs with a task context, a failure in it is reported, and the client's end cancels it.

#include <poll.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "http/tls_stream.hpp"

namespace kestro::http::client_detail {

using ClientTlsStream = TlsStream<boost::asio::ip::tcp::socket>;

// The most read room a pooled connection keeps between its requests.
constexpr size_t kIdleBufferRoom = 4 * 1024;

// One kept-alive connection: a TCP socket, or TLS over it.
struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket s) : plain(std::move(s)) {}
  std::optional<boost::asio::ip::tcp::socket> plain;
  std::unique_ptr<ClientTlsStream> tls;
  boost::beast::flat_buffer buffer;
  std::string key;
  MonotonicTime idle_since{};
  bool reused = false;
  boost::asio::ip::tcp::endpoint remote;

  boost::asio::ip::tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  void close() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }
  // An idle connection that has become readable was closed by the peer (or sent junk).
  bool looks_closed() {
    pollfd p{socket().native_handle(), POLLIN, 0};
    return !socket().is_open() || ::poll(&p, 1, 0) != 0;
  }
  // Frees what only a busy connection needs: the TLS record buffers and sealed room, and a read
  // buffer grown past `kIdleBufferRoom` that holds nothing.
  void release_idle_memory() {
    if (tls) tls->release_idle_memory();
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferRoom) buffer.shrink_to_fit();
  }
  // Whether the connection holds more than an idle one should (tests).
  bool holds_busy_memory() const {
    return buffer.capacity() > kIdleBufferRoom || (tls && tls->holds_busy_buffers());
  }
};
using ConnectionPtr = std::unique_ptr<Connection>;

template <class F>
auto with_stream(Connection& c, F&& f) {
  if (c.tls) return f(*c.tls);
  return f(*c.plain);
}

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::shared_ptr<const Clocks> clocks, Duration idle_timeout,
                 size_t max_idle_per_origin);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection of `key` that is still open and within its idle time, or null.
  ConnectionPtr checkout(const std::string& key);
  // Keeps `c` idle (or closes it when the pool is closed or its origin has enough), and starts
  // the sweeper on the io_context of `ex` when none runs.
  void give_back(ConnectionPtr c, const boost::asio::any_io_executor& ex);
  // Closes every idle connection now; returns how many.
  size_t close_idle();
  // The client's end: every idle connection closed, none taken back, the sweeper cancelled.
  void close();

  size_t idle() const;
  size_t idle_holding_buffers() const;

  // The pool's tasks (the sweeper).
  TaskGroup& tasks() noexcept { return tasks_; }

 private:
  // Closes connections idle for `idle_timeout_`, sleeping on the clocks until the next one is
  // due; ends when the pool is empty, closed or cancelled.
  static boost::asio::awaitable<void> sweep(std::shared_ptr<ConnectionPool> self);

  const std::shared_ptr<const Clocks> clocks_;
  const Duration idle_timeout_;
  const size_t max_idle_per_origin_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ConnectionPtr>> idle_;
  bool closing_ = false;
  bool sweeping_ = false;
  TaskGroup tasks_;
};

}  // namespace kestro::http::client_detail
