#pragma once
// Hands the terminal to a child program (the user's shell, the AWS CLI) and passes its exit
// status on.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::desktop {

struct ChildCommand {
  std::string program;            // looked up on PATH when it holds no slash
  std::vector<std::string> args;  // after the program name
  // Set in the child on top of this process's whole environment, in this order.
  std::vector<std::pair<std::string, std::string>> env;
};

// Starts the child with this process's standard streams and waits for it. While it runs, this
// process ignores SIGINT and SIGQUIT, so Ctrl-C and Ctrl-\ reach only the child, which starts with
// the default handling of every signal. Returns the status the process should end with: the
// child's exit code, 128 + n when signal n ended it, or 1 after writing "<failure_message>: <the
// error>" and a line feed to standard error when it could not be started.
int run_child(const ChildCommand& command, std::string_view failure_message);

}  // namespace kestro::desktop
