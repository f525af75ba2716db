#pragma once
// The transport between the desktop processes: Unix stream sockets in the per-user directory
// (created 0700 and verified: owned by the user, mode 0700, not a link), sockets 0600, one
// message per line. Both ends check the peer's uid with SO_PEERCRED: a server closes a client of
// another user before reading a byte, and a client refuses a server of another user.
//
// A lock file beside each socket ("<socket>.lock", held with flock) stands for "the first
// instance of the name": a second server of the same name fails to bind while the first lives,
// and a socket left behind by a killed server does not stop the next one.
//
// Lines are capped at 1 MiB (a longer line is a read error) and must be UTF-8. A request whose
// reply does not come within its limit leaves the connection unusable, so a late reply is never
// read as the answer to the next request.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/streambuf.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"

namespace kestro::desktop {

enum class IpcError {
  Bind = 1,        // "Unable to create named pipe {}"
  Connect,         // "Unable to connect to named pipe {}"
  BusyTimeout,     // "Timed out waiting for busy named pipe {}"
  Send,            // "Failed to send IPC message"
  Read,            // "Failed to read from IPC connection." and the server's read errors
  Parse,           // unparseable messages
  RequestTimeout,  // "An IPC connection timed out while waiting for a response."
  Response,        // "An IPC server response could not be decoded as the expected message type."
  Directory,       // the per-user directory cannot be made safe
  Accept,          // "An error occurred while accepting an IPC client connection"
};
constexpr std::string_view error_domain(IpcError) { return "ipc"; }

inline constexpr size_t kIpcMaxLine = 1 << 20;
// A server's clients: at most this many at once (the others wait in the backlog, where a client
// sees a busy socket and retries), of which those waiting for a line give their place to a new
// client when all are taken; each line must be whole within the limit, counted from the moment
// the server waits for it (the connection's start, or the last reply); a failed accept is retried
// after a pause that grows from the first to the last value.
inline constexpr size_t kIpcMaxClients = 32;
inline constexpr Duration kIpcLineLimit = Duration::from_secs(5);
inline constexpr Duration kIpcAcceptRetryFirst = Duration::from_millis(10);
inline constexpr Duration kIpcAcceptRetryMax = Duration::from_secs(1);
inline constexpr Duration kIpcConnectDeadline = Duration::from_secs(5);
inline constexpr Duration kIpcBusyRetry = Duration::from_millis(50);
inline constexpr Duration kIpcRequestLimit = Duration::from_secs(5);

using LocalSocket = boost::asio::local::stream_protocol::socket;

// Creates the directory (0700) when missing and checks that it is a directory, not a link,
// owned by the effective uid and accessible to nobody else.
Status ensure_private_directory(const std::filesystem::path& dir);

// One message-per-line stream over a connected socket.
class IpcStream {
 public:
  explicit IpcStream(LocalSocket socket) : socket_(std::move(socket)) {}

  // The next line without its line feed (and without a carriage return before it); empty at the
  // end of the stream. Fails on a read error, a line over the cap or text that is not UTF-8.
  boost::asio::awaitable<Result<std::string>> read_line();
  // Whether a read would answer without waiting for the peer: bytes of a line are buffered, or
  // the stream has ended.
  bool ready_to_read() const { return ended_ || buffer_->size() > 0; }
  // Writes the text and a line feed.
  boost::asio::awaitable<Status> write_line(std::string text);
  LocalSocket& socket() { return socket_; }

 private:
  LocalSocket socket_;
  // Behind a pointer: a streambuf cannot move.
  std::unique_ptr<boost::asio::streambuf> buffer_ =
      std::make_unique<boost::asio::streambuf>(kIpcMaxLine + 2);
  // The peer has ended the stream: later reads answer at once (a read after the end may not
  // complete again).
  bool ended_ = false;
};

// The client end of a conversation with a daemon.
class IpcConnection {
 public:
  // Connects to the socket at `path`; a full backlog is "busy" and retried every 50 ms until 5 s
  // have passed. The server must belong to this user.
  static boost::asio::awaitable<Result<std::unique_ptr<IpcConnection>>> connect(
      std::filesystem::path path, std::shared_ptr<const Clocks> clocks);

