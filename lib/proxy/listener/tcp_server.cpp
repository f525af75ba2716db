#include "proxy/listener/tcp_server.hpp"

#include <unistd.h>

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/close_on_exec.hpp"
#include "base/logging.hpp"
#include "base/one_thread.hpp"
#include "base/task_group.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "proxy/exchange/error.hpp"
#include "proxy/listener/connection_counts.hpp"
#include "proxy/listener/exact_size_allocator.hpp"
#include "proxy/listener/parked_connections.hpp"
#include "proxy/listener/peer_owner.hpp"

namespace kestro::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr log::Target kLog{"kestro_proxy::tcp_server"};

// Makes the calling part of a connection's serving take its cancellations itself: a graceful one
// (total) asks `stop` for a graceful stop and goes no further, a forced one (terminal) closes the
// socket and is handed on to the pending operation. Both come on the task's executor, where the
// connection runs. A cancellation leaves the pending operation with `operation_aborted` (no
// exception), so that the part can still finish its step. No coroutine of its own: a connection
// holds its part's frame and what that awaits, no more. False when a forced stop came before the
// part started: the connection closes unserved.
asio::awaitable<bool> take_stops(GracefulStop& stop) {
  auto forced = [](asio::cancellation_type type) {
    return (type & asio::cancellation_type::terminal) != asio::cancellation_type::none;
  };
  // A stop asked for before this task started is in its state.
  asio::cancellation_type asked = (co_await asio::this_coro::cancellation_state).cancelled();
  if (forced(asked)) {
    stop.close();
    co_return false;
  }
  // Named locals: g++ 12 destroys a temporary of a `co_await` expression twice.
  auto take = [&stop, forced](asio::cancellation_type type) {
    if (forced(type)) {
      stop.close();
      return asio::cancellation_type::terminal;
    }
    if (type != asio::cancellation_type::none) stop.request();
    return asio::cancellation_type::none;
  };
  auto hand_on = [](asio::cancellation_type type) { return type; };
  co_await asio::this_coro::reset_cancellation_state(take, hand_on);
  co_await asio::this_coro::throw_if_cancelled(false);
  if (asked != asio::cancellation_type::none) stop.request();
  co_return true;
}

// What every connection of a listener shares.
struct ListenerShared {
  tcp::endpoint address;
  std::shared_ptr<ConnectionHandling> handler;
  std::shared_ptr<ProxyMetrics> metrics;
  uid_t allowed;
  std::shared_ptr<TcpConnMailboxChecking> mailbox;
  std::shared_ptr<TcpServerStats> stats;
  std::shared_ptr<ConnectionCounts> counts;
};

// The connection's owner check and the handler's part; what goes on with the connection after it.
// Counted as open in the gauge from the handler's start (`counted`).
asio::awaitable<std::unique_ptr<ConnectionTakeover>> open_connection(tcp::socket& socket,
                                                                     GracefulStop& stop,
                                                                     const ListenerShared& listener,
                                                                     bool& counted) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return nullptr;
  auto owner = peer_socket_owner(listener.address, peer);
  if (!owner || *owner != listener.allowed) {
    if (owner) {
      kLog.warn("Refusing connection from {}:{}: it belongs to uid {}, not to this user.",
                peer.address().to_string(), peer.port(), *owner);
    } else {
      kLog.warn("Refusing connection from {}:{}: {}", peer.address().to_string(), peer.port(),
                owner.error().message());
    }
    if (listener.stats) listener.stats->refused.fetch_add(1);
    socket.close(ec);
    co_return nullptr;
  }
  ConnectionHandling& handler = *listener.handler;
  listener.metrics->connection_opened(listener.address.port());
  counted = true;
  std::unique_ptr<ConnectionTakeover> takeover;
  try {
    std::optional<TimestampedPid> process =
        co_await identify_client_process(listener.mailbox.get(), peer);
    auto handed =
        co_await handler.handle_connection(socket, peer, process, listener.address.port(), stop);
    takeover = std::move(handed);
  } catch (const std::exception& e) {
    kLog.error("The {} handler failed: {}", handler.name(), e.what());
  }
  co_return takeover;
}

// The clocks' callback wait as an operation: true when `deadline` came, false when cancelled.
template <class Token>
auto async_wait_on_clocks(const Clocks& clocks, const asio::any_io_executor& executor,
                          MonotonicTime deadline, Token&& token) {
  return asio::async_initiate<Token, void(bool)>(
      [](auto completion, const Clocks* clocks, const asio::any_io_executor* executor,
         MonotonicTime deadline) {
        auto slot = asio::get_associated_cancellation_slot(completion);
        clocks->wait_until(*executor, deadline, slot,
                           [completion = std::move(completion)](bool reached) mutable {
                             std::move(completion)(reached);
                           });
      },
      token, &clocks, &executor, deadline);
}

