#pragma once
// A tool run by a test as a child process (openssl s_server, tinyproxy...), with its standard
// output and standard error read by the test through one pipe, and a free loopback port to start
// it on.
//
//   uint16_t port = free_loopback_port();
//   ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), ...});
//   server.read_until("ACCEPT");            // ready: it has bound its port
//   ...
//   std::string seen = server.read_until("verify return:1");
//
// The program is looked up in PATH and run without a shell. Its standard input stays open (some
// tools end at its end) until the child is stopped. Destruction sends SIGTERM and reaps it.

#include <cstdint>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kestro::testing {

// A port of 127.0.0.1 that was free a moment ago (bound, read and released).
uint16_t free_loopback_port();

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Sends SIGTERM, and SIGKILL if the program has not ended `kStopGrace` later.
  ~ChildProcess();
  static constexpr std::chrono::seconds kStopGrace{2};
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads the child's output until `text` has appeared in what was read since the start, the
  // child closes its output, or `guard_secs` pass without output (a hung test only; nothing
  // waits for it). Returns everything read so far.
  std::string read_until(std::string_view text, int guard_secs = 20);
  // Everything read so far.
  const std::string& output() const noexcept { return seen_; }
  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  int input_fd_ = -1;
  std::string seen_;
};

}  // namespace kestro::testing
