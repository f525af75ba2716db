#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

extern char** environ;

namespace kestro::platform {
namespace {

Error os_error(ProcessError kind, int code) {
  return Error(kind, fmt::format("{} (os error {})", std::strerror(code), code));
}

std::vector<std::string> child_environment(const ProcessCommand& command) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : command.env) replaced = replaced || n == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [n, v] : command.env) out.push_back(n + "=" + v);
  return out;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Both ends close-on-exec (a dup2 in the child clears it on the copy only); false with errno.
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

}  // namespace

Result<SpawnedProcess> spawn_process(const ProcessCommand& command, bool capture_output) {
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.standard_input == StandardInput::Null) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else if (command.standard_input == StandardInput::Pipe) {
    if (!in.open()) {
      posix_spawn_file_actions_destroy(&actions);
      return std::unexpected(os_error(ProcessError::Spawn, errno));
    }
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  }
  if (command.working_directory)
    posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
  if (capture_output) {
    if (!out.open() || !err.open()) {
      posix_spawn_file_actions_destroy(&actions);
      return std::unexpected(os_error(ProcessError::Spawn, errno));
    }
    // dup2 in the child clears close-on-exec on the copies only.
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  }
  // The child holds its three standard streams and nothing else, whatever this process left
  // without close-on-exec (or a library opened, or another thread opened just now).
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(os_error(ProcessError::Spawn, rc));
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error(ProcessError::Spawn, rc));
  SpawnedProcess spawned;
  spawned.pid = pid;
  if (capture_output) {
    spawned.stdout_fd = std::exchange(out.read, -1);
    spawned.stderr_fd = std::exchange(err.read, -1);
  }
  if (command.standard_input == StandardInput::Pipe) spawned.stdin_fd = std::exchange(in.write, -1);
  return spawned;
}

Result<int> wait_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(ProcessError::Wait, errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace kestro::platform
