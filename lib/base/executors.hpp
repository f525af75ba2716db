#pragma once
// The executor types of the program's contexts: a context's own executor, a strand of it, and
// both carrying a task's context; and the context's executor under any of them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.hpp"
#include "base/task_context.hpp"

namespace kestro {

using IoExecutor = boost::asio::io_context::executor_type;
using StrandExecutor = boost::asio::strand<IoExecutor>;
using TaskExecutor = BasicTaskExecutor<IoExecutor>;
using StrandTaskExecutor = BasicTaskExecutor<StrandExecutor>;

// The io_context executor under `executor`: a context's own, a strand of one (of either kind), or
// one of those carrying a task's context. Any other executor is a programming fault.
inline IoExecutor io_executor_of(const boost::asio::any_io_executor& executor) {
  if (const auto* task = executor.target<TaskExecutor>()) return task->inner();
  if (const auto* strand_task = executor.target<StrandTaskExecutor>()) {
    return strand_task->inner().get_inner_executor();
  }
  if (const auto* strand = executor.target<StrandExecutor>()) return strand->get_inner_executor();
  using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;
  if (const auto* strand = executor.target<AnyStrand>()) {
    return io_executor_of(strand->get_inner_executor());
  }
  if (const auto* io = executor.target<IoExecutor>()) return *io;
  fatal("not an io_context executor");
}

}  // namespace kestro
