#pragma once
// Starting a child program: looked up on PATH when its name holds no slash, with this process's
// environment and the command's additions, every signal at its default handling and an empty
// signal mask (this process ignores SIGPIPE, which a child must not inherit). The standard
// streams are this process's, or two new pipes for standard output and standard error; the child
// holds no other descriptor of this process.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kestro::platform {

// Where a child's standard input comes from.
enum class StandardInput : uint8_t {
  Inherit,  // this process's
  Null,     // /dev/null
  Pipe,     // a new pipe; the caller gets its writing end
};

struct ProcessCommand {
  std::string program{};            // looked up on PATH when it holds no slash
  std::vector<std::string> args{};  // after the program name
  // Set in the child on top of this process's whole environment, in this order.
  std::vector<std::pair<std::string, std::string>> env{};
  // The child's working directory; none: this process's.
  std::optional<std::filesystem::path> working_directory{};
  StandardInput standard_input = StandardInput::Inherit;
  // Whether a run of the command that is given up before the child has ended stops the child
  // (SIGKILL); otherwise the child goes on and is reaped when it ends.
  bool kill_on_drop = false;
};

enum class ProcessError { Spawn = 1, Wait = 2 };
constexpr std::string_view error_domain(ProcessError) { return "platform.process"; }

struct SpawnedProcess {
  pid_t pid = -1;
  int stdout_fd = -1;  // the reading ends when output is captured; -1 otherwise
  int stderr_fd = -1;
  int stdin_fd = -1;  // the writing end (close-on-exec) when standard input is a pipe; else -1
};

// Starts the command, in its working directory and with its standard input. With
// `capture_output`, standard output and standard error are pipes whose reading ends
// (close-on-exec) the caller owns. Fails with "<strerror> (os error <n>)"; a working directory
// that cannot be entered fails the start likewise.
Result<SpawnedProcess> spawn_process(const ProcessCommand& command, bool capture_output);

// Waits for the process to end: its exit code, or 128 + n when signal n ended it.
Result<int> wait_process(pid_t pid);

}  // namespace kestro::platform
