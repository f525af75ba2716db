#pragma once
// What the command line asks the two daemons over their sockets: the proxy daemon's status and
// HTTP port, the credential daemon's status and the user's credential status, and the shutdown
// command. Each request is one line with one reply line within the IPC request limit.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "desktop/ipc.hpp"
#include "desktop/ipc_messages.hpp"

namespace kestro::desktop {

enum class DaemonQueryError { Reply = 1, NotProxyingHttp, Unreachable, Shutdown };
constexpr std::string_view error_domain(DaemonQueryError) { return "daemon_query"; }

enum class DaemonKind : uint8_t { Proxy, Credential };

// Connects with the IPC client's busy retry; its errors unchanged.
boost::asio::awaitable<Result<std::unique_ptr<IpcConnection>>> connect_to_daemon(
    std::filesystem::path path, std::shared_ptr<const Clocks> clocks = system_clocks());

// DaemonStatusReq to the proxy daemon.
boost::asio::awaitable<Result<ProxyDaemonStatus>> request_proxy_daemon_status(IpcConnection& c);
// DaemonStatusReq to the credential daemon: "Wrong message type received from the credential
// daemon in response to a DaemonStatusReq" for another reply.
boost::asio::awaitable<Result<CredentialDaemonStatus>> request_credential_daemon_status(
    IpcConnection& c);
// CredentialStatusReq: "... in response to a CredentialStatusReq" for another reply.
boost::asio::awaitable<Result<CredentialStatus>> request_credential_status(IpcConnection& c);

// The port of the proxy daemon's listener labelled "http". "Unable to reach the proxy daemon:
// Start it using the command: jxd start" when it cannot be connected (cause attached), "The proxy
// daemon is not proxying HTTP." when no listener has that label.
boost::asio::awaitable<Result<uint16_t>> get_proxy_http_port(
    std::filesystem::path path, std::shared_ptr<const Clocks> clocks = system_clocks());

// Connects and sends ShutdownCmd without waiting for any reply: "Unable to connect to <kind> at
// path <path>" or "Unable to send shutdown command to the <kind> at path <path>" with the cause.
boost::asio::awaitable<Status> shutdown_daemon(DaemonKind kind, std::filesystem::path path,
                                               std::shared_ptr<const Clocks> clocks = system_clocks());

}  // namespace kestro::desktop
