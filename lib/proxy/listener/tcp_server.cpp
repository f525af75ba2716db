#include "proxy/listener/tcp_server.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/set.hpp>
#include <fmt/format.h>

#include "base/close_on_exec.hpp"
#include "base/logging.hpp"
#include "base/one_thread.hpp"
#include "base/task_group.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "proxy/exchange/error.hpp"

namespace kestro::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr log::Target kLog{"kestro_proxy::tcp_server"};

void put_address(const asio::ip::address& a, __be32 out[4]) {
  std::memset(out, 0, 16);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), 16);
  }
}

Result<uid_t> owner_by_netlink(const tcp::endpoint& local, const tcp::endpoint& peer) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return fail(ProxyError::PeerCheck, "no socket diagnostics");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The client's socket: its source is the peer, its destination this listener.
  message.request.id.idiag_sport = htons(peer.port());
  message.request.id.idiag_dport = htons(local.port());
  put_address(peer.address(), message.request.id.idiag_src);
  put_address(local.address(), message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    ::close(fd);
    return fail(ProxyError::PeerCheck, "socket diagnostics request failed");
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  if (n <= 0) return fail(ProxyError::PeerCheck, "socket diagnostics gave no answer");
  // The messages of the reply, each checked to lie whole within what was received.
  const size_t received = static_cast<size_t>(n);
  for (size_t offset = 0; received - offset >= sizeof(nlmsghdr);) {
    auto* h = reinterpret_cast<nlmsghdr*>(reply + offset);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > received - offset) break;
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      return static_cast<uid_t>(diag->idiag_uid);
    }
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
    offset += NLMSG_ALIGN(h->nlmsg_len);
  }
  return fail(ProxyError::PeerCheck, "the client socket is not in the socket table");
}

// "0100007F:1F90" in /proc/net/tcp: the address as the kernel's 32-bit words in host order.
std::string proc_address(const tcp::endpoint& e) {
  std::string out;
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    uint32_t word;
    std::memcpy(&word, b.data(), 4);
    out = fmt::format("{:08X}", word);
  } else {
    auto b = e.address().to_v6().to_bytes();
    for (int i = 0; i < 4; ++i) {
      uint32_t word;
      std::memcpy(&word, b.data() + 4 * i, 4);
      out += fmt::format("{:08X}", word);
    }
  }
  return fmt::format("{}:{:04X}", out, e.port());
}

Result<uid_t> owner_by_proc(const tcp::endpoint& local, const tcp::endpoint& peer) {
  const char* table = peer.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return fail(ProxyError::PeerCheck, fmt::format("cannot read {}", table));
  const std::string want_local = proc_address(peer);
  const std::string want_remote = proc_address(local);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits;
    uid_t uid;
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (l == want_local && r == want_remote) return uid;
  }
  return fail(ProxyError::PeerCheck, "the client socket is not in the socket table");
}

// The parked connections of one worker context run by one thread, with the deadlines of one
// clocks: ordered by deadline, with a single wait on the clocks for the earliest, so that a parked
// connection holds no timer and no wait of its own, only its place here (in its task's frame)
// and its socket's wait for readability. When a deadline comes, its connection is taken out,
// marked as reached and its socket's wait cancelled; a connection that wakes otherwise leaves.
// Touched only on the context's one thread (the connections' steps and the clocks' completions
// all run there).
class ParkedConnections : public std::enable_shared_from_this<ParkedConnections> {
 public:
  struct Place : boost::intrusive::set_base_hook<
                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
    MonotonicTime deadline{};
    tcp::socket* socket = nullptr;
    bool reached = false;  // the deadline came: the socket's wait was cancelled for it
  };

  ParkedConnections(const Clocks& clocks, asio::any_io_executor executor)
      : clocks_(clocks), executor_(std::move(executor)) {}

  const Clocks& clocks() const noexcept { return clocks_; }

  // `place` (its deadline and socket set) waits here until it leaves or its deadline comes.
  void enter(Place& place) {
    place.reached = false;
    places_.insert(place);
    if (!waiting_ || place.deadline < wait_deadline_) wait_for(place.deadline);
  }

  // Once the socket's wait has ended, whatever ended it. The last to leave ends the clocks' wait,
  // so that none is left behind while no connection is parked.
  void leave(Place& place) {
    place.unlink();
    if (places_.empty()) stop_waiting();
  }

 private:
  struct ByDeadline {
    bool operator()(const Place& a, const Place& b) const noexcept {
      return a.deadline < b.deadline;
    }
  };
  using Places = boost::intrusive::multiset<Place, boost::intrusive::compare<ByDeadline>,
                                            boost::intrusive::constant_time_size<false>>;

  // Waits for `deadline` instead of the pending wait. Each wait has a signal of its own, kept by
  // its completion: a wait cancelled is still pending while the next one starts.
  void wait_for(MonotonicTime deadline) {
    stop_waiting();
    auto signal = std::make_unique<asio::cancellation_signal>();
    asio::cancellation_slot slot = signal->slot();
    signal_ = signal.get();
    waiting_ = true;
    wait_deadline_ = deadline;
    const uint64_t wait = ++wait_;
    clocks_.wait_until(executor_, deadline, slot,
                       [self = shared_from_this(), signal = std::move(signal), wait](bool) {
                         if (wait == self->wait_) self->wake_due();
                       });
  }

  void stop_waiting() {
    if (!waiting_) return;
    waiting_ = false;
    ++wait_;  // its completion, still to come, is dropped
    signal_->emit(asio::cancellation_type::all);
    signal_ = nullptr;
  }

  // The wait has ended: wakes every connection whose deadline has come, then waits for the next.
  void wake_due() {
    waiting_ = false;
    signal_ = nullptr;
    const MonotonicTime now = clocks_.monotonic_now();
    while (!places_.empty() && places_.begin()->deadline <= now) {
      Place& place = *places_.begin();
      places_.erase(places_.begin());
      place.reached = true;
      boost::system::error_code ignored;
      place.socket->cancel(ignored);
    }
    if (!places_.empty()) wait_for(places_.begin()->deadline);
  }

  const Clocks& clocks_;
  const asio::any_io_executor executor_;
  Places places_;
  bool waiting_ = false;  // a wait for `wait_deadline_` is pending, cancelled through `signal_`
  MonotonicTime wait_deadline_{};
  asio::cancellation_signal* signal_ = nullptr;
  uint64_t wait_ = 0;  // the number of the pending wait
};

