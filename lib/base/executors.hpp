#pragma once
// The executor types of the program's contexts: a context's own executor, a strand of it, and
// both carrying a task's context.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/task_context.hpp"

namespace kestro {

using IoExecutor = boost::asio::io_context::executor_type;
using StrandExecutor = boost::asio::strand<IoExecutor>;
using TaskExecutor = BasicTaskExecutor<IoExecutor>;
using StrandTaskExecutor = BasicTaskExecutor<StrandExecutor>;

}  // namespace kestro
