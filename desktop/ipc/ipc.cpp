#include "desktop/ipc/ipc.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>

#include "base/close_on_exec.hpp"
#include "base/backoff.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "base/unicode.hpp"

namespace kestro::desktop {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

namespace {

constexpr log::Target kLog{"kestro_desktop::ipc"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error os_error(int code) {
  return Error(fmt::format("{} (os error {})", std::strerror(code), code));
}

Error os_error_with(IpcError kind, std::string message, int code) {
  return Error(kind, std::move(message), std::make_shared<const Error>(os_error(code)));
}

Error from_asio(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error(ec.value());
  return Error(ec.message());
}

std::string shown(const fs::path& p) { return unicode::to_valid_utf8_lossy(p.native()); }

}  // namespace

Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(os_error(errno));
  }
  return cred.uid;
}

Status ensure_private_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        os_error_with(IpcError::Directory, fmt::format("Unable to create {}", shown(dir)), errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(
        os_error_with(IpcError::Directory, fmt::format("Unable to inspect {}", shown(dir)), errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
    return fail(IpcError::Directory,
                fmt::format("{} is not a private directory of this user (it must be a directory "
                            "owned by uid {} with mode 0700, not a link)",
                            shown(dir), geteuid()));
  }
  return {};
}

asio::awaitable<Result<std::string>> IpcStream::read_line() {
  if (ended_ && buffer_->size() == 0) co_return std::string();
  auto [ec, n] = co_await asio::async_read_until(socket_, *buffer_, '\n', kTuple);
  std::string line;
  if (ec == asio::error::eof) {
    ended_ = true;
    // What came before the end of the stream, if anything.
    line.assign(asio::buffers_begin(buffer_->data()), asio::buffers_end(buffer_->data()));
    buffer_->consume(buffer_->size());
  } else if (ec == asio::error::not_found) {
    co_return fail(IpcError::Read, fmt::format("a message is longer than {} bytes", kIpcMaxLine));
  } else if (ec) {
    co_return std::unexpected(from_asio(ec));
  } else {
    line.assign(asio::buffers_begin(buffer_->data()), asio::buffers_begin(buffer_->data()) + n);
    buffer_->consume(n);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!unicode::is_valid_utf8(line))
    co_return fail(IpcError::Read, "stream did not contain valid UTF-8");
  co_return line;
}

asio::awaitable<Status> IpcStream::write_line(std::string text) {
  text.push_back('\n');
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(text), kTuple);
  if (ec) co_return std::unexpected(from_asio(ec));
  if (n == 0) co_return fail("failed to write whole buffer");
  co_return Status{};
}

asio::awaitable<Result<std::unique_ptr<IpcConnection>>> IpcConnection::connect(
    fs::path path, std::shared_ptr<const Clocks> clocks) {
  const MonotonicTime deadline = add_clamped(clocks->monotonic_now(), kIpcConnectDeadline);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) {
    co_return std::unexpected(os_error_with(
        IpcError::Connect, fmt::format("Unable to connect to named pipe {}", shown(path)),
        ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      co_return std::unexpected(
          os_error_with(IpcError::Connect,
                        fmt::format("Unable to connect to named pipe {}", shown(path)), errno));
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      auto uid = peer_uid(fd);
      if (!uid || *uid != geteuid()) {
        ::close(fd);
        co_return std::unexpected(Error(
            IpcError::Connect, fmt::format("Unable to connect to named pipe {}", shown(path)),
            std::make_shared<const Error>(
                uid ? Error(fmt::format("the socket is served by uid {}, not by this user", *uid))
                    : uid.error())));
      }
      LocalSocket socket(co_await asio::this_coro::executor);
      socket.assign(local(), fd);
      co_return std::unique_ptr<IpcConnection>(
          new IpcConnection(IpcStream(std::move(socket)), std::move(clocks)));
    }
    int err = errno;
    ::close(fd);
    if (err != EAGAIN) {
      co_return std::unexpected(os_error_with(
          IpcError::Connect, fmt::format("Unable to connect to named pipe {}", shown(path)), err));
    }
    // Every slot of the backlog is taken: the server is busy.
    if (clocks->monotonic_now() >= deadline) {
      co_return fail(IpcError::BusyTimeout,
                     fmt::format("Timed out waiting for busy named pipe {}", shown(path)));
    }
    co_await clocks->sleep_for(kIpcBusyRetry);
  }
}

