#pragma once
// The proxy listener: accepts connections for the life of the process and serves each in a task
// of its own (on the runtime's next worker context, `next_worker_executor`, and on a strand of its
// own there unless the context is run by one thread), counted in the proxy-port gauge.
//
// The listener is on loopback, which every local user can reach, and the proxy injects this
// user's credentials: a connection whose client socket belongs to another user is closed with a
// warning before a byte is read (the owner is looked up in the kernel's socket table).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "proxy/http1/http_handler.hpp"
#include "proxy/listener/memory_trimmer.hpp"
#include "proxy/resolution/process_identification.hpp"
#include "proxy/exchange/protocol.hpp"

namespace kestro::proxy {

struct TcpServerOptions {
  std::shared_ptr<const Clocks> clocks;   // the pause after descriptor exhaustion
  std::shared_ptr<ProxyMetrics> metrics;  // default: the process-wide record
  uid_t allowed_uid;                      // default: the effective uid
  // The source of the client process ids; none (the daemon's setup): no process information.
  std::shared_ptr<TcpConnMailboxChecking> mailbox;
  // Told of every change of the live connections' count (none: the heap is not trimmed).
  std::shared_ptr<MemoryTrimmer> trimmer;
  // The bound of each step of the connections' drain when the listener stops: idle connections
  // close at once, requests under way have this long to be answered, then the rest are cut and
  // have this long again to end.
  Duration drain_limit = Duration::from_secs(5);
  TcpServerOptions();
};

struct TcpServerStats {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<int64_t> parked{0};  // connections now idle between two parts of their serving
};

// Accepts until the listener is closed or the task is cancelled, then drains the connections
// (`drain_limit`); fails only when the listener's address cannot be read ("Unable to start the
// proxy").
boost::asio::awaitable<Status> run_tcp_server(boost::asio::ip::tcp::acceptor& listener,
                                              std::shared_ptr<ConnectionHandling> handler,
                                              TcpServerOptions options = {},
                                              std::shared_ptr<TcpServerStats> stats = nullptr);

}  // namespace kestro::proxy
