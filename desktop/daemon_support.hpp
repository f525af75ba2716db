#pragma once
// What both daemons share: the one-message channels between their tasks, the supervision of
// their long-running tasks (the first task to end in a way that matters ends the daemon), the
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

#include "base/error.hpp"

namespace kestro::desktop {

// A bounded channel of T between tasks (thread-safe); `capacity` 1 in the daemons.
template <class T>
using TaskChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// "message: cause: cause", as log lines of whole errors and start-up reports show errors.
std::string error_with_causes(const Error& error);

enum class DaemonError { TaskEnded = 1, Internal };
constexpr std::string_view error_domain(DaemonError) { return "daemon"; }

// How a supervised task ended.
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

// The supervised tasks of a daemon. Each task is started on the running coroutine's executor;
// `wait` gives the first end that `decides` accepts (tasks whose end it declines are dropped from
// the wait). Tasks still running when the supervisor goes are cancelled (terminal cancellation,
// on their executor), so none outlives its daemon: a task parked on a timer or a channel ends
// at its next step.
class TaskSupervisor {
 public:
  explicit TaskSupervisor(const boost::asio::any_io_executor& executor);
  ~TaskSupervisor();
  TaskSupervisor(const TaskSupervisor&) = delete;
  TaskSupervisor& operator=(const TaskSupervisor&) = delete;
  // Starts the task with the next index (0, 1, ...).
  size_t start(boost::asio::awaitable<Status> task);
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

 private:
  struct Running;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<TaskChannel<TaskEnd>> channel_;
  std::vector<std::shared_ptr<Running>> running_;
  size_t next_ = 0;
};

}  // namespace kestro::desktop
