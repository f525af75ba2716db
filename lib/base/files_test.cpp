// Reading the program's own files (never waiting on, or growing with, what is not a regular file)
// and replacing them whole.
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "testing/test_ca.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

std::string testing_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Files, ReadsOnlyRegularFilesUpToTheCap) {
  kestro::testing::TempDir dir;
  const fs::path file = dir.path() / "f";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<FileError> error;  // none: read
    std::string message;
  };
  const std::vector<Case> cases = {
      {"regular", [&] { std::ofstream(file) << "0123456789"; }, std::nullopt, ""},
      {"at the cap", [&] { std::ofstream(file) << std::string(16, 'a'); }, std::nullopt, ""},
      {"over the cap", [&] { std::ofstream(file) << std::string(17, 'a'); }, FileError::TooLarge,
       "the file is larger than 16 bytes"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, FileError::NotRegular,
       "not a regular file but a FIFO"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, FileError::NotRegular,
       "not a regular file but a character device"},
      {"directory", [&] { fs::create_directory(file); }, FileError::Io,
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file);
    c.make();
    auto read = read_regular_file(file, 16);
    if (!c.error) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      ASSERT_TRUE(*read) << c.name;
      EXPECT_EQ(**read, testing_slurp(file)) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(read.error().is(*c.error)) << c.name;
      EXPECT_EQ(read.error().message(), c.message) << c.name;
    }
  }
  fs::remove_all(file);
  auto missing = read_regular_file(file, 16);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto under_a_file = read_regular_file(dir.write("plain", "x") / "child", 16);
  ASSERT_TRUE(under_a_file);
  EXPECT_FALSE(*under_a_file);
}

TEST(Files, ReplaceWritesAWholeNewFileWithItsMode) {
  kestro::testing::TempDir dir;
  const fs::path file = dir.path() / "settings";
  ASSERT_TRUE(replace_file(file, "first", 0600));
  ASSERT_TRUE(replace_file(file, "second", 0600));
  auto read = read_regular_file(file, 64);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path(), file);  // no temporary file left
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  // A missing directory is the operating system's error, and nothing is created.
  auto failed = replace_file(dir.path() / "none" / "settings", "x", 0600);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(FileError::Io));
  EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestro
