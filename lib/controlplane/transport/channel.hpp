#pragma once
// The control-plane channel: one HTTP/2 connection to the control plane, over the TLS stream
// that our connector makes (connector.hpp), handed to gRPC through a socket pair.
//
// gRPC runs HTTP/2 on one end of a `socketpair`; two coroutines on a strand relay the other end
// to and from the TLS stream, so the plaintext never leaves the process. Such an fd channel has
// no connectivity state of its own (never ask it for one) and never reconnects: readiness and
// reconnection are ours. `ready()` is OK while the relay runs; once it has ended, one attempt
// runs the same connector with the same settings, within the connect time-out, and puts a fresh
// fd channel in place; every caller that finds the connection down meanwhile waits for that one
// attempt.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "controlplane/transport/connector.hpp"
#include "controlplane/transport/root_store.hpp"
#include "http/proxy_matcher.hpp"

namespace kestro::controlplane {

// The caller's settings; an absent field is not set.
struct ControlPlaneConnectionSettings {
  std::optional<std::string> root_store_filepath;
  std::optional<Duration> keep_alive_interval;
  std::optional<Duration> keep_alive_timeout;
};

inline constexpr Duration kConnectTimeout = Duration::from_secs(30);
// gRPC's own receive limit, a little above the codec's exact limit so that memory stays bounded
// while the codec reports the exact size of a message that is too large.
inline constexpr int kGrpcReceiveLimit = 4194304 + 65536;

// One fd channel and the relay under it.
class GrpcConnection {
 public:
  ~GrpcConnection();
  grpc::GenericStub& stub() noexcept { return stub_; }
  bool alive() const noexcept;
  // Sends on what gRPC has written to the socket pair so far from this thread, when the relay
  // is free (a call calls it right after starting, so its bytes do not wait for a wake-up).
  void flush();

  struct Options {
    std::string authority;
    std::string scheme;
    std::optional<Duration> keep_alive_interval;
    std::optional<Duration> keep_alive_timeout;
  };
  // Starts the relay on the stream's executor and opens the fd channel over it.
  static Result<std::shared_ptr<GrpcConnection>> start(TlsStreamPtr stream, const Options& options);

 private:
  struct Relay;
  GrpcConnection(std::shared_ptr<Relay> relay, std::shared_ptr<grpc::Channel> channel);

  std::shared_ptr<Relay> relay_;
  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
};

// A cheap handle; copies share the connection.
class ControlPlaneChannel {
 public:
  using Connecting =
      std::function<boost::asio::awaitable<Result<TlsStreamPtr>>(boost::asio::any_io_executor)>;
  struct Plan {
    Connecting connect;
    std::string failure_prefix;  // "failed to connect to {url}" or "... via proxy"
    GrpcConnection::Options options;
    std::shared_ptr<const Clocks> clocks;
    boost::asio::any_io_executor executor;
  };

  // Connects once: the connection within the connect time-out, then the fd channel.
  static boost::asio::awaitable<Result<ControlPlaneChannel>> open(Plan plan);

  // OK while the connection is up; otherwise the outcome of the reconnection attempt: the one
  // that runs now, shared by every caller that waits for it, or a new one (a task of its own,
  // within the connect time-out). Its failure is the error ("failed to connect to {}: {}").
  // Cancelling the wait leaves the attempt running for the others.
  boost::asio::awaitable<Status> ready() const;
  // Whether the current connection is up (no attempt is made).
  bool alive() const;
  // The current connection (shared by the calls running on it).
  std::shared_ptr<GrpcConnection> connection() const;

  struct State;
  struct Attempt;

 private:
  explicit ControlPlaneChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Where the channel's connections come from besides the URL and settings: the clocks of the
// connect time-out, the resolver and the executor the relays run on.
struct ChannelEnvironment {
  std::shared_ptr<const Clocks> clocks;
  boost::asio::any_io_executor executor;
  Resolving resolve = system_resolver();
};

// Opens the channel to the control plane at `url`, directly or through the upstream proxy that
// `proxies` names for it, trusting `platform` (or the settings' CA file).
boost::asio::awaitable<Result<ControlPlaneChannel>> open_channel(
    std::string url, ControlPlaneConnectionSettings settings, http::ProxyMatcher proxies,
    SharedRootStore platform, ChannelEnvironment environment);

}  // namespace kestro::controlplane
