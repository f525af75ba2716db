// The jxd executable as a real process: exit codes and which stream each text goes to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/exec_array.hpp"

namespace {

struct ProcessRun {
  int exit_code;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ProcessRun run_jxd(std::vector<std::string> args, std::vector<std::string> env) {
  const char* jxd = std::getenv("KESTRO_JXD");
  if (jxd == nullptr) ADD_FAILURE() << "KESTRO_JXD is not set";
  char dir[] = "/tmp/jxd-main-XXXXXX";
  if (mkdtemp(dir) == nullptr) ADD_FAILURE() << "mkdtemp";
  std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  const ::kestro::testing::ExecArray argv(
      ::kestro::testing::with_program(jxd ? jxd : "", std::move(args))),
      envp(std::move(env));
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    execve(jxd, argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  std::filesystem::remove_all(dir);
  return r;
}

TEST(JxdProcess, ExitCodesAndStreams) {
  std::vector<std::string> env{"HOME=/tmp/jxd-home-unused", "PATH=/usr/bin:/bin"};
  ProcessRun none = run_jxd({}, env);
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Usage: jxd [OPTIONS] <COMMAND>"), std::string::npos) << none.err;

  ProcessRun version = run_jxd({"--version"}, env);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "Kestro Desktop 1.35.6259\n");
  EXPECT_EQ(version.err, "");

  ProcessRun bad = run_jxd({"status", "--frobnicate"}, env);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("error: unexpected argument '--frobnicate' found"), std::string::npos);
  EXPECT_NE(bad.err.find("Usage: jxd status [OPTIONS]"), std::string::npos) << bad.err;

  // Paths that cannot be used end every command, the daemons' included, before anything runs.
  for (std::string command : {"status", "start-credential-daemon"}) {
    ProcessRun paths = run_jxd({command}, {"HOME=/home/\xff", "PATH=/usr/bin:/bin"});
    EXPECT_EQ(paths.exit_code, 1) << command;
    EXPECT_EQ(paths.out, "");
    EXPECT_EQ(paths.err,
              "Error: Encountered non-UTF-8 file system path: /home/\xEF\xBF\xBD/.config/"
              "KestroDesktop\n");
  }
}

}  // namespace
