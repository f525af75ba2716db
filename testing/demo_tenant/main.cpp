// demo_tenant --directives FILE --state-dir DIR [--front HOST=PORT]...
//
// Runs the loopback demo tenant (demo_tenant.hpp) until SIGINT or SIGTERM, then stops every
// server and exits 0. Once everything listens it writes DIR/state.env (shell assignments of its
// ports and files) and prints "demo tenant ready: <state file>".

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "demo_tenant/demo_tenant.hpp"
#include "directive/reader.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(
      stderr,
      "demo_tenant: %s\nusage: demo_tenant --directives FILE --state-dir DIR [--front HOST=PORT]...\n",
      why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string directives_file;
  std::string state_dir;
  std::map<std::string, uint16_t> fronts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--directives") {
      directives_file = value;
    } else if (arg == "--state-dir") {
      state_dir = value;
    } else if (arg == "--front") {
      auto eq = value.find('=');
      if (eq == std::string::npos) return usage("--front takes HOST=PORT");
      unsigned long port = 0;
      try {
        port = std::stoul(value.substr(eq + 1));
      } catch (const std::exception&) {
        return usage("--front: the port is not a number");
      }
      if (port == 0 || port > 65535) return usage("--front: the port is out of range");
      fronts[value.substr(0, eq)] = static_cast<uint16_t>(port);
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }
  if (directives_file.empty() || state_dir.empty())
    return usage("--directives and --state-dir are required");

  std::ifstream in(directives_file, std::ios::binary);
  if (!in) return usage(("cannot read " + directives_file).c_str());
  std::stringstream text;
  text << in.rdbuf();
  auto directives = kestro::testing::parse_demo_directives(text.str());
  if (!directives) {
    std::fprintf(stderr, "demo_tenant: %s\n",
                 kestro::format_error_chain(directives.error()).c_str());
    return 1;
  }
  // Each directive must read as the proxy will read it, so a mistake shows here and not as a
  // refused request later.
  for (const auto& [host, text] : directives->directives) {
    auto read = kestro::directive::parse_directive_json(text);
    if (!read) {
      std::fprintf(stderr, "demo_tenant: the directive of %s does not read: %s\n", host.c_str(),
                   read.error().message().c_str());
      return 1;
    }
  }
  try {
    kestro::testing::DemoTenantOptions options;
    options.directives = std::move(*directives);
    options.state_dir = state_dir;
    options.fronts = std::move(fronts);
    kestro::testing::DemoTenant tenant(std::move(options));
    std::printf("demo tenant ready: %s\n", tenant.state_file().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_tenant: %s\n", e.what());
    return 1;
  }
  return 0;
}
