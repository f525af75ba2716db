#include "desktop/ipc/daemon_clients.hpp"

#include <fmt/format.h>

#include "base/timeout.hpp"
#include "desktop/ipc/ipc_client.hpp"

namespace kestro::desktop {
namespace asio = boost::asio;

namespace {

using C = CredentialDaemonClientMsg;
using S = CredentialDaemonServerMsg;

Error wrong_reply(std::string_view request_text) {
  return Error(DaemonClientError::WrongReply,
               fmt::format("Wrong message type received from the credential daemon in response "
                           "to {}",
                           request_text));
}

// The request's reply of variant `Reply`, or the wrong-reply error.
template <class Reply>
// `message` is the caller's named local (g++ 12 mishandles temporaries handed to coroutines).
asio::awaitable<Result<Reply>> credential_exchange(IpcConnection& connection, const C& message,
                                                   std::string_view request_text) {
  auto reply = co_await request(connection, message);
  if (!reply) co_return pass_error(reply);
  auto* wanted = std::get_if<Reply>(&reply->value);
  if (wanted == nullptr) co_return std::unexpected(wrong_reply(request_text));
  co_return std::move(*wanted);
}

Status from_daemon_error(const CredentialDaemonError& e) {
  if (e.error_message) return fail(DaemonClientError::Daemon, *e.error_message);
  return {};
}

// A daemon writes no reply to a shutdown command; it closes the connection once it has acted on
// it (and stopped taking clients). Waiting for that close, within the request limit, means that
// a command run right after finds the daemon stopping rather than still running.
asio::awaitable<void> await_shutdown_taken(IpcConnection& connection, const Clocks& clocks) {
  auto closed = co_await with_timeout(clocks, kIpcRequestLimit, connection.receive_line());
  (void)closed;  // the close, a read failure or the limit: the command has gone either way
}

}  // namespace

// --- Proxy daemon ----------------------------------------------------------------------------

asio::awaitable<Result<std::unique_ptr<IpcConnection>>> connect_to_proxy_daemon(
    std::filesystem::path path, std::shared_ptr<const Clocks> clocks) {
  co_return co_await connect_named_pipe(std::move(path), std::move(clocks));
}

asio::awaitable<Result<ProxyDaemonStatus>> request_proxy_daemon_status(IpcConnection& connection) {
  const ProxyDaemonClientMsg message{ProxyDaemonClientMsg::DaemonStatusReq{}};
  auto reply = co_await request(connection, message);
  if (!reply) co_return pass_error(reply);
  co_return std::move(std::get<ProxyDaemonServerMsg::DaemonStatusResp>(reply->value).status);
}

asio::awaitable<Status> shutdown_proxy_daemon(std::filesystem::path path,
                                              std::shared_ptr<const Clocks> clocks) {
  auto connection = co_await connect_named_pipe(path, clocks);
  if (!connection) {
    co_return fail(DaemonClientError::Connect,
                   fmt::format("Unable to connect to proxy daemon at path {}", path.string()));
  }
  const ProxyDaemonClientMsg message{ProxyDaemonClientMsg::ShutdownCmd{}};
  Status sent = co_await write_ipc_message(**connection, message);
  if (!sent) {
    co_return fail(DaemonClientError::Send,
                   fmt::format("Unable to send shutdown command to the proxy daemon at path {}",
                               path.string()));
  }
  co_await await_shutdown_taken(**connection, *clocks);
  co_return Status{};
}

asio::awaitable<Result<uint16_t>> get_proxy_http_port(std::filesystem::path path,
                                                      std::shared_ptr<const Clocks> clocks) {
  auto connection = co_await connect_named_pipe(std::move(path), std::move(clocks));
  if (!connection) {
    co_return std::unexpected(Error::with_context(
        DaemonClientError::Connect,
        "Unable to reach the proxy daemon: Start it using the command: jxd start",
        std::move(connection.error())));
  }
  auto status = co_await request_proxy_daemon_status(**connection);
  if (!status) co_return pass_error(status);
  for (const ListeningPortDesc& port : status->listening_ports) {
    if (port.label == "http") co_return port.port;
  }
  co_return fail(DaemonClientError::NoHttp, "The proxy daemon is not proxying HTTP.");
}

// --- Credential daemon -----------------------------------------------------------------------

asio::awaitable<Result<std::unique_ptr<IpcConnection>>> connect_to_credential_daemon(
    std::filesystem::path path, std::shared_ptr<const Clocks> clocks) {
  co_return co_await connect_named_pipe(std::move(path), std::move(clocks));
}

asio::awaitable<Result<CredentialDaemonStatus>> request_credential_daemon_status(
    IpcConnection& connection) {
  const C message{C::DaemonStatusReq{}};
  auto reply =
      co_await credential_exchange<S::DaemonStatusResp>(connection, message, "a DaemonStatusReq");
  if (!reply) co_return pass_error(reply);
  co_return std::move(reply->status);
}

asio::awaitable<Result<CredentialStatus>> request_credential_status(IpcConnection& connection) {
  const C message{C::CredentialStatusReq{}};
  auto reply = co_await credential_exchange<S::CredentialStatusResp>(connection, message,
                                                                     "a CredentialStatusReq");
  if (!reply) co_return pass_error(reply);
  co_return std::move(reply->status);
}

asio::awaitable<Result<AccessToken>> request_access_token(IpcConnection& connection) {
  const C message{C::TavelCommanderAccessTokenReq{}};
  auto reply = co_await credential_exchange<S::TavelCommanderAccessTokenResp>(
      connection, message, "an TavelCommanderAccessTokenReq");
  if (!reply) {
    co_return std::unexpected(Error::with_context(
        "There was an error when receiving a message from the credential daemon",
        std::move(reply.error())));
  }
  co_return std::move(reply->token);
}

asio::awaitable<Status> store_kestro_idp_brokered_credentials(
    IpcConnection& connection, KestroIdpBrokeredCredentials credentials) {
  const C message{C::StoreNewKestroIdpBrokeredCredentialsReq{std::move(credentials)}};
  auto reply = co_await credential_exchange<S::StoreNewKestroIdpBrokeredCredentialsResp>(
      connection, message, "a StoreNewKestroIdpBrokeredCredentialsReq");
  if (!reply) co_return pass_error(reply);
  co_return from_daemon_error(reply->result);
}

asio::awaitable<Status> request_logout(IpcConnection& connection) {
  const C message{C::Logout{}};
  auto reply = co_await credential_exchange<S::LogoutResp>(connection, message, "a Logout");
  if (!reply) co_return pass_error(reply);
  co_return from_daemon_error(reply->result);
}

asio::awaitable<Status> send_shutdown_command(IpcConnection& connection) {
  const C message{C::ShutdownCmd{}};
  co_return co_await write_ipc_message(connection, message);
}

asio::awaitable<Status> shutdown_credential_daemon(std::filesystem::path path,
                                                   std::shared_ptr<const Clocks> clocks) {
  auto connection = co_await connect_named_pipe(path, clocks);
  if (!connection) {
    co_return std::unexpected(Error::with_context(
        DaemonClientError::Connect,
        fmt::format("Unable to connect to credential daemon at path {}", path.string()),
        std::move(connection.error())));
  }
  Status sent = co_await send_shutdown_command(**connection);
  if (!sent) {
    co_return std::unexpected(Error::with_context(
        DaemonClientError::Send,
        fmt::format("Unable to send shutdown command to the credential daemon at path {}",
                    path.string()),
        std::move(sent.error())));
  }
  co_await await_shutdown_taken(**connection, *clocks);
  co_return Status{};
}

}  // namespace kestro::desktop
