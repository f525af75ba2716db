#pragma once
// What goes on with a listener's connection once a part of its serving has returned: the
// takeover that serves its next part (a keep-alive connection between requests, the tunnel of an
// accepted CONNECT), how it waits while parked, and its part in the listener's graceful stop.
// The HTTP handler (http_handler.hpp) hands these back, the tunnels (tunnel.hpp) run them, and
// the listener drives them.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock.hpp"

namespace kestro::proxy {

class ConnectionTakeover;

// Why the next part of a connection's serving starts (`ConnectionTakeover::run`).
enum class ConnectionWake {
  Start,     // the takeover has just been handed the connection
  Readable,  // the parked connection's socket became readable, or it had bytes at hand
  Deadline,  // the parked connection's deadline came first
  Closed,    // the parked connection's wait failed: its socket closed (a stop) or it was cut
};

// How a connection waits while parked between two parts of its serving: until its socket becomes
// readable or `deadline` comes on `clocks`. The listener waits for it with no coroutine of the
// serving's (on a context run by one thread, with none at all), so that an idle connection holds
// the listener's record of it and the takeover's record only.
struct ConnectionParking {
  const Clocks* clocks = nullptr;
  MonotonicTime deadline{};
  bool ready = false;  // bytes are at hand already: no wait
};

// What follows a part of a connection's serving: `park` set, the same takeover waits as it says
// and then runs again; `next` set, that one takes the connection over; neither, the connection
// is over.
struct ConnectionStep {
  std::optional<ConnectionParking> park;
  std::unique_ptr<ConnectionTakeover> next;
};

// What goes on with a connection once the handler's part has returned to the listener: a
// keep-alive connection between its requests, the tunnel of an accepted CONNECT. The listener
// runs it on the same socket as the connection's own parts (so that its stop closes and awaits
// it like any other connection), part by part, waiting in between as each part asks.
class ConnectionTakeover {
 public:
  virtual ~ConnectionTakeover() = default;
  // Serves the next part. `socket` stays the listener's, used in place.
  virtual boost::asio::awaitable<ConnectionStep> run(boost::asio::ip::tcp::socket& socket,
                                                     ConnectionWake wake) = 0;
  // True while the connection is still an HTTP connection of the listener's (counted as open);
  // false once it has become a tunnel.
  virtual bool counted_as_open() const noexcept { return false; }
};

// A connection's part in a graceful stop of its listener, touched only on the connection's own
// executor. The serving marks each request from its whole head to its answer (`Busy`); a stop
// closes the socket of a connection outside such a span at once (an idle wait, a head still
// arriving, a relayed tunnel, a handler that marks nothing), and one inside it once the answer
// is out: the serving sees `requested()`, answers with "Connection: close" and ends. A decrypted
// tunnel's requests are served under the same stop, and its socket is the one closed.
class GracefulStop {
 public:
  explicit GracefulStop(boost::asio::ip::tcp::socket& socket) noexcept : socket_(&socket) {}
  GracefulStop(const GracefulStop&) = delete;
  GracefulStop& operator=(const GracefulStop&) = delete;

  void request() {
    requested_ = true;
    if (busy_ == 0) close();
  }
  bool requested() const noexcept { return requested_; }
  // The forced end: the socket closes whatever is under way.
  void close() {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }

  class Busy {
   public:
    explicit Busy(GracefulStop* stop) noexcept : stop_(stop) {
      if (stop_) ++stop_->busy_;
    }
    ~Busy() {
      if (stop_) --stop_->busy_;
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    GracefulStop* stop_;
  };

 private:
  boost::asio::ip::tcp::socket* socket_;
  unsigned busy_ = 0;
  bool requested_ = false;
};

}  // namespace kestro::proxy
