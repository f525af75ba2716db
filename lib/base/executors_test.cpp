#include "base/executors.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "base/task_context.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using AnyStrand = asio::strand<asio::any_io_executor>;

// Every executor the program's tasks run on leads back to the io_context it came from (the
// daemons make the proxy's strand and the login its exchange on that context).
TEST(IoExecutorOf, FindsTheContextUnderEveryKindOfExecutor) {
  asio::io_context io;
  asio::io_context other;
  const auto context = std::make_shared<TaskContext>();
  struct Case {
    std::string name;
    std::function<asio::any_io_executor(asio::io_context&)> make;
  };
  const std::vector<Case> cases = {
      {"the context's own", [](asio::io_context& c) { return c.get_executor(); }},
      {"a strand", [](asio::io_context& c) { return asio::make_strand(c.get_executor()); }},
      {"a task's", [&](asio::io_context& c) { return TaskExecutor(c.get_executor(), context); }},
      {"a task's on a strand",
       [&](asio::io_context& c) {
         return StrandTaskExecutor(asio::make_strand(c.get_executor()), context);
       }},
      {"a strand of a task's",
       [&](asio::io_context& c) {
         return AnyStrand(asio::any_io_executor(TaskExecutor(c.get_executor(), context)));
       }},
      {"a strand of a task's on a strand",
       [&](asio::io_context& c) {
         return AnyStrand(asio::any_io_executor(
             StrandTaskExecutor(asio::make_strand(c.get_executor()), context)));
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(io_executor_of(c.make(io)), io.get_executor()) << c.name;
    EXPECT_EQ(io_executor_of(c.make(other)), other.get_executor()) << c.name;
  }
}

TEST(IoExecutorOfDeathTest, AnExecutorOfNoContextIsAProgrammingFault) {
  // The pool (and its thread) exists in the dying child only.
  EXPECT_DEATH(
      {
        asio::thread_pool pool(1);
        (void)io_executor_of(asio::any_io_executor(pool.get_executor()));
      },
      "fatal: not an io_context executor");
}

}  // namespace
}  // namespace kestro
