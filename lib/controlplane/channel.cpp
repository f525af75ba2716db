#include "controlplane/channel.hpp"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/async_mutex.hpp"
#include "base/logging.hpp"
#include "base/timeout.hpp"
#include "url/url.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
constexpr log::Target kLog{"kestro_controlplane::connection"};
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kRelayBuffer = 64 * 1024;

int clamp_millis(Duration d) {
  uint64_t ms = d.as_millis_saturating();
  return ms > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace

struct GrpcConnection::Relay : std::enable_shared_from_this<Relay> {
  Relay(TlsStreamPtr s, asio::local::stream_protocol::socket l)
      : tls(std::move(s)), local(std::move(l)) {}

  TlsStreamPtr tls;
  asio::local::stream_protocol::socket local;
  std::atomic<bool> running{true};

  // On the strand.
  void close() {
    running.store(false, std::memory_order_release);
    boost::system::error_code ec;
    tls->lowest_layer().close(ec);
    local.close(ec);
  }

  static asio::awaitable<void> to_server(std::shared_ptr<Relay> self) {
    std::vector<char> buf(kRelayBuffer);
    for (;;) {
      auto [ec, n] = co_await self->local.async_read_some(asio::buffer(buf), kAwait);
      if (ec) break;
      auto [wec, written] = co_await asio::async_write(*self->tls, asio::buffer(buf.data(), n), kAwait);
      (void)written;
      if (wec) break;
    }
    self->close();
  }

  static asio::awaitable<void> from_server(std::shared_ptr<Relay> self) {
    std::vector<char> buf(kRelayBuffer);
    for (;;) {
      auto [ec, n] = co_await self->tls->async_read_some(asio::buffer(buf), kAwait);
      if (ec) break;
      auto [wec, written] = co_await asio::async_write(self->local, asio::buffer(buf.data(), n), kAwait);
      (void)written;
      if (wec) break;
    }
    self->close();
  }
};

GrpcConnection::GrpcConnection(std::shared_ptr<Relay> relay, std::shared_ptr<grpc::Channel> channel)
    : relay_(std::move(relay)), channel_(std::move(channel)), stub_(channel_) {}

GrpcConnection::~GrpcConnection() {
  auto relay = relay_;
  asio::post(relay->tls->get_executor(), [relay] { relay->close(); });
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
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(fmt::format("could not create the channel's socket pair: {}", ec.message()));
  }

  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, options.authority);
  args.SetString(GRPC_ARG_HTTP2_SCHEME, options.scheme);
  args.SetMaxReceiveMessageSize(kGrpcReceiveLimit);
  if (options.keep_alive_interval) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, clamp_millis(*options.keep_alive_interval));
  }
  if (options.keep_alive_timeout) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, clamp_millis(*options.keep_alive_timeout));
  }
  // gRPC owns fds[1] from here on.
  auto channel = grpc::CreateCustomInsecureChannelFromFd(options.authority, fds[1], args);

  auto relay = std::make_shared<Relay>(std::move(stream), std::move(local));
  asio::co_spawn(ex, Relay::to_server(relay), asio::detached);
  asio::co_spawn(ex, Relay::from_server(relay), asio::detached);
  return std::shared_ptr<GrpcConnection>(new GrpcConnection(std::move(relay), std::move(channel)));
}

struct ControlPlaneChannel::State {
  Plan plan;
  mutable std::mutex mutex;
  std::shared_ptr<GrpcConnection> current;
  AsyncMutex reconnecting;

  std::shared_ptr<GrpcConnection> get() const {
    std::lock_guard lock(mutex);
    return current;
  }

  // One connection attempt within the connect time-out.
  asio::awaitable<Result<std::shared_ptr<GrpcConnection>>> connect_once() const {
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
      co_return fail(fmt::format("{}: {}", plan.failure_prefix,
                                 format_error_chain(connection.error())));
    }
    co_return std::move(*connection);
  }
};

asio::awaitable<Result<ControlPlaneChannel>> ControlPlaneChannel::open(Plan plan) {
  auto state = std::make_shared<State>();
  state->plan = std::move(plan);
  auto connection = co_await state->connect_once();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  state->current = std::move(*connection);
  co_return ControlPlaneChannel(std::move(state));
}

asio::awaitable<Status> ControlPlaneChannel::ready() const {
  if (state_->get()->alive()) co_return Status{};
  // Calls that find the connection down wait for one reconnection (bounded by its time-out).
  auto guard = co_await state_->reconnecting.lock();
  if (state_->get()->alive()) co_return Status{};
  auto connection = co_await state_->connect_once();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  std::lock_guard lock(state_->mutex);
  state_->current = std::move(*connection);
  co_return Status{};
}

std::shared_ptr<GrpcConnection> ControlPlaneChannel::connection() const { return state_->get(); }

asio::awaitable<Result<ControlPlaneChannel>> open_channel(std::string url_text,
                                                          ControlPlaneConnectionSettings settings,
                                                          UpstreamProxyChoice proxy_for,
                                                          SharedRootStore platform,
                                                          ChannelEnvironment environment) {
  auto url = url::Url::parse(url_text);
  if (!url) {
    co_return fail(fmt::format("invalid URL ({}) to connect to Kestro Cloud: {}", url_text,
                               url.error().message()));
  }
  auto proxy = proxy_for ? proxy_for(url->href()) : std::nullopt;

  ControlPlaneChannel::Plan plan;
  plan.clocks = environment.clocks;
  plan.executor = environment.executor;
  plan.options.keep_alive_interval = settings.keep_alive_interval;
  plan.options.keep_alive_timeout = settings.keep_alive_timeout;

  if (!proxy) {
    kLog.debug("connection to {} will not be sent via an upstream HTTP proxy", url_text);
    auto roots = root_store_with_ca_file(settings.root_store_filepath, std::move(platform));
    if (!roots) co_return std::unexpected(std::move(roots.error()));
    if (!url->host() || url->host_text().empty()) {
      co_return fail(fmt::format(
          "could not create an endpoint from the provided Kestro Cloud URL ({}): {}", url_text,
          "URL has no host"));
    }
    auto port = url->port_or_known_default();
    if (!port) {
      co_return fail(fmt::format(
          "could not create an endpoint from the provided Kestro Cloud URL ({}): {}", url_text,
          "URL has no port and its scheme has no default port"));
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

  kLog.debug("connection to {} will be sent via upstream HTTP proxy ({})", url_text,
             proxy->port ? fmt::format("{}://{}:{}", proxy->scheme, proxy->host, *proxy->port)
                         : fmt::format("{}://{}", proxy->scheme, proxy->host));
  auto roots = root_store_with_ca_file(settings.root_store_filepath, std::move(platform));
  if (!roots) co_return std::unexpected(std::move(roots.error()));
  auto tls = build_control_plane_tls_config(*roots);
  if (proxy->host.empty()) co_return fail("no host specified in the upstream proxy configuration");
  uint16_t proxy_port = proxy->port.value_or(80);
  ProxyConnector connector(proxy->host, tls, proxy_port, environment.resolve);
  if (!url->host() || url->host_text().empty()) co_return fail("Kestro Cloud URL is missing a hostname");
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
