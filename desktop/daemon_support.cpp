#include "desktop/daemon_support.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/logging.hpp"
#include "base/runtime.hpp"

// g++ 12 warns falsely, under the sanitizers, that the task record's error may be used
// uninitialised in the supervisor's coroutines (the record is moved into the channel whole).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kestro::desktop {
namespace asio = boost::asio;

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

// A started task's cancellation signal and whether it has ended; touched only on the tasks'
// executor. The task holds it too, so the signal outlives the slot it feeds.
struct TaskSupervisor::Running {
  asio::cancellation_signal signal;
  bool ended = false;
};

TaskSupervisor::TaskSupervisor(const asio::any_io_executor& executor)
    : executor_(executor), channel_(std::make_shared<TaskChannel<TaskEnd>>(executor, 16)) {}

TaskSupervisor::~TaskSupervisor() {
  asio::dispatch(executor_, [running = std::move(running_)] {
    for (const auto& task : running) {
      if (!task->ended) task->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

size_t TaskSupervisor::start(asio::awaitable<Status> task) {
  size_t index = next_++;
  auto running = std::make_shared<Running>();
  running_.push_back(running);
  auto slot = running->signal.slot();
  kestro::spawn(
      executor_,
      [](asio::awaitable<Status> body, size_t index, std::shared_ptr<TaskChannel<TaskEnd>> channel,
         std::shared_ptr<Running> running) -> asio::awaitable<void> {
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
        running->ended = true;
        channel->try_send(boost::system::error_code{}, std::move(end));
      }(std::move(task), index, channel_, running),
      asio::bind_cancellation_slot(slot, asio::detached));
  return index;
}

}  // namespace kestro::desktop
