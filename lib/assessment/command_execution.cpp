#include "assessment/command_execution.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/runtime.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

enum class CommandError { Read = 1 };
constexpr std::string_view error_domain(CommandError) { return "assessment.command"; }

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

}  // namespace

asio::awaitable<Result<CommandOutput>> SystemCommandExecution::execute(
    platform::ProcessCommand command) {
  auto spawned = platform::spawn_process(command, /*capture_output=*/true);
  if (!spawned) co_return std::unexpected(spawned.error());
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, spawned->stdout_fd);
  asio::posix::stream_descriptor err(executor, spawned->stderr_fd);
  pid_t pid = spawned->pid;
  auto [status, stdout_bytes, stderr_bytes] = co_await (
      spawn_blocking([pid] { return platform::wait_process(pid); }) && drain(out) && drain(err));
  if (!status) co_return std::unexpected(status.error());
  if (!stdout_bytes) co_return std::unexpected(stdout_bytes.error());
  if (!stderr_bytes) co_return std::unexpected(stderr_bytes.error());
  co_return CommandOutput{*status, std::move(*stdout_bytes), std::move(*stderr_bytes)};
}

}  // namespace kestro::assessment