// A parked connection's wait on a strand: for its socket to become readable and for its deadline,
// at once. A frame of its own, which a connection on a context run by one thread never makes.
asio::awaitable<ConnectionWake> park_with_own_wait(tcp::socket& socket,
                                                   const ConnectionParking& parking) {
  const asio::any_io_executor executor = socket.get_executor();
  auto [order, wait_error, reached] =
      co_await asio::experimental::make_parallel_group(
          socket.async_wait(tcp::socket::wait_read, asio::deferred),
          async_wait_on_clocks(*parking.clocks, executor, parking.deadline, asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return reached ? ConnectionWake::Deadline : ConnectionWake::Closed;
  co_return wait_error ? ConnectionWake::Closed : ConnectionWake::Readable;
}

// Counts a connection in the listener's gauge of parked ones while it lives.
class Parked {
 public:
  explicit Parked(TcpServerStats* stats) noexcept : stats_(stats) {
    if (stats_) stats_->parked.fetch_add(1);
  }
  ~Parked() {
    if (stats_) stats_->parked.fetch_sub(1);
  }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

 private:
  TcpServerStats* stats_;
};

// A connection of the listener: serves it, counted as live until the socket goes. What the
// handler hands on runs here part by part, each part a task of the listener's group. Between the
// parts of a keep-alive connection on a context run by one thread, no coroutine is left: this
// record waits for its socket alone (`wait`), its deadline kept among the context's parked
// connections (`ParkedConnections`), and the next part starts when the wait ends. Elsewhere (a
// strand of its own) the part waits for the socket and a wait on the clocks of its own, at once.
class ListenedConnection final : public TaskGroup::Parts {
 public:
  ListenedConnection(tcp::socket socket, std::shared_ptr<ListenerShared> listener,
                     const asio::io_context* context)
      : socket_(std::move(socket)),
        listener_(std::move(listener)),
        context_(context),
        stop_(socket_),
        one_thread_(runs_on_one_thread(socket_.get_executor())) {
    place_.socket = &socket_;
  }
  // Before the socket is destroyed.
  ~ListenedConnection() override { listener_->counts->closed(context_); }

  asio::awaitable<bool> run() override;

  // Parked: readable, the deadline (which cancels the wait), or the wait failed otherwise (the
  // socket closed by a stop).
  void wait(TaskGroup::Next next) override {
    parked_->enter(place_);
    if (listener_->stats) listener_->stats->parked.fetch_add(1);
    auto woken = [this, next = std::move(next)](boost::system::error_code error) mutable {
      parked_->leave(place_);
      if (listener_->stats) listener_->stats->parked.fetch_sub(1);
      if (!error) {
        wake_ = ConnectionWake::Readable;
      } else {
        wake_ =
            place_.reached && socket_.is_open() ? ConnectionWake::Deadline : ConnectionWake::Closed;
      }
      std::move(next)();
    };
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_allocator(ExactSizeAllocator<void>(), std::move(woken)));
  }

  // Idle, so a graceful stop closes the socket as a forced one does.
  void cancel_wait(asio::cancellation_type type) override {
    if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) {
      stop_.close();
    } else {
      stop_.request();
    }
  }

 private:
  tcp::socket socket_;
  const std::shared_ptr<ListenerShared> listener_;
  const asio::io_context* const context_;
  GracefulStop stop_;
  std::unique_ptr<ConnectionTakeover> rest_;
  ConnectionWake wake_ = ConnectionWake::Start;
  bool opened_ = false;   // the owner check and the handler's part have run
  bool counted_ = false;  // counted as open in the gauge
  const bool one_thread_;
  ParkedConnections* parked_ = nullptr;
  ParkedConnections::Place place_;
};

