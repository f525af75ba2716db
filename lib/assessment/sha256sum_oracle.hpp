#pragma once
// The digest `sha256sum` prints for a file: the independent reading the hashing tests compare
// with.
#include <cstdio>
#include <filesystem>
#include <string>

namespace kestro::testing {

inline std::string sha256sum(const std::filesystem::path& file) {
  std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char out[65] = {};
  size_t n = pipe ? std::fread(out, 1, 64, pipe) : 0;
  if (pipe) ::pclose(pipe);
  return std::string(out, n);
}

}  // namespace kestro::testing