asio::awaitable<Status> IpcConnection::send_line(std::string line) {
  if (broken_) co_return fail(IpcError::Send, "Failed to send IPC message");
  Status s = co_await stream_.write_line(std::move(line));
  if (!s) {
    co_return std::unexpected(
        Error::with_context(IpcError::Send, "Failed to send IPC message", std::move(s.error())));
  }
  co_return Status{};
}

asio::awaitable<Result<std::string>> IpcConnection::receive_line() {
  if (broken_) co_return fail(IpcError::Read, "Failed to read from IPC connection.");
  auto line = co_await stream_.read_line();
  if (!line) {
    co_return std::unexpected(Error::with_context(
        IpcError::Read, "Failed to read from IPC connection.", std::move(line.error())));
  }
  co_return std::move(*line);
}

asio::awaitable<Result<std::string>> IpcConnection::request_line(std::string line, Duration limit) {
  Status sent = co_await send_line(std::move(line));
  if (!sent) co_return pass_error(sent);
  auto reply = co_await with_timeout(*clocks_, limit, receive_line());
  if (!reply) {
    // A reply may still come; nothing may ever read it as the answer to another request.
    broken_ = true;
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
    co_return fail(IpcError::RequestTimeout,
                   "An IPC connection timed out while waiting for a response.");
  }
  co_return std::move(*reply);
}

Result<std::unique_ptr<IpcListener>> IpcListener::bind(const asio::any_io_executor& executor,
                                                       fs::path path,
                                                       std::shared_ptr<const Clocks> clocks) {
  if (!clocks) clocks = system_clocks();
  auto bind_error = [&](int code) {
    return std::unexpected(os_error_with(
        IpcError::Bind, fmt::format("Unable to create named pipe {}", shown(path)), code));
  };
  fs::path lock_path = path;
  lock_path += ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return bind_error(errno);
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno == EWOULDBLOCK ? EADDRINUSE : errno;
    ::close(lock_fd);
    return bind_error(err);
  }
  // The lock is ours: a socket file still there was left by a server that is gone.
  ::unlink(path.c_str());
  local::acceptor acceptor(executor);
  boost::system::error_code ec;
  ec = open_close_on_exec(acceptor, local());
  mode_t old = ::umask(0177);
  if (!ec) acceptor.bind(local::endpoint(path.native()), ec);
  ::umask(old);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    ::close(lock_fd);
    return bind_error(ec.value());
  }
  ::chmod(path.c_str(), 0600);
  return std::unique_ptr<IpcListener>(
      new IpcListener(std::move(acceptor), std::move(path), lock_fd, std::move(clocks)));
}

IpcListener::~IpcListener() {
  close();
  ::close(lock_fd_);  // the lock goes with the descriptor
}

void IpcListener::close() {
  if (!acceptor_.is_open()) return;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  ::unlink(path_.c_str());  // still ours: the lock is held
}

bool ipc_name_held(const fs::path& path) {
  fs::path lock_path = path;
  lock_path += ".lock";
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared lock is refused only while a server holds its exclusive one; it is let go at once.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

asio::awaitable<Result<LocalSocket>> IpcListener::accept_own_user() {
  auto accept_error = [](const boost::system::error_code& ec) {
    return std::unexpected(Error(IpcError::Accept,
                                 "An error occurred while accepting an IPC client connection",
                                 std::make_shared<const Error>(from_asio(ec))));
  };
  while (true) {
    // An accept first, a wait only when no client is there: a client left waiting by a failed
    // accept is taken at the next try, with no new readiness to wait for.
    boost::system::error_code ec;
    LocalSocket socket = acceptor_.accept(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_ec] = co_await acceptor_.async_wait(local::acceptor::wait_read, kTuple);
      if (wait_ec) co_return accept_error(wait_ec);
      continue;
    }
    if (ec) co_return accept_error(ec);
    (void)set_close_on_exec(socket.native_handle());
    auto uid = peer_uid(socket.native_handle());
    if (!uid || *uid != geteuid()) {
      kLog.warn("Refused an IPC client of another user on {}", shown(path_));
      continue;  // closed before a byte is read
    }
    co_return std::move(socket);
  }
}

