#pragma once
// The argument or environment array of an exec, made before a fork. After a fork in a process
// with other threads the child may make only async-signal-safe calls: another thread may have
// held the allocator's lock at the fork, and a child that allocated would wait for it forever.
//
//   ExecArray argv({program, "--flag"}), envp(env);
//   pid_t pid = fork();
//   if (pid == 0) { /* dup2 ... */ execve(argv[0], argv.data(), envp.data()); _exit(127); }

#include <string>
#include <utility>
#include <vector>

namespace kestro::testing {

class ExecArray {
 public:
  explicit ExecArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
    pointers_.reserve(strings_.size() + 1);
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  ExecArray(const ExecArray&) = delete;
  ExecArray& operator=(const ExecArray&) = delete;

  char* const* data() const noexcept { return pointers_.data(); }
  const char* operator[](size_t i) const noexcept { return pointers_[i]; }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// `first` followed by `rest`, as an argument array takes them.
inline std::vector<std::string> with_program(std::string first, std::vector<std::string> rest) {
  rest.insert(rest.begin(), std::move(first));
  return rest;
}

}  // namespace kestro::testing