// The listener's count of live connections, told to the trimmer at every change, and for each
// worker context the socket records made ahead and the parked connections.
class ConnectionCounts {
 public:
  explicit ConnectionCounts(std::shared_ptr<MemoryTrimmer> trimmer)
      : trimmer_(std::move(trimmer)) {}

  // Counts a connection about to start on `context` (before its task is spawned).
  void opened(const asio::io_context* context) {
    size_t live;
    {
      std::lock_guard lock(mutex_);
      live = ++count_;
      ++contexts_[context].live;
    }
    if (trimmer_) trimmer_->connections_changed(live);
  }

  // When the connection's last part ends, before its socket is destroyed.
  void closed(const asio::io_context* context) {
    size_t live;
    {
      std::lock_guard lock(mutex_);
      live = --count_;
      --contexts_[context].live;
    }
    if (trimmer_) trimmer_->connections_changed(live);
  }

  // Before a connection is accepted into `worker`'s context: makes sure that the context's
  // reactor has a spare socket record to give it.
  //
  // Asio's reactor keeps the record of every socket it has registered (about 170 bytes) in a pool
  // that never shrinks: a socket that closes leaves its record for the next one. Made one at a
  // time, as each connection is accepted, the records of a burst of connections lie between the
  // connection's own memory, one per few pages; once the burst has closed they keep all those
  // pages (freed but not returned) from being trimmed. So they are made ahead, `kRecordBatch` at
  // a time, by opening and closing that many sockets, and on a short-lived thread of their own:
  // the allocator serves a new thread from an arena of its own (glibc hands it the arena a
  // finished thread left), so the records lie side by side there. Made on this thread instead,
  // amid a busy heap, they would fill the holes the burst's freed blocks leave between its live
  // ones, a few records to a hole (after a burst of 10,000 connections, most in runs of fewer
  // than 24, on 5.5-7.5 MB of pages that held nothing else after the close). The pool holds at
  // most `kRecordBatch` records more than the most connections ever live on the context. A
  // socket that cannot be opened (no descriptors left) ends the batch early: the connections
  // then make their records themselves; without a thread to be had the batch is made here.
  void reserve_socket_record(const IoExecutor& worker) {
    {
      std::lock_guard lock(mutex_);
      PerContext& context = contexts_[&worker.context()];
      if (context.live < context.reserved) return;
      context.reserved += kRecordBatch;
    }
    // The reactor's registrations are locked: another thread may open sockets of the context.
    auto make = [&worker] {
      std::vector<tcp::socket> batch;
      batch.reserve(kRecordBatch);
      for (size_t i = 0; i < kRecordBatch; ++i) {
        boost::system::error_code ec;
        tcp::socket& socket = batch.emplace_back(worker);
        socket.open(tcp::v4(), ec);
        if (ec) break;
      }
    };
    try {
      std::thread(make).join();
    } catch (const std::system_error&) {
      make();
    }
  }

  // Where the connections of `context` (run by one thread; `executor` its plain executor) park
  // with deadlines on `clocks`. Lives as long as the listener's connections.
  ParkedConnections& parked_connections(const asio::io_context* context, const Clocks& clocks,
                                        const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    auto& parked = contexts_[context].parked;
    for (const auto& place : parked) {
      if (&place->clocks() == &clocks) return *place;
    }
    return *parked.emplace_back(std::make_shared<ParkedConnections>(clocks, executor));
  }

 private:
  static constexpr size_t kRecordBatch = 128;
  struct PerContext {
    size_t live = 0;      // connections now live on the context
    size_t reserved = 0;  // socket records made ahead for it so far
    // One for each clocks the connections park on (the handlers').
    std::vector<std::shared_ptr<ParkedConnections>> parked;
  };

  const std::shared_ptr<MemoryTrimmer> trimmer_;
  std::mutex mutex_;
  std::unordered_map<const asio::io_context*, PerContext> contexts_;
  size_t count_ = 0;
};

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

// Allocates the parked wait's operation in a block of its own size: Asio hands out its recycled
// blocks to any operation they are large enough for, and a parked connection keeps its wait for
// as long as it is idle.
template <class T>
struct ExactSizeAllocator {
  using value_type = T;
  ExactSizeAllocator() noexcept = default;
  template <class U>
  ExactSizeAllocator(const ExactSizeAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const ExactSizeAllocator<U>&) const noexcept {
    return true;
  }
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

Result<uid_t> peer_socket_owner(const tcp::endpoint& local, const tcp::endpoint& peer) {
  auto owner = owner_by_netlink(local, peer);
  if (owner) return owner;
  return owner_by_proc(local, peer);
}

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
