#include "desktop/daemons/daemon_support.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "desktop/ipc/ipc.hpp"

// g++ 12 warns falsely, under the sanitizers, that the task record's error may be used
// uninitialised in the daemon tasks' coroutines (the record is moved into the channel whole).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kestro::desktop {
namespace asio = boost::asio;

namespace {
constexpr log::Target kLog{"kestro_desktop::daemon"};
}  // namespace

std::string error_with_causes(const Error& error) {
  std::string out = error.message();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    out += ": ";
    out += cause->message();
  }
  return out;
}

Error task_join_error(const TaskEnd& end, std::string_view name) {
  if (end.kind == TaskEnd::Kind::Cancelled) {
    return Error(DaemonError::TaskEnded, fmt::format("The {} was cancelled", name));
  }
  std::shared_ptr<const Error> cause;
  if (end.panic) cause = std::make_shared<const Error>(*end.panic);
  return Error(DaemonError::TaskEnded, fmt::format("The {} panicked and exited", name),
               std::move(cause));
}

void log_daemon_exit_error(const Error& error) {
  static constexpr log::Target kLog{"kestro_desktop::logging"};
  kLog.error("{}", error_with_causes(error));
}

DaemonTasks::DaemonTasks(const asio::any_io_executor& executor)
    : executor_(executor), channel_(std::make_shared<TaskChannel<TaskEnd>>(executor, 16)) {}

namespace {

// A daemon's task takes only the forced cancellation, and every step after it throws (as a task
// of its own would): a task that loops without looking at its cancellation still ends.
asio::awaitable<void> stopped_at_any_step() {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
  co_await asio::this_coro::throw_if_cancelled(true);
}

}  // namespace

size_t DaemonTasks::start(asio::awaitable<Status> task) {
  size_t index = next_++;
  group_.spawn(executor_,
               [](asio::awaitable<Status> body, size_t index,
                  std::shared_ptr<TaskChannel<TaskEnd>> channel) -> asio::awaitable<void> {
                 co_await stopped_at_any_step();
                 TaskEnd end;
                 end.index = index;
                 try {
                   Status returned = co_await std::move(body);
                   if (!returned) end.error = std::move(returned.error());
                 } catch (const boost::system::system_error& e) {
                   if (e.code() == asio::error::operation_aborted) {
                     end.kind = TaskEnd::Kind::Cancelled;
                   } else {
                     end.kind = TaskEnd::Kind::Panicked;
                     end.panic = e.what();
                   }
                 } catch (const std::exception& e) {
                   end.kind = TaskEnd::Kind::Panicked;
                   end.panic = e.what();
                 } catch (...) {
                   end.kind = TaskEnd::Kind::Panicked;
                 }
                 channel->try_send(boost::system::error_code{}, std::move(end));
               }(std::move(task), index, channel_));
  return index;
}

void DaemonTasks::spawn(asio::awaitable<void> task) {
  group_.spawn(executor_, [](asio::awaitable<void> body) -> asio::awaitable<void> {
    co_await stopped_at_any_step();
    try {
      co_await std::move(body);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
  }(std::move(task)));
}

asio::awaitable<bool> DaemonTasks::stop(const Clocks& clocks, Duration limit) {
  group_.cancel(asio::cancellation_type::terminal);
  bool stopped = co_await with_timeout(clocks, limit, group_.wait());
  if (!stopped) kLog.warn("{} tasks of the daemon were still running as it ended.", group_.size());
  co_return stopped;
}

asio::awaitable<void> end_ipc_sessions(IpcListener& listener, const Clocks& clocks) {
  const bool ended = co_await listener.end_sessions(clocks, kDaemonDrainLimit);
  if (!ended) kLog.warn("IPC clients of the daemon were still being served as it ended.");
}

}  // namespace kestro::desktop
