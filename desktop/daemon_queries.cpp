#include "desktop/daemon_queries.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "desktop/ipc_client.hpp"

namespace kestro::desktop {
namespace {

std::string shown(const std::filesystem::path& p) {
  return unicode::to_valid_utf8_lossy(p.native());
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<IpcConnection>>> connect_to_daemon(
    std::filesystem::path path, std::shared_ptr<const Clocks> clocks) {
  co_return co_await connect_named_pipe(std::move(path), std::move(clocks));
}

boost::asio::awaitable<Result<ProxyDaemonStatus>> request_proxy_daemon_status(IpcConnection& c) {
  Result<ProxyDaemonServerMsg> reply =
      co_await request(c, ProxyDaemonClientMsg{ProxyDaemonClientMsg::DaemonStatusReq{}});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(std::get<ProxyDaemonServerMsg::DaemonStatusResp>(reply->value).status);
}

boost::asio::awaitable<Result<CredentialDaemonStatus>> request_credential_daemon_status(
    IpcConnection& c) {
  Result<CredentialDaemonServerMsg> reply =
      co_await request(c, CredentialDaemonClientMsg{CredentialDaemonClientMsg::DaemonStatusReq{}});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto* status = std::get_if<CredentialDaemonServerMsg::DaemonStatusResp>(&reply->value);
  if (status == nullptr) {
    co_return fail(DaemonQueryError::Reply,
                   "Wrong message type received from the credential daemon in response to a "
                   "DaemonStatusReq");
  }
  co_return std::move(status->status);
}

boost::asio::awaitable<Result<CredentialStatus>> request_credential_status(IpcConnection& c) {
  Result<CredentialDaemonServerMsg> reply = co_await request(
      c, CredentialDaemonClientMsg{CredentialDaemonClientMsg::CredentialStatusReq{}});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto* status = std::get_if<CredentialDaemonServerMsg::CredentialStatusResp>(&reply->value);
  if (status == nullptr) {
    co_return fail(DaemonQueryError::Reply,
                   "Wrong message type received from the credential daemon in response to a "
                   "CredentialStatusReq");
  }
  co_return std::move(status->status);
}

boost::asio::awaitable<Result<uint16_t>> get_proxy_http_port(std::filesystem::path path,
                                                             std::shared_ptr<const Clocks> clocks) {
  Result<std::unique_ptr<IpcConnection>> c = co_await connect_to_daemon(path, std::move(clocks));
  if (!c) {
    co_return std::unexpected(Error::with_context(
        DaemonQueryError::Unreachable,
        "Unable to reach the proxy daemon: Start it using the command: jxd start",
        std::move(c.error())));
  }
  Result<ProxyDaemonStatus> status = co_await request_proxy_daemon_status(**c);
  if (!status) co_return std::unexpected(std::move(status.error()));
  for (const ListeningPortDesc& p : status->listening_ports) {
    if (p.label == "http") co_return p.port;
  }
  co_return fail(DaemonQueryError::NotProxyingHttp, "The proxy daemon is not proxying HTTP.");
}

boost::asio::awaitable<Status> shutdown_daemon(DaemonKind kind, std::filesystem::path path,
                                               std::shared_ptr<const Clocks> clocks) {
  std::string_view name = kind == DaemonKind::Proxy ? "proxy daemon" : "credential daemon";
  Result<std::unique_ptr<IpcConnection>> c = co_await connect_to_daemon(path, std::move(clocks));
  if (!c) {
    co_return std::unexpected(Error::with_context(
        DaemonQueryError::Shutdown,
        fmt::format("Unable to connect to {} at path {}", name, shown(path)), std::move(c.error())));
  }
  Status sent;
  if (kind == DaemonKind::Proxy) {
    sent = co_await write_ipc_message(**c, ProxyDaemonClientMsg{ProxyDaemonClientMsg::ShutdownCmd{}});
  } else {
    sent = co_await write_ipc_message(
        **c, CredentialDaemonClientMsg{CredentialDaemonClientMsg::ShutdownCmd{}});
  }
  if (!sent) {
    co_return std::unexpected(Error::with_context(
        DaemonQueryError::Shutdown,
        fmt::format("Unable to send shutdown command to the {} at path {}", name, shown(path)),
        std::move(sent.error())));
  }
  co_return Status{};
}

}  // namespace kestro::desktop
