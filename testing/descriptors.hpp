#pragma once
// What a child process holds: the descriptors that `ls -l /proc/self/fd` (run as the child, or
// exec'd by it) lists, without the one ls itself opened to list the folder.
//
//   child runs: exec ls -l /proc/self/fd >"$out"
//   EXPECT_EQ(listed_descriptors(slurp(out)), (std::vector<int>{0, 1, 2})) << slurp(out);
//
// And whether a running process keeps every descriptor above standard error close-on-exec (the
// "flags:" line of /proc/<pid>/fdinfo/<fd>): the ones that it does not, with their targets.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestro::testing {

inline std::vector<int> listed_descriptors(const std::string& listing) {
  std::vector<int> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    // ls's own handle on the folder it lists.
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    size_t start = line.rfind(' ', arrow - 1);
    fds.push_back(std::atoi(line.c_str() + start + 1));
  }
  return fds;
}

// "<fd> -> <target>" for each descriptor above 2 of `pid` without close-on-exec; empty when all
// have it (or the process is gone).
inline std::vector<std::string> inheritable_descriptors(pid_t pid) {
  std::vector<std::string> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
    std::string key, flags;
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    if (flags.empty()) continue;  // closed meanwhile
    if ((std::strtoul(flags.c_str(), nullptr, 8) & O_CLOEXEC) != 0) continue;
    char target[512] = {};
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    found.push_back(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, n) : "?"));
  }
  ::closedir(d);
  return found;
}

}  // namespace kestro::testing
