#pragma once
// Running an external program and collecting what it prints: both output streams are pipes,
// drained while the program runs (a program that fills one of them before writing the other
// still ends), and returned byte for byte with the exit status, which is not judged. No time
// limit: that, and decoding the bytes, are the caller's business.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace kestro::assessment {

struct CommandOutput {
  int status = 0;  // the exit code, or 128 + n when signal n ended the program
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class CommandExecution {
 public:
  virtual ~CommandExecution() = default;
  virtual boost::asio::awaitable<Result<CommandOutput>> execute(
      platform::ProcessCommand command) = 0;
};

// Starts the program through platform/process.hpp and reads its output on the calling task's
// executor; the wait for its end runs on the blocking pool.
class SystemCommandExecution final : public CommandExecution {
 public:
  boost::asio::awaitable<Result<CommandOutput>> execute(platform::ProcessCommand command) override;
};

}  // namespace kestro::assessment