namespace {

using Notice = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The clients waiting for the first byte of a line, longest waiting first: when every place is
// taken and another client comes, the first of them is told to end.
class IdleClients {
 public:
  struct Entry {
    std::shared_ptr<Notice> evict;
    std::list<Entry*>::iterator at{};
    bool listed = false;
  };

  // Lists a client from now until `leave` (or until it is told to end); false when it is to end
  // at once, being the one that an earlier `evict_oldest` found no listed client for.
  bool enter(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (owed_ > 0) {
      --owed_;
      return false;
    }
    entry.at = waiting_.insert(waiting_.end(), &entry);
    entry.listed = true;
    return true;
  }
  void leave(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.listed) waiting_.erase(entry.at);
    entry.listed = false;
  }
  // Tells the longest waiting client to end; when none is listed yet (the places are held by
  // clients just accepted), the next one to wait ends instead. A client whose byte comes at the
  // same moment goes on; a place is then freed by the next end of a client, at the latest when a
  // waiting one reaches its line limit.
  void evict_oldest() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      ++owed_;
      return;
    }
    Entry* first = waiting_.front();
    waiting_.pop_front();
    first->listed = false;
    first->evict->try_send(boost::system::error_code{});
  }
  // A place came free: nobody is owed an end any more.
  void settle() {
    std::lock_guard lock(mutex_);
    owed_ = 0;
  }

 private:
  std::mutex mutex_;
  std::list<Entry*> waiting_;
  size_t owed_ = 0;
};

// The next line of a served client: whole within `kIpcLineLimit` of the start of the wait, or
// nothing (the limit passed, or the client was told to make room before its first byte came).
asio::awaitable<std::optional<Result<std::string>>> next_client_line(IpcStream& stream,
                                                                     const Clocks& clocks,
                                                                     IdleClients& idle) {
  const MonotonicTime deadline = add_clamped(clocks.monotonic_now(), kIpcLineLimit);
  boost::system::error_code unknown;
  if (!stream.ready_to_read() && stream.socket().available(unknown) == 0) {
    // No co_await inside the initialiser: g++ 12 may destroy its temporaries twice.
    const auto executor = co_await asio::this_coro::executor;
    IdleClients::Entry entry;
    entry.evict = std::make_shared<Notice>(executor, 1);
    struct Listed {
      IdleClients& idle;
      IdleClients::Entry& entry;
      ~Listed() { idle.leave(entry); }
    } listed{idle, entry};
    if (!idle.enter(entry)) co_return std::nullopt;
    // The socket's and the channel's own operations, so that a stop of the session (a total
    // cancellation) reaches them; the first to complete ends the others.
    auto [order, wait_ec, evicted, sleep_error, slept] =
        co_await asio::experimental::make_parallel_group(
            stream.socket().async_wait(local::socket::wait_read, asio::deferred),
            entry.evict->async_receive(asio::deferred),
            asio::co_spawn(executor, clocks.sleep_until(deadline), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)evicted;
    (void)sleep_error;
    (void)slept;
    if (order[0] != 0) co_return std::nullopt;
    if (wait_ec) co_return Result<std::string>(std::unexpected(from_asio(wait_ec)));
  }
  const MonotonicTime now = clocks.monotonic_now();
  const Duration left = now < deadline ? Duration::from_chrono(deadline - now) : Duration{};
  co_return co_await with_timeout(clocks, left, stream.read_line());
}

}  // namespace

