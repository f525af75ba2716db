#include "assessment/command_execution.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>

#include "testing/descriptors.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::assessment {
namespace {

using testing::run_awaitable;

Result<CommandOutput> run_sh(std::string script) {
  SystemCommandExecution execution;
  return run_awaitable(execution.execute({"sh", {"-c", std::move(script)}, {}}));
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
  auto missing = run_awaitable(execution.execute({"no-such-program-here", {}, {}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(CommandExecution, TheEnvironmentAdditionsReachTheProgram) {
  SystemCommandExecution execution;
  auto out = run_awaitable(execution.execute(
      {"sh", {"-c", "printf %s \"$KESTRO_TEST_VALUE\""}, {{"KESTRO_TEST_VALUE", "v 1"}}}));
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

}  // namespace
}  // namespace kestro::assessment
