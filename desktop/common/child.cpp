#include "desktop/common/child.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>

#include "platform/process.hpp"

namespace kestro::desktop {
namespace {

// SIGINT and SIGQUIT ignored for the lifetime of the object, then restored.
class IgnoreInterrupts {
 public:
  IgnoreInterrupts() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int_);
    sigaction(SIGQUIT, &ignore, &old_quit_);
  }
  ~IgnoreInterrupts() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGQUIT, &old_quit_, nullptr);
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
};

}  // namespace

int run_child(const ChildCommand& command, std::string_view failure_message) {
  IgnoreInterrupts ignoring;
  std::fflush(stdout);
  auto spawned = platform::spawn_process(
      platform::ProcessCommand{command.program, command.args, command.env}, false);
  auto status = spawned ? platform::wait_process(spawned->pid) : Result<int>(pass_error(spawned));
  if (!status) {
    std::fprintf(stderr, "%s\n",
                 fmt::format("{}: {}", failure_message, status.error().message()).c_str());
    return 1;
  }
  return *status;
}

}  // namespace kestro::desktop
