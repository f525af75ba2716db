#include "controlplane/transport/connect_loop.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/logging.hpp"
#include "controlplane/transport/connection_slot.hpp"
#include "controlplane/transport/connection_status.hpp"
#include "controlplane/transport/constants.hpp"
#include "controlplane/tokens/token_provider.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;

constexpr log::Target kLog{"kestro_controlplane::commands"};

// Attempts until one succeeds; `publish` moves the process-wide status.
asio::awaitable<Result<BearerTokenService>> connect_loop(
    std::string url, const ControlPlaneConnectionSettings& settings,
    std::shared_ptr<TokenProviding> provider, ConnectEnvironment environment, bool publish) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    kLog.info("Attempt connecting to Kestro Cloud.");
    if (publish) connection_status::set_connecting();
    http::ProxyMatcher proxies = environment.proxies();
    auto platform = environment.platform_roots();
    if (!platform) {
      // No trust anchors at all (or, for a while, no descriptor to read them with): the caller
      // retries with its own back-off, so the process lives on.
      if (publish) connection_status::set_disconnected();
      co_return fail(
          fmt::format("unable to build root store: {}", format_error_chain(platform.error())));
    }
    ChannelEnvironment channel_environment{environment.clocks, executor, environment.resolve};
    auto channel = co_await open_channel(url, settings, std::move(proxies), std::move(*platform),
                                         std::move(channel_environment));
    if (channel) {
      BearerTokenService service(std::move(*channel), provider);
      kLog.info("Connected to Kestro Cloud.");
      co_return service;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      // Dropped during the attempt: nothing more is published or logged.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (publish) connection_status::set_disconnected();
    const Error& error = channel.error();
    if (error.cause()) {
      kLog.error("{}: {}", error.message(), error.cause()->message());
    } else {
      kLog.error("{}", error.message());
    }
    bool slept = co_await environment.clocks->sleep_for(kConnectRetryDelay);
    if (!slept) {
      // Cancelled while waiting: the caller has dropped the loop.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace

asio::awaitable<Result<BearerTokenService>> connect_to_control_plane(
    std::string url, const ControlPlaneConnectionSettings& settings,
    std::shared_ptr<TokenProviding> provider, ConnectEnvironment environment) {
  co_return co_await connect_loop(std::move(url), settings, std::move(provider),
                                  std::move(environment), false);
}

asio::awaitable<Status> connect_and_publish_control_plane(
    std::string url, const ControlPlaneConnectionSettings& settings,
    std::shared_ptr<TokenProviding> provider, ConnectEnvironment environment) {
  auto service = co_await connect_loop(std::move(url), settings, std::move(provider),
                                       std::move(environment), true);
  if (!service) co_return pass_error(service);
  connection_status::set_connected();
  auto& slot = control_plane_connection();
  {
    auto guard = co_await slot.mutex.lock();
    slot.value.channel = std::move(*service);
  }
  // Calls waiting for a connection move to this channel.
  slot.publications.publish();
  co_return Status{};
}

}  // namespace kestro::controlplane
