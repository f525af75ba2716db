#pragma once
// Starting a child program: looked up on PATH when its name holds no slash, with this process's
// environment and the command's additions, every signal at its default handling and an empty
// signal mask (this process ignores SIGPIPE, which a child must not inherit). The standard
// streams are this process's, or two new pipes for standard output and standard error; the child
// holds no other descriptor of this process.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kestro::platform {

struct ProcessCommand {
  std::string program;            // looked up on PATH when it holds no slash
  std::vector<std::string> args;  // after the program name
  // Set in the child on top of this process's whole environment, in this order.
  std::vector<std::pair<std::string, std::string>> env;
};

enum class ProcessError { Spawn = 1, Wait = 2 };
constexpr std::string_view error_domain(ProcessError) { return "platform.process"; }

struct SpawnedProcess {
  pid_t pid = -1;
  int stdout_fd = -1;  // the reading ends when output is captured; -1 otherwise
  int stderr_fd = -1;
};

// Starts the command. With `capture_output`, standard output and standard error are pipes whose
// reading ends (close-on-exec) the caller owns. Fails with "<strerror> (os error <n>)".
Result<SpawnedProcess> spawn_process(const ProcessCommand& command, bool capture_output);

// Waits for the process to end: its exit code, or 128 + n when signal n ended it.
Result<int> wait_process(pid_t pid);

}  // namespace kestro::platform
