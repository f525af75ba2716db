#pragma once
// Runs the built jxd (KESTRO_JXD) as a real process against a temporary HOME: its arguments, an
// environment of exactly the given variables plus HOME and PATH, text piped to its standard input,
// and what it wrote to each stream.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/exec_array.hpp"

namespace kestro::desktop::testing {

struct JxdRun {
  int exit_code = -1;
  std::string out, err;
};

inline std::string slurp_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary home directory, removed with everything in it.
struct TempHome {
  std::filesystem::path dir;
  TempHome() {
    char name[] = "/tmp/jxd-home-XXXXXX";
    dir = mkdtemp(name);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path data() const { return dir / ".local/share/KestroDesktop"; }
  std::filesystem::path config() const { return dir / ".config/KestroDesktop"; }
  std::filesystem::path logs() const { return dir / ".local/state/KestroDesktop/Logs"; }
  // The data directory's Config: the credential file, and the settings of earlier versions.
  std::filesystem::path credential_dir() const { return data() / "Config"; }
};

inline std::string jxd_path() {
  const char* jxd = std::getenv("KESTRO_JXD");
  if (jxd == nullptr) ADD_FAILURE() << "KESTRO_JXD is not set";
  return jxd ? jxd : "/nonexistent";
}

// Runs `program` (a path) with `args` after it.
inline JxdRun run_program(const TempHome& home, std::string program, std::vector<std::string> args,
                          std::vector<std::string> env = {}, const std::string& input = "") {
  std::string jxd = std::move(program);
  std::filesystem::path out = home.dir / ".run-out", err = home.dir / ".run-err",
                        in = home.dir / ".run-in";
  std::ofstream(in, std::ios::binary) << input;
  env.push_back("HOME=" + home.dir.string());
  bool has_path = false;
  for (const auto& e : env) has_path = has_path || e.starts_with("PATH=");
  if (!has_path) env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  const ::kestro::testing::ExecArray argv(::kestro::testing::with_program(jxd, std::move(args))),
      envp(std::move(env));
  pid_t pid = fork();
  if (pid == 0) {
    int i = open(in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    execve(jxd.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // A deadline on the run: a command that hangs fails its test instead of stalling the suite.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << jxd << " did not end within 60 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  JxdRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp_file(out), slurp_file(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  std::filesystem::remove(in);
  return r;
}

inline JxdRun run_jxd(const TempHome& home, std::vector<std::string> args,
                      std::vector<std::string> env = {}, const std::string& input = "") {
  return run_program(home, jxd_path(), std::move(args), std::move(env), input);
}

}  // namespace kestro::desktop::testing
