#include "controlplane/transport/channel.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/async_completion.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "url/url.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
constexpr log::Target kLog{"kestro_controlplane::connection"};
constexpr size_t kRelayBuffer = 64 * 1024;
constexpr size_t kTlsRecordPayload = 16 * 1024;  // the most plaintext one TLS record carries

int clamp_millis(Duration d) {
  uint64_t ms = d.as_millis_saturating();
  return ms > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(ms);
}

// A relay step's handler: the next step of the same flow, so an operation that completes at
// once leaves its handler on this thread's own queue instead of waking another worker.
template <class F>
struct Continuation {
  F f;
  template <class... A>
  void operator()(A&&... a) {
    f(std::forward<A>(a)...);
  }
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};
template <class F>
Continuation(F) -> Continuation<F>;

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

struct GrpcConnection::Relay : std::enable_shared_from_this<Relay> {
  Relay(TlsStreamPtr s, asio::local::stream_protocol::socket l)
      : tls(std::move(s)), local(std::move(l)) {}

  TlsStreamPtr tls;
  asio::local::stream_protocol::socket local;  // non-blocking
  std::atomic<bool> running{true};

  // Everything below runs on the strand.
  void close() {
    running.store(false, std::memory_order_release);
    boost::system::error_code ec;
    tls->lowest_layer().close(ec);
    local.close(ec);
  }

  // To the server: what gRPC has written is read without waiting and sent on, with a wait for
  // more armed while nothing is being written. A call that has just handed gRPC its bytes runs
  // `pump_to_server` too (`flush`), so that they leave on that thread at once.
  std::vector<char> out = std::vector<char>(kRelayBuffer);
  bool out_writing = false;
  bool out_waiting = false;

  void pump_to_server() {
    if (out_writing || !running.load(std::memory_order_relaxed)) return;
    // The wait is armed before the read: bytes that arrive after the read found none still
    // wake it (the reactor's readiness is edge-triggered, an edge with no wait queued is lost).
    if (!out_waiting) {
      out_waiting = true;
      local.async_wait(asio::socket_base::wait_read,
                       Continuation{[self = shared_from_this()](boost::system::error_code wec) {
                         self->out_waiting = false;
                         if (wec) {
                           self->close();
                           return;
                         }
                         self->pump_to_server();
                       }});
    }
    boost::system::error_code ec;
    size_t n = local.read_some(asio::buffer(out), ec);
    if (would_block(ec)) return;
    if (ec) {
      close();
      return;
    }
    // More than one TLS record's worth leaves as several records, each its own write to the
    // socket: corked, they go out together once the last is written, so the reader is woken
    // once (and loopback delivers once) instead of once per record.
    const bool corked = n > kTlsRecordPayload && cork(true);
    out_writing = true;
    asio::async_write(
        *tls, asio::buffer(out.data(), n),
        Continuation{[self = shared_from_this(), corked](boost::system::error_code wec, size_t) {
          self->out_writing = false;
          if (corked) self->cork(false);
          if (wec) {
            self->close();
            return;
          }
          self->pump_to_server();
        }});
  }

  // Holds back (true) or releases (false, sending what is held) partial segments on the TLS
  // socket; false when the socket cannot.
  bool cork(bool on) {
#ifdef TCP_CORK
    int value = on ? 1 : 0;
    return ::setsockopt(tls->lowest_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &value,
                        sizeof value) == 0;
#else
    (void)on;
    return false;
#endif
  }

  // From the server: each decrypted read goes into the socket pair at once (it almost always
  // takes it whole); only a remainder it did not take is written asynchronously.
  std::vector<char> in = std::vector<char>(kRelayBuffer);

  void read_from_server() {
    tls->async_read_some(
        asio::buffer(in),
        Continuation{[self = shared_from_this()](boost::system::error_code ec, size_t n) {
          if (ec) {
            self->close();
            return;
          }
          self->to_grpc(n);
        }});
  }

