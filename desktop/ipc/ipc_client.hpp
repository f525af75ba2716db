#pragma once
// Message-level client operations over the IPC transport (ipc.hpp): connect, write one message,
// and a request (one message out, one reply back within 5 s). A reply that does not read as the
// expected family is "An IPC server response could not be decoded as the expected message
// type.", caused by "Dropping server connection due to unparseable server message." and the
// reader's error; a connection whose request failed is never used again.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "desktop/ipc/ipc.hpp"
#include "desktop/ipc/ipc_messages.hpp"

namespace kestro::desktop {

boost::asio::awaitable<Result<std::unique_ptr<IpcConnection>>> connect_named_pipe(
    std::filesystem::path path, std::shared_ptr<const Clocks> clocks);

boost::asio::awaitable<Status> write_ipc_message(IpcConnection& connection,
                                                 const ProxyDaemonClientMsg& message);
boost::asio::awaitable<Status> write_ipc_message(IpcConnection& connection,
                                                 const CredentialDaemonClientMsg& message);

boost::asio::awaitable<Result<CredentialDaemonServerMsg>> request(
    IpcConnection& connection, const CredentialDaemonClientMsg& message,
    Duration limit = kIpcRequestLimit);
boost::asio::awaitable<Result<ProxyDaemonServerMsg>> request(IpcConnection& connection,
                                                             const ProxyDaemonClientMsg& message,
                                                             Duration limit = kIpcRequestLimit);

}  // namespace kestro::desktop