asio::awaitable<Status> IpcListener::serve(IpcLineHandler handler) {
  using namespace asio::experimental::awaitable_operators;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto executor = co_await asio::this_coro::executor;
  // Keeps one pending notice, so a stop raised while the loop is busy is not lost. Its one
  // receive waits beside the accept loop for the listener's whole life and is cancelled only as
  // the listener ends: in Boost 1.81 a concurrent_channel whose receive was cancelled refuses a
  // `try_send` until the next receive begins, so a session's stop raised in that moment was lost
  // and the listener went on serving.
  auto stop = std::make_shared<Channel>(executor, 1);
  // One entry per client being served: a send waits while all the places are taken, and a
  // client's task takes its entry out when it ends.
  auto places = std::make_shared<Channel>(executor, kIpcMaxClients);
  auto idle = std::make_shared<IdleClients>();
  auto shared_handler = std::make_shared<IpcLineHandler>(std::move(handler));
  // Ends only when cancelled (the stop came, or the listener's own task is cancelled), without a
  // log line for the accept that the cancellation cut.
  auto accept_clients = [](IpcListener* self, std::shared_ptr<IpcLineHandler> shared_handler,
                           std::shared_ptr<Channel> stop, std::shared_ptr<Channel> places,
                           std::shared_ptr<IdleClients> idle) -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    ExponentialBackoff retry{kIpcAcceptRetryFirst, kIpcAcceptRetryFirst, kIpcAcceptRetryMax};
    auto release = [](Channel& places) { places.try_receive([](boost::system::error_code) {}); };
    while (true) {
      if (!places->try_send(boost::system::error_code{})) {
        // Every place is taken: once another client comes, the longest idle one makes room.
        auto [wait_ec] = co_await self->acceptor_.async_wait(local::acceptor::wait_read, kTuple);
        if (wait_ec || co_await cancellation_requested()) co_return;
        idle->evict_oldest();
        auto [place_error] = co_await places->async_send(boost::system::error_code{}, kTuple);
        if (place_error || co_await cancellation_requested()) co_return;
        idle->settle();
      }
      auto accepted = co_await self->accept_own_user();
      if (co_await cancellation_requested()) co_return;
      if (!accepted) {
        release(*places);
        kLog.error("{}", format_error_chain(accepted.error()));
        // Out of descriptors, the same accept fails again at once: pause, longer each time.
        co_await self->clocks_->sleep_for(retry.current);
        if (co_await cancellation_requested()) co_return;
        next_backoff(retry);
        continue;
      }
      retry.reset();
      self->sessions_.spawn(
          executor,
          [](IpcStream stream, std::shared_ptr<IpcLineHandler> handle,
             std::shared_ptr<Channel> stop, std::shared_ptr<Channel> places,
             std::shared_ptr<IdleClients> idle,
             std::shared_ptr<const Clocks> clocks) -> asio::awaitable<void> {
            struct Leave {
              Channel& places;
              ~Leave() {
                places.try_receive([](boost::system::error_code) {});
              }
            } leave{*places};
            while (true) {
              // A graceful stop ends the wait for the next line; the answer to a line, once
              // begun, is cut only by a forced one.
              co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
              auto line = co_await next_client_line(stream, *clocks, *idle);
              // A line not whole in time, a read failure or the client gone: the connection ends.
              if (!line || !*line || (*line)->empty()) co_return;
              co_await asio::this_coro::reset_cancellation_state(
                  asio::enable_terminal_cancellation());
              auto reply = co_await (*handle)(std::move(**line));
              if (!reply) co_return;
              for (std::string& out : reply->lines) {
                Status written = co_await stream.write_line(std::move(out));
                if (!written) co_return;
              }
              if (reply->disposition == ConnectionDisposition::Close) co_return;
              if (reply->disposition == ConnectionDisposition::StopListener) {
                // Room for one notice, and the listener's receive is never cancelled while it
                // serves: refused only when an earlier stop is still to be taken.
                stop->try_send(boost::system::error_code{});
                co_return;
              }
            }
          }(IpcStream(std::move(*accepted)), shared_handler, stop, places, idle, self->clocks_));
    }
  };
  co_await (accept_clients(this, shared_handler, stop, places, idle) ||
            stop->async_receive(kTuple));
  co_return Status{};
}

asio::awaitable<bool> IpcListener::end_sessions(const Clocks& clocks, Duration limit) {
  co_return co_await sessions_.drain(clocks, limit);
}

asio::awaitable<Result<std::string>> IpcListener::accept_line() {
  auto accepted = co_await accept_own_user();
  if (!accepted) co_return pass_error(accepted);
  IpcStream stream(std::move(*accepted));
  auto line = co_await stream.read_line();
  if (!line) {
    co_return std::unexpected(
        Error::with_context(IpcError::Read, "Failed to read IPC message", std::move(line.error())));
  }
  if (line->empty()) co_return fail(IpcError::Read, "Empty IPC message received");
  co_return std::move(*line);
}

}  // namespace kestro::desktop