  void to_grpc(size_t n) {
    boost::system::error_code ec;
    size_t written = local.write_some(asio::buffer(in.data(), n), ec);
    if (would_block(ec)) ec = {};
    if (ec) {
      close();
      return;
    }
    if (written < n) {
      asio::async_write(
          local, asio::buffer(in.data() + written, n - written),
          Continuation{[self = shared_from_this()](boost::system::error_code wec, size_t) {
            if (wec) {
              self->close();
              return;
            }
            self->read_from_server();
          }});
      return;
    }
    read_from_server();
  }
};

GrpcConnection::GrpcConnection(std::shared_ptr<Relay> relay, std::shared_ptr<grpc::Channel> channel)
    : relay_(std::move(relay)), channel_(std::move(channel)), stub_(channel_) {}

GrpcConnection::~GrpcConnection() {
  auto relay = relay_;
  asio::post(relay->tls->get_executor(), [relay] { relay->close(); });
}

void GrpcConnection::flush() {
  auto relay = relay_;
  asio::dispatch(relay->tls->get_executor(), [relay] { relay->pump_to_server(); });
}

bool GrpcConnection::alive() const noexcept {
  return relay_->running.load(std::memory_order_acquire);
}

Result<std::shared_ptr<GrpcConnection>> GrpcConnection::start(TlsStreamPtr stream,
                                                              const Options& options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(fmt::format("could not create the channel's socket pair: {}",
                            std::error_code(errno, std::generic_category()).message()));
  }
  auto ex = stream->get_executor();
  asio::local::stream_protocol::socket local(ex);
  boost::system::error_code ec;
  local.assign(asio::local::stream_protocol(), fds[0], ec);
  if (!ec) local.non_blocking(true, ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(fmt::format("could not create the channel's socket pair: {}", ec.message()));
  }

  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, options.authority);
  args.SetString(GRPC_ARG_HTTP2_SCHEME, options.scheme);
  args.SetMaxReceiveMessageSize(kGrpcReceiveLimit);
  // No compression either way: requests go out as they are, and the server is told that
  // identity is the only encoding this client takes.
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  if (options.keep_alive_interval) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, clamp_millis(*options.keep_alive_interval));
  }
  if (options.keep_alive_timeout) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, clamp_millis(*options.keep_alive_timeout));
  }
  // gRPC owns fds[1] from here on.
  auto channel = grpc::CreateCustomInsecureChannelFromFd(options.authority, fds[1], args);

  auto relay = std::make_shared<Relay>(std::move(stream), std::move(local));
  asio::post(ex, [relay] {
    relay->pump_to_server();
    relay->read_from_server();
  });
  return std::shared_ptr<GrpcConnection>(new GrpcConnection(std::move(relay), std::move(channel)));
}

// One reconnection attempt and the calls waiting for its outcome. Every waiter gets the same
// outcome; a waiter whose call gives up (its deadline, or the call dropped) leaves the list and
// the attempt goes on for the others.
struct ControlPlaneChannel::Attempt {
  std::mutex mutex;
  bool done = false;
  Status outcome;
  uint64_t next_waiter = 0;
  std::map<uint64_t, Completion<Status>> waiters;

  void finish(Status result) {
    std::map<uint64_t, Completion<Status>> woken;
    {
      std::lock_guard lock(mutex);
      done = true;
      outcome = result;
      woken.swap(waiters);
    }
    for (auto& [id, waiter] : woken) waiter(result);
  }

  void leave(uint64_t id) {
    Completion<Status> waiter;
    {
      std::lock_guard lock(mutex);
      auto it = waiters.find(id);
      if (it == waiters.end()) return;
      waiter = std::move(it->second);
      waiters.erase(it);
    }
    waiter(fail("the wait for the control-plane connection was cancelled"));
  }

