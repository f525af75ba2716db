// The proxy daemon's token provider: the access token asked of the credential daemon, its state
// and its log form, and the trusted identity token of the daemon's assessments built on it.
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "assessment/host_sources.hpp"
#include "base/backoff.hpp"
#include "desktop/daemons/proxy_daemon.hpp"
#include "desktop/daemons/proxy_daemon_run.hpp"
#include "desktop/ipc/ipc_client.hpp"

namespace kestro::desktop {
namespace asio = boost::asio;

using proxy_daemon_detail::kLog;
using proxy_daemon_detail::ProxyDaemonError;

namespace {

constexpr std::string_view kConnectPrefix =
    "error occurred when trying to connect to the credential daemon: ";
constexpr std::string_view kParsePrefix =
    "unable to parse the access token returned by the credential daemon: ";
constexpr std::string_view kReceiving =
    "There was an error when receiving a message from the credential daemon";

}  // namespace

std::string log_form(const ProxyDaemonAuthState& state) {
  switch (state.kind) {
    case ProxyDaemonAuthState::Kind::Uninitialized:
      return "Uninitialized";
    case ProxyDaemonAuthState::Kind::HasToken:
      return "HasToken(\"REDACTED\")";
    case ProxyDaemonAuthState::Kind::LoggedOut:
      return "LoggedOut";
  }
  return "Uninitialized";
}

ProxyDaemonTokenProvider::ProxyDaemonTokenProvider(std::filesystem::path credential_pipe,
                                                   std::shared_ptr<const Clocks> clocks)
    : credential_pipe_(std::move(credential_pipe)), clocks_(std::move(clocks)) {}

ProxyDaemonAuthState ProxyDaemonTokenProvider::auth_state() const {
  std::shared_lock lock(mutex_);
  return state_;
}

void ProxyDaemonTokenProvider::set_auth_state(ProxyDaemonAuthState state) {
  {
    std::unique_lock lock(mutex_);
    state_ = std::move(state);
  }
  state_changes_.publish();
}

Result<std::string> ProxyDaemonTokenProvider::current_token() const {
  std::shared_lock lock(mutex_);
  if (state_.kind == ProxyDaemonAuthState::Kind::HasToken && state_.token) {
    return state_.token->access_token;
  }
  return fail(ProxyDaemonError::Fetch, "proxy has no Kestro access token");
}

void ProxyDaemonTrustedToken::bind(std::shared_ptr<const ProxyDaemonTokenProvider> provider) {
  std::lock_guard lock(mutex_);
  provider_ = std::move(provider);
}

assessment::Gathered<assessment::TrustedOidcToken>
ProxyDaemonTrustedToken::get_trusted_oidc_token() {
  std::shared_ptr<const ProxyDaemonTokenProvider> provider;
  {
    std::lock_guard lock(mutex_);
    provider = provider_;
  }
  if (!provider) co_return fail(ProxyDaemonError::Fetch, "proxy has no Kestro access token");
  auto text = provider->current_token();
  if (!text) co_return pass_error(text);
  co_return assessment::TrustedOidcToken{assessment::TrustedOidcTokenKind::Oidc, std::move(*text)};
}

assessment::AssessmentGatheringParameters proxy_daemon_gathering_parameters(
    std::shared_ptr<ProxyDaemonTrustedToken> token) {
  assessment::AssessmentGatheringParameters p;
  p.kerberos_args.kerberos_attestation_enabled = false;
  p.trusted_oidc_token = std::move(token);
  p.hostname_gatherer = std::make_shared<assessment::HostnameGatherer>();
  p.machine_id_gatherer = std::make_shared<assessment::MachineIdGatherer>();
  p.serial_number_gatherer = std::make_shared<assessment::WmiSerialNumberGathering>();
  p.network_interfaces = std::make_shared<assessment::StandardNetworkInterfacesGathering>();
  p.crowdstrike = std::make_shared<assessment::RegistryCrowdstrikeGathering>();
  return p;
}

asio::awaitable<Status> ProxyDaemonTokenProvider::fetch_from_credential_daemon() {
  auto connection = co_await connect_named_pipe(credential_pipe_, clocks_);
  if (!connection) {
    std::string text = fmt::format("{}{}", kConnectPrefix, connection.error().message());
    co_return std::unexpected(Error::with_context(ProxyDaemonError::Fetch, std::move(text),
                                                  std::move(connection.error())));
  }
  using C = CredentialDaemonClientMsg;
  using S = CredentialDaemonServerMsg;
  const C token_request{C::TavelCommanderAccessTokenReq{}};
  auto reply = co_await request(**connection, token_request);
  std::optional<Error> receiving;
  if (!reply) {
    receiving = Error::with_context(std::string(kReceiving), std::move(reply.error()));
  } else if (!std::holds_alternative<S::TavelCommanderAccessTokenResp>(reply->value)) {
    receiving = Error(ProxyDaemonError::Fetch, std::string(kReceiving),
                      std::make_shared<const Error>(
                          "Wrong message type received from the credential daemon in response to "
                          "an TavelCommanderAccessTokenReq"));
  }
  if (receiving) {
    co_return std::unexpected(Error::with_context(ProxyDaemonError::Fetch,
                                                  fmt::format("{}{}", kConnectPrefix, kReceiving),
                                                  std::move(*receiving)));
  }
  auto& token = std::get<S::TavelCommanderAccessTokenResp>(reply->value).token;
  if (!token.access_token) {
    kLog.debug("Unable to obtain Kestro auth token, entering LoggedOut auth state");
    set_auth_state({ProxyDaemonAuthState::Kind::LoggedOut, std::nullopt});
    co_return Status{};
  }
  const SystemTime now = clocks_->wall_now();
  auto parsed = controlplane::KestroIdpAccessToken::parse(*token.access_token, now);
  if (!parsed) {
    std::string text = fmt::format("{}{}", kParsePrefix, parsed.error().message());
    co_return std::unexpected(
        Error::with_context(ProxyDaemonError::Fetch, std::move(text), std::move(parsed.error())));
  }
  if (parsed->expires_at > now) {
    kLog.debug("Entering HasToken auth state");
    set_auth_state({ProxyDaemonAuthState::Kind::HasToken, std::move(*parsed)});
  } else {
    kLog.debug("The Kestro auth token is expired, entering LoggedOut auth state");
    set_auth_state({ProxyDaemonAuthState::Kind::LoggedOut, std::nullopt});
  }
  co_return Status{};
}

asio::awaitable<Result<std::optional<controlplane::CloudAccessToken>>>
ProxyDaemonTokenProvider::try_get_token() {
  if (auth_state().kind == ProxyDaemonAuthState::Kind::Uninitialized) {
    Status fetched = co_await fetch_from_credential_daemon();
    if (!fetched) {
      co_return fail(ProxyDaemonError::Fetch, fetched.error().message());
    }
  }
  ProxyDaemonAuthState state = auth_state();
  switch (state.kind) {
    case ProxyDaemonAuthState::Kind::HasToken:
      co_return std::optional<controlplane::CloudAccessToken>(std::move(*state.token));
    case ProxyDaemonAuthState::Kind::LoggedOut:
      co_return std::optional<controlplane::CloudAccessToken>{};
    case ProxyDaemonAuthState::Kind::Uninitialized:
      break;
  }
  co_return fail(ProxyDaemonError::Fetch, "No access token available");
}

asio::awaitable<Status> ProxyDaemonTokenProvider::initial_token_fetch() {
  auto self = shared_from_this();
  ExponentialBackoff backoff{Duration::from_secs(1), Duration::from_secs(1),
                             Duration::from_secs(15)};
  while (true) {
    Status fetched = co_await self->fetch_from_credential_daemon();
    if (!fetched) {
      kLog.error("{}", fetched.error().message());
    } else {
      ProxyDaemonAuthState state = self->auth_state();
      if (state.kind != ProxyDaemonAuthState::Kind::Uninitialized) {
        kLog.debug("New auth state: {}", log_form(state));
        co_return Status{};
      }
    }
    bool slept = co_await self->clocks_->sleep_for(backoff.current);
    if (!slept) co_return Status{};
    next_backoff(backoff);
  }
}

}  // namespace kestro::desktop
