#pragma once
// Reading a whole file with the system's error texts. Blocking: async callers run it on the
// blocking pool.

#include <string>

#include "base/error.hpp"

namespace kestro::controlplane {

// The whole content of the file at `path`. An open failure is the system's error text
// ("No such file or directory (os error 2)"); a read failure too, or, with `wrap_read_error`,
// "Failed to read file: " and that text.
Result<std::string> read_whole_file(const std::string& path, bool wrap_read_error = false);

}  // namespace kestro::controlplane
