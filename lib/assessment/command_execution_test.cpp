#include "assessment/command_execution.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/descriptors.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/waiting.hpp"

namespace kestro::assessment {
namespace {

using testing::run_awaitable;

Result<CommandOutput> run_sh(std::string script) {
  SystemCommandExecution execution;
  return run_awaitable(execution.execute({.program = "sh", .args = {"-c", std::move(script)}}));
}

TEST(CommandExecution, StatusAndBothStreamsByteForByte) {
  auto quiet = run_sh("exit 3");
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(quiet->status, 3);
  EXPECT_EQ(quiet->stdout_bytes, "");
  EXPECT_EQ(quiet->stderr_bytes, "");

  auto bytes = run_sh(R"(printf 'a\377\000b\303'; printf 'err\n' >&2)");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->status, 0);
  EXPECT_EQ(bytes->stdout_bytes, std::string("a\xFF\0b\xC3", 5));
  EXPECT_EQ(bytes->stderr_bytes, "err\n");

  auto signalled = run_sh("kill -TERM $$");
  ASSERT_TRUE(signalled);
  EXPECT_EQ(signalled->status, 128 + 15);
}

TEST(CommandExecution, BothStreamsAreDrainedWhileTheProgramRuns) {
  // 1 MiB to standard error first: far more than a pipe holds.
  auto big = run_sh("head -c 1048576 /dev/zero >&2; echo done");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->stderr_bytes.size(), 1048576u);
  EXPECT_EQ(big->stdout_bytes, "done\n");
}

TEST(CommandExecution, AProgramThatCannotStartIsAnError) {
  SystemCommandExecution execution;
  auto missing = run_awaitable(execution.execute({.program = "no-such-program-here"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(CommandExecution, TheEnvironmentAdditionsReachTheProgram) {
  SystemCommandExecution execution;
  auto out = run_awaitable(execution.execute({.program = "sh",
                                              .args = {"-c", "printf %s \"$KESTRO_TEST_VALUE\""},
                                              .env = {{"KESTRO_TEST_VALUE", "v 1"}}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "v 1");
}

TEST(CommandExecution, TheProgramHoldsOnlyItsStandardStreams) {
  // A listener and both ends of a client connection, opened by Asio without close-on-exec, as
  // the proxy daemon holds them while it runs a command.
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  asio::ip::tcp::socket served = listener.accept();
  auto out = run_sh("exec ls -l /proc/self/fd");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(testing::listed_descriptors(out->stdout_bytes), (std::vector<int>{0, 1, 2}))
      << out->stdout_bytes;
}

TEST(CommandExecution, TheCommandsDirectoryAndStandardInputAreItsOwn) {
  SystemCommandExecution execution;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  platform::ProcessCommand in_dir{.program = "pwd"};
  in_dir.working_directory = dir;
  auto here = run_awaitable(execution.execute(in_dir));
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_EQ(here->stdout_bytes, std::filesystem::canonical(dir).string() + "\n");

  platform::ProcessCommand nowhere{.program = "pwd"};
  nowhere.working_directory = dir / "no-such-directory-here";
  auto missing = run_awaitable(execution.execute(nowhere));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // A child that reads its input to the end ends: /dev/null, or a pipe whose end is closed.
  for (auto input : {platform::StandardInput::Null, platform::StandardInput::Pipe}) {
    platform::ProcessCommand reader{.program = "sh", .args = {"-c", "cat; echo read"}};
    reader.standard_input = input;
    auto read = run_awaitable(execution.execute(reader));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->stdout_bytes, "read\n");
  }
}

// The first step to fail, with an error value, ends the call at once: the other two, still
// waiting, are cancelled rather than waited out.
TEST(CommandExecution, TheFirstFailingStepEndsTheCallAndAbandonsTheOthers) {
  namespace asio = boost::asio;
  asio::io_context io;
  int abandoned = 0;
  auto pending = [&abandoned]() -> asio::awaitable<Result<int>> {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) ++abandoned;
    co_return 1;
  };
  auto failing = []() -> asio::awaitable<Result<std::string>> {
    co_return fail("reading the command's output failed: broken");
  };
  auto done = testing::spawn_future(io, all_or_first_failure(pending(), failing(), pending()));
  testing::wait_until(
      [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      "the call to end at its first failure",
      [&] { io.run_one_for(std::chrono::milliseconds(20)); });
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "reading the command's output failed: broken");
  EXPECT_EQ(abandoned, 2);

  auto ok = []() -> asio::awaitable<Result<int>> { co_return 7; };
  auto text = []() -> asio::awaitable<Result<std::string>> { co_return std::string("t"); };
  auto all = run_awaitable(all_or_first_failure(ok(), text(), ok()));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::make_tuple(7, std::string("t"), 7));
}

// A call given up while its child runs stops the child when the command asks for it, and in
// either case the child is reaped once it has ended.
TEST(CommandExecution, AnAbandonedCallStopsTheChildOnlyWhenTheCommandSaysSo) {
  namespace asio = boost::asio;
  for (bool kill_on_drop : {true, false}) {
    SCOPED_TRACE(kill_on_drop ? "kill on drop" : "left running");
    char pattern[] = "/tmp/command_execution_test.XXXXXX";
    std::filesystem::path dir = ::mkdtemp(pattern);
    std::filesystem::path pid_file = dir / "pid";
    std::filesystem::path fifo = dir / "go";
    std::filesystem::path alive = dir / "alive";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Tells its id, then waits for a line on the FIFO before it says it is alive and ends.
    platform::ProcessCommand command{
        .program = "sh",
        .args = {"-c", "echo $$ > tmp && mv tmp pid && read line < go && echo yes > alive"}};
    command.working_directory = dir;
    command.kill_on_drop = kill_on_drop;
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<Result<CommandOutput>> outcome;
    SystemCommandExecution execution;
    asio::co_spawn(io, execution.execute(command),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr e, Result<CommandOutput> r) {
                                                  if (e) std::rethrow_exception(e);
                                                  outcome = std::move(r);
                                                }));
    auto step = [&] { io.run_one_for(std::chrono::milliseconds(10)); };
    testing::wait_until([&] { return std::filesystem::exists(pid_file); }, "the child to start",
                        step);
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    cancel.emit(asio::cancellation_type::terminal);
    testing::wait_until([&] { return outcome.has_value(); }, "the call to end", step);
    EXPECT_FALSE(*outcome);
    // Reaped: no longer a child of this process (whatever may reuse its id meanwhile).
    auto gone = [pid] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
             errno == ECHILD;
    };
    if (kill_on_drop) {
      testing::wait_until(gone, "the child to be stopped and reaped");
      EXPECT_FALSE(std::filesystem::exists(alive));
    } else {
      std::ofstream(fifo) << "go\n";  // only a child that still runs reads it
      testing::wait_until([&] { return std::filesystem::exists(alive); },
                          "the child left running to go on");
      testing::wait_until(gone, "the child to be reaped once it has ended");
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace kestro::assessment