  boost::asio::awaitable<Status> send_line(std::string line);
  // "Failed to read from IPC connection." when the read fails.
  boost::asio::awaitable<Result<std::string>> receive_line();
  // `send_line`, then one line within `limit`; after a time-out the connection is closed.
  boost::asio::awaitable<Result<std::string>> request_line(std::string line,
                                                           Duration limit = kIpcRequestLimit);

 private:
  IpcConnection(IpcStream stream, std::shared_ptr<const Clocks> clocks)
      : stream_(std::move(stream)), clocks_(std::move(clocks)) {}
  IpcStream stream_;
  std::shared_ptr<const Clocks> clocks_;
  bool broken_ = false;
};

enum class ConnectionDisposition : uint8_t { KeepOpen = 0, Close = 1, StopListener = 2 };

struct IpcLineReply {
  std::vector<std::string> lines;
  ConnectionDisposition disposition = ConnectionDisposition::KeepOpen;
};

// Handles one client line; an error ends the connection.
using IpcLineHandler = std::function<boost::asio::awaitable<Result<IpcLineReply>>(std::string)>;

// The server end: a bound socket of this user's directory.
class IpcListener {
 public:
  // Takes the name's lock, removes a socket left behind, binds and listens (mode 0600). The
  // clocks time the line limit and the accept retries (the system's when null).
  static Result<std::unique_ptr<IpcListener>> bind(const boost::asio::any_io_executor& executor,
                                                   std::filesystem::path path,
                                                   std::shared_ptr<const Clocks> clocks = nullptr);
  ~IpcListener();

  // Accepts clients until a handler asks to stop the listener; one task per client, each
  // handling its lines one at a time, at most `kIpcMaxClients` at once. When every place is taken
  // and another client comes, the one that has waited longest without a byte of its next line is
  // closed to make room; a real command never waits behind idle connections. Clients of other
  // users are closed with a warning. A client whose line is not whole within `kIpcLineLimit` is
  // dropped; a failed accept is logged and retried after a growing pause. A dropped connection is
  // not logged.
  boost::asio::awaitable<Status> serve(IpcLineHandler handler);
  // Waits for one client of this user and reads one line from it (start-up reply sockets).
  // "Empty IPC message received" when it closes without sending.
  boost::asio::awaitable<Result<std::string>> accept_line();

  // Stops taking clients: closes the listening socket (clients waiting in its backlog are
  // reset) and removes its file. The name's lock is kept until the listener goes, so no second
  // server of the name starts meanwhile. Only while `serve` and `accept_line` are not running.
  void close();

  // Ends the client tasks that `serve` started, which outlive its end: a client waiting between
  // lines is closed at once, one being answered gets its answer first; what still runs after
  // `limit` is cut (and awaited as long again). True when all ended in time. For the daemon's end.
  boost::asio::awaitable<bool> end_sessions(const Clocks& clocks, Duration limit);

  const std::filesystem::path& path() const { return path_; }

 private:
  IpcListener(boost::asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path,
              int lock_fd, std::shared_ptr<const Clocks> clocks)
      : acceptor_(std::move(acceptor)),
        path_(std::move(path)),
        lock_fd_(lock_fd),
        clocks_(std::move(clocks)) {}
  boost::asio::awaitable<Result<LocalSocket>> accept_own_user();

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  int lock_fd_;
  std::shared_ptr<const Clocks> clocks_;
  TaskGroup sessions_;
};

// Whether a live server holds the lock of the socket name at `path` (it may have stopped taking
// clients already, while it shuts down).
bool ipc_name_held(const std::filesystem::path& path);

// The uid of the process at the other end of a connected Unix socket.
Result<uid_t> peer_uid(int fd);

}  // namespace kestro::desktop
