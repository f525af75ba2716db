#pragma once
// What both daemons share: the one-message channels between their tasks, the group of their
// long-running tasks (the first task to end in a way that matters ends the daemon), the
// error that names a failed task, and the error text with its causes joined by ": ".

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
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

// A bounded channel of T between tasks (thread-safe); `capacity` 1 in the daemons.
template <class T>
using TaskChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// "message: cause: cause", as log lines of whole errors and start-up reports show errors.
std::string error_with_causes(const Error& error);

enum class DaemonError { TaskEnded = 1, Internal };
constexpr std::string_view error_domain(DaemonError) { return "daemon"; }

// How a daemon's task ended.
struct TaskEnd {
  enum class Kind : uint8_t { Returned, Panicked, Cancelled };
  size_t index = 0;
  Kind kind = Kind::Returned;
  std::optional<Error> error;        // for Returned: the task's error, if it returned one
  std::optional<std::string> panic;  // the panic text, when there was one
};

// "The {name} was cancelled", or "The {name} panicked and exited" with the panic text as cause.
Error task_join_error(const TaskEnd& end, std::string_view name);

// Logs an error that ended a daemon at ERROR under "kestro_desktop::logging": the message and
// each cause after ": ".
void log_daemon_exit_error(const Error& error);

// The bound of each step of the proxy's connections' drain.
inline constexpr Duration kDaemonDrainLimit{5, 0};
// How long a daemon that ends waits for its tasks: longer than the connections' two steps.
inline constexpr Duration kDaemonStopLimit{15, 0};

class IpcListener;
// A daemon's last step: the tasks of its IPC clients end within `kDaemonDrainLimit` (see
// `IpcListener::end_sessions`); a client still served after it is cut, with a warning.
boost::asio::awaitable<void> end_ipc_sessions(IpcListener& listener, const Clocks& clocks);

// The long-lived tasks of a daemon, all in one `TaskGroup`. `start` runs a task whose end
// matters, numbered 0, 1, ...; `spawn` one whose end does not (an agent registration); `wait`
// gives the first end that `decides` accepts (tasks whose end it declines are dropped from the
// wait). Every way out of a daemon awaits `stop`, so that no task outlives its daemon.
class DaemonTasks {
 public:
  explicit DaemonTasks(const boost::asio::any_io_executor& executor);
  DaemonTasks(const DaemonTasks&) = delete;
  DaemonTasks& operator=(const DaemonTasks&) = delete;
  // Starts the task with the next index on the executor given at construction.
  size_t start(boost::asio::awaitable<Status> task);
  void spawn(boost::asio::awaitable<void> task);
  // Waits for the first decisive end; `decides(end)` false drops that task and waits on.
  template <class Decides>
  boost::asio::awaitable<TaskEnd> wait(Decides decides) {
    while (true) {
      auto [ec, end] =
          co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        TaskEnd cancelled;
        cancelled.kind = TaskEnd::Kind::Cancelled;
        co_return cancelled;
      }
      if (decides(end)) co_return std::move(end);
    }
  }
  // Stops every task still running (a forced cancel) and waits at most `limit` for them to end.
  // The graceful steps of a daemon's end come before: the proxy's connections are drained and
  // its events flushed by its shutdown, and a task ended by the cancel, as the proxy's accept
  // loop, may still run one of its own (the connections' drain) within the limit.
  boost::asio::awaitable<bool> stop(const Clocks& clocks, Duration limit);

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<TaskChannel<TaskEnd>> channel_;
  TaskGroup group_;
  size_t next_ = 0;
};

}  // namespace kestro::desktop
