#include "assessment/command_execution.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/runtime.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;

enum class CommandError { Read = 1, Wait = 2 };
constexpr std::string_view error_domain(CommandError) { return "assessment.command"; }

// The process-descriptor calls, made directly (this C library's header of them cannot be used
// from C++).
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void kill_by_pidfd(int pidfd) {
  (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

Error os_error(CommandError kind, std::string_view what, int code) {
  return Error(kind, fmt::format("{}: {} (os error {})", what, std::strerror(code), code));
}

// Reads the descriptor to its end.
asio::awaitable<Result<std::string>> drain(asio::posix::stream_descriptor& stream) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    auto [error, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    bytes.append(buffer, n);
    if (error == asio::error::eof) co_return bytes;
    if (error)
      co_return fail(CommandError::Read,
                     fmt::format("reading the command's output failed: {}", error.message()));
  }
}

// The child from its start until it has been reaped. Given up before that (the call failed or
// was abandoned), it stops the child when the command asks for that, and leaves the reaping to
// the blocking pool, so that no child stays a zombie.
class Child {
 public:
  Child(int pidfd, bool kill_on_drop, BlockingPool& pool)
      : pidfd_(pidfd), kill_on_drop_(kill_on_drop), pool_(pool) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) {
      if (pidfd_ >= 0) ::close(pidfd_);
      return;
    }
    if (kill_on_drop_) kill_by_pidfd(pidfd_);
    pool_.submit([pidfd = pidfd_] {
      // The wait below blocks: the descriptor shares its flags with the one the event loop
      // watched, which made it non-blocking.
      ::fcntl(pidfd, F_SETFL, ::fcntl(pidfd, F_GETFL) & ~O_NONBLOCK);
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
      }
      ::close(pidfd);
    });
  }

  int pidfd() const noexcept { return pidfd_; }

  // Waits for the end without blocking the thread (the descriptor turns readable), then reaps.
  asio::awaitable<Result<int>> wait() {
    asio::posix::stream_descriptor ended(co_await asio::this_coro::executor, ::dup(pidfd_));
    auto [error] = co_await ended.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (error)
      co_return fail(CommandError::Wait,
                     fmt::format("waiting for the command failed: {}", error.message()));
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0) {
      if (errno != EINTR) co_return std::unexpected(os_error(CommandError::Wait, "waitid", errno));
    }
    reaped_ = true;
    if (info.si_code == CLD_EXITED) co_return info.si_status;
    co_return 128 + info.si_status;
  }

 private:
  int pidfd_;
  bool kill_on_drop_;
  BlockingPool& pool_;
  bool reaped_ = false;
};

}  // namespace

asio::awaitable<Result<CommandOutput>> SystemCommandExecution::execute(
    platform::ProcessCommand command) {
  auto spawned = platform::spawn_process(command, /*capture_output=*/true);
  if (!spawned) co_return pass_error(spawned);
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, spawned->stdout_fd);
  asio::posix::stream_descriptor err(executor, spawned->stderr_fd);
  // A child that reads its input sees its end.
  if (spawned->stdin_fd >= 0) ::close(spawned->stdin_fd);
  int pidfd = open_pidfd(spawned->pid);
  if (pidfd < 0) {
    int code = errno;
    ::kill(spawned->pid, SIGKILL);
    (void)platform::wait_process(spawned->pid);
    co_return std::unexpected(os_error(CommandError::Wait, "pidfd_open", code));
  }
  BlockingPool& pool =
      asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
  Child child(pidfd, command.kill_on_drop, pool);
  auto done = co_await all_or_first_failure(child.wait(), drain(out), drain(err));
  if (!done) co_return pass_error(done);
  auto& [status, stdout_bytes, stderr_bytes] = *done;
  co_return CommandOutput{status, std::move(stdout_bytes), std::move(stderr_bytes)};
}

}  // namespace kestro::assessment
