// The jxd executable: builds the runtime, parses the command line, names the program in the
// shared user-agent value, then builds and runs the chosen sub-command. A failure is reported
// once, on standard error, as "Error: " and the error report.

#include <openssl/ssl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "desktop/common/cli_args.hpp"
#include "desktop/common/report.hpp"
#include "desktop/cli/dispatch.hpp"
#include "types/user_agent.hpp"

extern char** environ;

namespace kestro::desktop {
namespace {

// What the run comes to: an exit code, and the text to print on standard output or error.
struct Outcome {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

boost::asio::awaitable<Outcome> async_main(std::vector<std::string> argv) {
  auto env = cli::process_environment();
  auto args = parse_cli_args(argv, env);
  if (!args) {
    Outcome o{cli::exit_code(args.error()), {}, {}};
    (o.exit_code == 0 ? o.stdout_text : o.stderr_text) = args.error().message();
    co_return o;
  }
  co_await types::set_user_agent(kProductName);
  // The TLS layer's default provider is the process's OpenSSL library context, set up once here
  // before any configuration is built from it.
  if (OPENSSL_init_ssl(0, nullptr) == 0) {
    co_return Outcome{1, {}, "Error: unable to configure crypto provider\n"};
  }
  auto paths = desktop_paths(*env);
  if (!paths) co_return Outcome{1, {}, "Error: " + error_report(paths.error()) + "\n"};
  auto shared_paths = std::make_shared<const DesktopPaths>(std::move(*paths));
  Result<std::unique_ptr<Subcommand>> command;
  {
    EnvSnapshot snapshot = collect_environment(environ);
    command = co_await dispatch_subcommand(args->command, shared_paths, snapshot);
  }
  if (!command) co_return Outcome{1, {}, "Error: " + error_report(command.error()) + "\n"};
  StdoutOutput out;
  Status ran = co_await (*command)->run(out);
  command->reset();
  if (!ran) co_return Outcome{1, {}, "Error: " + error_report(ran.error()) + "\n"};
  co_return Outcome{};
}

}  // namespace
}  // namespace kestro::desktop

int main(int argc, char** argv) {
  using namespace kestro;
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv, argv + argc);
  // The main context runs the daemons' own tasks (the proxy daemon's control-plane connection,
  // command queue and event reporter among them). With more than one processor it runs them on a
  // thread that no connection is handed to: reporting never delays a request, nor a request the
  // reporting. On a single processor such a thread can only take turns with the connections'
  // one, a context switch each way, and a reporter that never waits behind the connections sends
  // a batch of a few events for every few requests: there the main context serves connections
  // too, and the reporter's batches fill while the connections run.
  auto runtime = Runtime::create({.main_takes_connections = available_processors() < 2});
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n",
                 format_error_chain((runtime.error())).c_str());
    return 101;
  }
  desktop::Outcome outcome = (*runtime)->block_on(desktop::async_main(std::move(args)));
  runtime->reset();
  std::fputs(outcome.stdout_text.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(outcome.stderr_text.c_str(), stderr);
  return outcome.exit_code;
}