  // Not a coroutine itself: the shared reference travels in the initiation only.
  static asio::awaitable<Status> wait(std::shared_ptr<Attempt> self) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(
        [self](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          Completion<Status> waiter(std::move(handler));
          std::unique_lock lock(self->mutex);
          if (self->done) {
            Status result = self->outcome;
            lock.unlock();
            waiter(std::move(result));
            return;
          }
          uint64_t id = self->next_waiter++;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Attempt>(self), id](asio::cancellation_type) {
              if (auto attempt = weak.lock()) attempt->leave(id);
            });
          }
          self->waiters.emplace(id, std::move(waiter));
        },
        asio::use_awaitable);
  }
};

namespace {

// One connection attempt within the connect time-out.
asio::awaitable<Result<std::shared_ptr<GrpcConnection>>> connect_once(
    const ControlPlaneChannel::Plan& plan) {
  auto strand = asio::make_strand(plan.executor);
  auto stream = co_await with_timeout(*plan.clocks, kConnectTimeout, plan.connect(strand));
  if (!stream) {
    co_return fail(fmt::format("{}: connection attempt timed out after 30s", plan.failure_prefix));
  }
  if (!*stream) {
    co_return fail(fmt::format("{}: {}", plan.failure_prefix, format_error_chain(stream->error())));
  }
  auto connection = GrpcConnection::start(std::move(**stream), plan.options);
  if (!connection) {
    co_return fail(
        fmt::format("{}: {}", plan.failure_prefix, format_error_chain(connection.error())));
  }
  co_return std::move(*connection);
}

}  // namespace

