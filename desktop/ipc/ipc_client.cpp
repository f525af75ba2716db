#include "desktop/ipc/ipc_client.hpp"

namespace kestro::desktop {
namespace asio = boost::asio;

namespace {

template <class Reply, class Read>
asio::awaitable<Result<Reply>> request_with(IpcConnection& connection, std::string line,
                                            Duration limit, Read read) {
  auto reply = co_await connection.request_line(std::move(line), limit);
  if (!reply) {
    if (reply.error().is(IpcError::Read)) {
      co_return std::unexpected(Error::with_context(
          IpcError::Response,
          "An IPC server response could not be decoded as the expected message type.",
          std::move(reply.error())));
    }
    co_return pass_error(reply);
  }
  auto parsed = read(*reply);
  if (!parsed) {
    Error unparseable = Error::with_context(
        IpcError::Parse, "Dropping server connection due to unparseable server message.",
        parsed.error());
    co_return std::unexpected(Error::with_context(
        IpcError::Response,
        "An IPC server response could not be decoded as the expected message type.",
        std::move(unparseable)));
  }
  co_return std::move(*parsed);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<IpcConnection>>> connect_named_pipe(
    std::filesystem::path path, std::shared_ptr<const Clocks> clocks) {
  co_return co_await IpcConnection::connect(std::move(path), std::move(clocks));
}

asio::awaitable<Status> write_ipc_message(IpcConnection& connection,
                                          const ProxyDaemonClientMsg& message) {
  std::string line = to_json_text(message);  // a named local: g++ 12 destroys prvalue
                                             // arguments of coroutines twice
  co_return co_await connection.send_line(std::move(line));
}

asio::awaitable<Status> write_ipc_message(IpcConnection& connection,
                                          const CredentialDaemonClientMsg& message) {
  std::string line = to_json_text(message);
  co_return co_await connection.send_line(std::move(line));
}

asio::awaitable<Result<CredentialDaemonServerMsg>> request(IpcConnection& connection,
                                                           const CredentialDaemonClientMsg& message,
                                                           Duration limit) {
  std::string line = to_json_text(message);
  co_return co_await request_with<CredentialDaemonServerMsg>(connection, std::move(line), limit,
                                                             read_credential_daemon_server_msg);
}

asio::awaitable<Result<ProxyDaemonServerMsg>> request(IpcConnection& connection,
                                                      const ProxyDaemonClientMsg& message,
                                                      Duration limit) {
  std::string line = to_json_text(message);
  co_return co_await request_with<ProxyDaemonServerMsg>(connection, std::move(line), limit,
                                                        read_proxy_daemon_server_msg);
}

}  // namespace kestro::desktop
