// Start-up time of the jxd executable: `jxd --help` and every sub-command's help, each a whole
// process from spawn to exit, measured in the same run as `curl --help` for a baseline of this
// machine. Target: within 20 ms each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

void run_process(benchmark::State& state, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the process failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

std::string jxd() {
  const char* path = std::getenv("KESTRO_JXD");
  return path ? path : KESTRO_JXD_PATH;
}

void BM_CurlHelp(benchmark::State& state) { run_process(state, {"/usr/bin/curl", "--help"}); }
BENCHMARK(BM_CurlHelp)->Unit(benchmark::kMillisecond)->MinTime(0.3);

const std::vector<std::vector<std::string>> kPaths{
    {},
    {"login"},
    {"logout"},
    {"start"},
    {"status"},
    {"stop"},
    {"get-tenant-ca-cert"},
    {"pristine"},
    {"beta"},
    {"beta", "config", "get"},
    {"beta", "config", "set"},
    {"beta", "env"},
    {"beta", "shell"},
    {"beta", "tool", "aws"},
    {"start-credential-daemon"},
    {"start-proxy"},
};

// A whole command that builds the runtime and loads the layered configuration, against an empty
// temporary HOME.
void BM_JxdConfigGetAll(benchmark::State& state) {
  char home[] = "/tmp/jxd-bench-home-XXXXXX";
  if (mkdtemp(home) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  setenv("HOME", home, 1);
  run_process(state, {jxd(), "beta", "config", "get", "--all"});
  rmdir(home);
}
BENCHMARK(BM_JxdConfigGetAll)->Unit(benchmark::kMillisecond)->MinTime(0.3);

int register_all = [] {
  for (const auto& path : kPaths) {
    std::string name = "BM_JxdHelp/jxd";
    for (const auto& w : path) name += "_" + w;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [path](benchmark::State& state) {
                                   std::vector<std::string> argv{jxd()};
                                   argv.insert(argv.end(), path.begin(), path.end());
                                   argv.push_back("--help");
                                   run_process(state, argv);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
