#pragma once
// The command line's side of the two daemons' sockets: one short exchange per operation. A reply
// of another variant than the request's is dropped and becomes the operation's error.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "desktop/ipc/ipc.hpp"
#include "desktop/ipc/ipc_messages.hpp"

namespace kestro::desktop {

enum class DaemonClientError { WrongReply = 1, Connect, Send, Daemon, NoHttp };
constexpr std::string_view error_domain(DaemonClientError) { return "daemon_client"; }

// --- Proxy daemon ----------------------------------------------------------------------------

boost::asio::awaitable<Result<std::unique_ptr<IpcConnection>>> connect_to_proxy_daemon(
    std::filesystem::path path, std::shared_ptr<const Clocks> clocks);
boost::asio::awaitable<Result<ProxyDaemonStatus>> request_proxy_daemon_status(
    IpcConnection& connection);
// Sends ShutdownCmd and returns once it is written.
boost::asio::awaitable<Status> shutdown_proxy_daemon(std::filesystem::path path,
                                                     std::shared_ptr<const Clocks> clocks);
// The port of the first listener labelled "http".
boost::asio::awaitable<Result<uint16_t>> get_proxy_http_port(std::filesystem::path path,
                                                             std::shared_ptr<const Clocks> clocks);

// --- Credential daemon -----------------------------------------------------------------------

boost::asio::awaitable<Result<std::unique_ptr<IpcConnection>>> connect_to_credential_daemon(
    std::filesystem::path path, std::shared_ptr<const Clocks> clocks);
boost::asio::awaitable<Result<CredentialDaemonStatus>> request_credential_daemon_status(
    IpcConnection& connection);
boost::asio::awaitable<Result<CredentialStatus>> request_credential_status(
    IpcConnection& connection);
boost::asio::awaitable<Result<AccessToken>> request_access_token(IpcConnection& connection);
// Success, or an error whose text is the daemon's `error_message`.
boost::asio::awaitable<Status> store_kestro_idp_brokered_credentials(
    IpcConnection& connection, KestroIdpBrokeredCredentials credentials);
boost::asio::awaitable<Status> request_logout(IpcConnection& connection);
boost::asio::awaitable<Status> send_shutdown_command(IpcConnection& connection);
boost::asio::awaitable<Status> shutdown_credential_daemon(std::filesystem::path path,
                                                          std::shared_ptr<const Clocks> clocks);

}  // namespace kestro::desktop