asio::awaitable<bool> ListenedConnection::run() {
  bool served = co_await take_stops(stop_);
  if (served && !opened_) {
    opened_ = true;
    std::unique_ptr<ConnectionTakeover> handed =
        co_await open_connection(socket_, stop_, *listener_, counted_);
    rest_ = std::move(handed);
  }
  const uint16_t proxy_port = listener_->address.port();
  while (served && rest_) {
    // A tunnel goes on with the socket, still live here, after the connection has stopped being
    // counted as open: a stop closes and awaits it too. One asked for while the CONNECT was
    // answered ends the connection here.
    if (wake_ == ConnectionWake::Start && stop_.requested()) break;
    if (counted_ && !rest_->counted_as_open()) {
      listener_->metrics->connection_closed(proxy_port);
      counted_ = false;
    }
    ConnectionStep step;
    try {
      ConnectionStep ran = co_await rest_->run(socket_, wake_);
      step = std::move(ran);
    } catch (const std::exception& e) {
      if (counted_) {
        kLog.error("The {} handler failed: {}", listener_->handler->name(), e.what());
      } else {
        kLog.error("The {} handler's tunnel failed: {}", listener_->handler->name(), e.what());
      }
      break;
    }
    if (step.next) {
      rest_ = std::move(step.next);
      wake_ = ConnectionWake::Start;
    } else if (step.park && step.park->ready) {
      wake_ = ConnectionWake::Readable;
    } else if (step.park && one_thread_) {
      if (!parked_ || &parked_->clocks() != step.park->clocks) {
        parked_ = &listener_->counts->parked_connections(context_, *step.park->clocks,
                                                         socket_.get_executor());
      }
      place_.deadline = step.park->deadline;
      co_return true;
    } else if (step.park) {
      Parked gauge(listener_->stats.get());
      wake_ = co_await park_with_own_wait(socket_, *step.park);
    } else {
      rest_.reset();
    }
  }
  // The socket closes before the connection stops being counted as open.
  boost::system::error_code ignored;
  socket_.close(ignored);
  if (counted_) listener_->metrics->connection_closed(proxy_port);
  counted_ = false;
  co_return false;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_memory || ec == asio::error::no_buffer_space;
}

}  // namespace

TcpServerOptions::TcpServerOptions() : allowed_uid(::geteuid()) {}

asio::awaitable<Status> run_tcp_server(tcp::acceptor& listener,
                                       std::shared_ptr<ConnectionHandling> handler,
                                       TcpServerOptions options,
                                       std::shared_ptr<TcpServerStats> stats) {
  if (!options.clocks) options.clocks = system_clocks();
  if (!options.metrics) options.metrics = ProxyMetrics::global();
  boost::system::error_code ec;
  tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) {
    co_return std::unexpected(
        Error::with_context("Unable to start the proxy", Error(ProxyError::Start, ec.message())));
  }
  kLog.info("{} handler started on address {}:{}", handler->name(), local.address().to_string(),
            local.port());
  add_listening_port(local.port());
  struct PortGuard {
    uint16_t port;
    ~PortGuard() { remove_listening_port(port); }
  } guard{local.port()};
  auto listener_shared = std::make_shared<ListenerShared>(
      ListenerShared{local, handler, options.metrics, options.allowed_uid, options.mailbox, stats,
                     std::make_shared<ConnectionCounts>(options.trimmer)});
  ConnectionCounts& counts = *listener_shared->counts;
  TaskGroup connections;
  for (;;) {
    // Each connection lives on the next worker context (the socket is accepted straight into it),
    // so all its steps run on that context's one thread; and on a strand of its own there where a
    // context has several threads, so that its serving and watchdog never run at once. A context
    // run by one thread serialises them already, and every step skips the strand's lock.
    IoExecutor worker = next_worker_executor(listener.get_executor());
    counts.reserve_socket_record(worker);
    asio::any_io_executor strand =
        runs_on_one_thread(worker) ? asio::any_io_executor(worker) : asio::make_strand(worker);
    tcp::socket socket(strand);
    auto [accept_error] =
        co_await listener.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (accept_error == asio::error::operation_aborted || !listener.is_open()) break;
    if (accept_error) {
      kLog.warn("Error accepting connection in {} handler: {}", handler->name(),
                accept_error.message());
      // Without descriptors every retry fails at once: give the system a moment.
      if (out_of_descriptors(accept_error)) {
        co_await options.clocks->sleep_for(Duration::from_millis(100));
      }
      continue;
    }
    (void)set_close_on_exec(socket.native_handle());
    if (stats) stats->accepted.fetch_add(1);
    counts.opened(&worker.context());
    connections.spawn_parts(strand, std::make_unique<ListenedConnection>(
                                        std::move(socket), listener_shared, &worker.context()));
  }
  // Stopped: the connections are drained (idle ones closed at once, requests under way answered
  // within the limit, the rest cut after it), so that none is left parked (its record and what
  // it owns) once the listener's task is over.
  // A cancellation that stopped the accept has been seen: the drain starts afresh (and a later,
  // forced one still ends its waits).
  co_await asio::this_coro::reset_cancellation_state();
  bool drained = co_await connections.drain(*options.clocks, options.drain_limit);
  if (!drained) {
    kLog.warn("{} connections of the {} handler were still busy when it stopped.",
              connections.size(), handler->name());
  }
  co_return Status{};
}

}  // namespace kestro::proxy
