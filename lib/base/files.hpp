#pragma once
// Reading and replacing the program's own small files (settings, stored credentials).
//
// A reader must never hang or grow without bound on what it finds at the path: the file is opened
// non-blocking (a FIFO cannot stall the open), must be a regular file after links are followed (a
// FIFO, a device such as /dev/zero, a directory or a socket is refused) and is read up to a cap,
// past which the read fails.
//
// A replacement never leaves a partly written file under the name: the bytes go to a new
// temporary file in the same directory (exclusive, with the given mode), are synced, and the file
// is renamed over the target; the directory is synced after. A failure removes the temporary
// file and leaves the old file whole.
//
//   auto text = read_regular_file(path, 1 << 20);  // nothing when the file does not exist
//   Status s = replace_file(path, bytes, 0600);

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestro {

enum class FileError {
  Io = 1,      // open, read, create, write or sync failed: "<OS text> (os error <n>)"
  NotRegular,  // "not a regular file but a FIFO" (a character device, a socket, ...); a
               // directory is the OS error "Is a directory (os error 21)"
  TooLarge,    // "the file is larger than <cap> bytes"
  Rename,      // the finished temporary file could not take the target's name (the OS text)
};
constexpr std::string_view error_domain(FileError) { return "file"; }

// The whole file; nothing when it does not exist (ENOENT, or ENOTDIR: a part of the directory is
// not one). Other failures are an error of the kinds above; the caller names the path.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                     size_t max_bytes);

// Writes `bytes` as the new content of `path` through a temporary file and a rename.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace kestro