struct ControlPlaneChannel::State {
  explicit State(Plan p) : plan(std::make_shared<const Plan>(std::move(p))) {}
  // The last handle gone, a reconnection still running has nobody to serve: it is cut.
  ~State() { attempts.cancel(asio::cancellation_type::terminal); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Shared with the running attempt, which holds no reference to the state itself.
  std::shared_ptr<const Plan> plan;
  mutable std::mutex mutex;
  std::shared_ptr<GrpcConnection> current;
  std::shared_ptr<Attempt> attempt;  // the latest reconnection attempt (under `mutex`)
  TaskGroup attempts;

  std::shared_ptr<GrpcConnection> get() const {
    std::lock_guard lock(mutex);
    return current;
  }

  // None while the connection is up. Otherwise the attempt to wait for: the running one, which
  // every caller that finds the connection down meanwhile shares, or a new one that the caller
  // starts (true).
  std::pair<std::shared_ptr<Attempt>, bool> join_attempt() {
    std::lock_guard lock(mutex);
    if (current->alive()) return {nullptr, false};
    bool start = false;
    if (!attempt || attempt_done(*attempt)) {
      attempt = std::make_shared<Attempt>();
      start = true;
    }
    return {attempt, start};
  }
  static bool attempt_done(Attempt& a) {
    std::lock_guard lock(a.mutex);
    return a.done;
  }
};

asio::awaitable<Result<ControlPlaneChannel>> ControlPlaneChannel::open(Plan plan) {
  auto state = std::make_shared<State>(std::move(plan));
  auto connection = co_await connect_once(*state->plan);
  if (!connection) co_return pass_error(connection);
  state->current = std::move(*connection);
  co_return ControlPlaneChannel(std::move(state));
}

namespace {

// The attempt runs as a task of the channel's group, so that the call that started it may give
// up without ending it for the calls that wait with it. It holds the channel's state weakly: the
// state's end cancels it.
asio::awaitable<void> run_attempt(std::weak_ptr<ControlPlaneChannel::State> state,
                                  std::shared_ptr<const ControlPlaneChannel::Plan> plan,
                                  std::shared_ptr<ControlPlaneChannel::Attempt> attempt) {
  auto connection = co_await connect_once(*plan);
  if (!connection) {
    attempt->finish(pass_error(connection));
    co_return;
  }
  if (std::shared_ptr<ControlPlaneChannel::State> live = state.lock()) {
    std::lock_guard lock(live->mutex);
    live->current = std::move(*connection);
  }
  attempt->finish(Status{});
}

}  // namespace

asio::awaitable<Status> ControlPlaneChannel::ready() const {
  std::pair<std::shared_ptr<Attempt>, bool> joined = state_->join_attempt();
  if (!joined.first) co_return Status{};
  if (joined.second) {
    state_->attempts.spawn(state_->plan->executor, run_attempt(state_, state_->plan, joined.first));
  }
  co_return co_await Attempt::wait(joined.first);
}

bool ControlPlaneChannel::alive() const { return state_->get()->alive(); }

std::shared_ptr<GrpcConnection> ControlPlaneChannel::connection() const { return state_->get(); }

asio::awaitable<Result<ControlPlaneChannel>> open_channel(std::string url_text,
                                                          ControlPlaneConnectionSettings settings,
                                                          http::ProxyMatcher proxies,
                                                          SharedRootStore platform,
                                                          ChannelEnvironment environment) {
  auto url = url::Url::parse(url_text);
  if (!url) {
    co_return fail(fmt::format("invalid URL ({}) to connect to Kestro Cloud: {}", url_text,
                               url.error().message()));
  }
  auto choice = proxies.intercept(*url);

  ControlPlaneChannel::Plan plan;
  plan.clocks = environment.clocks;
  plan.executor = environment.executor;
  plan.options.keep_alive_interval = settings.keep_alive_interval;
  plan.options.keep_alive_timeout = settings.keep_alive_timeout;

  if (!choice) {
    kLog.debug("connection to {} will not be sent via an upstream HTTP proxy", url_text);
    auto roots = root_store_with_ca_file(settings.root_store_filepath, std::move(platform));
    if (!roots) co_return pass_error(roots);
    if (!url->host() || url->host_text().empty()) {
      co_return fail(
          fmt::format("could not create an endpoint from the provided Kestro Cloud URL ({}): {}",
                      url_text, "URL has no host"));
    }
    auto port = url->port_or_known_default();
    if (!port) {
      co_return fail(
          fmt::format("could not create an endpoint from the provided Kestro Cloud URL ({}): {}",
                      url_text, "URL has no port and its scheme has no default port"));
    }
    std::string host = url->host_text();
    plan.options.authority = url->port() ? fmt::format("{}:{}", host, *url->port()) : host;
    plan.options.scheme = url->scheme();
    plan.failure_prefix = fmt::format("failed to connect to {}", url_text);
    auto tls = build_control_plane_tls_config(*roots);
    plan.connect = [tls, resolve = environment.resolve, host,
                    port = *port](asio::any_io_executor ex) {
      return connect_direct(ex, tls, resolve, host, port);
    };
    co_return co_await ControlPlaneChannel::open(std::move(plan));
  }

  const http::ProxyAddress& proxy = choice->address;
  kLog.debug("connection to {} will be sent via upstream HTTP proxy ({})", url_text,
             proxy.to_string());
  auto roots = root_store_with_ca_file(settings.root_store_filepath, std::move(platform));
  if (!roots) co_return pass_error(roots);
  auto tls = build_control_plane_tls_config(*roots);
  if (proxy.host.empty()) co_return fail("no host specified in the upstream proxy configuration");
  ProxyConnector connector(proxy.host, tls, proxy.port_or_default(), environment.resolve);
  if (!url->host() || url->host_text().empty())
    co_return fail("Kestro Cloud URL is missing a hostname");
  uint16_t port = url->port().value_or(443);
  std::string destination = fmt::format("http://{}:{}", url->host_text(), port);
  plan.options.authority = fmt::format("{}:{}", url->host_text(), port);
  plan.options.scheme = "http";
  plan.failure_prefix = fmt::format("failed to connect to {} via proxy", url_text);
  plan.connect = [connector = std::move(connector), destination](asio::any_io_executor ex) {
    return connector.connect(ex, destination);
  };
  co_return co_await ControlPlaneChannel::open(std::move(plan));
}

}  // namespace kestro::controlplane
