#include "assessment/file_hash.hpp"

#include <sys/stat.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assessment/sha256sum_oracle.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"

namespace kestro::assessment {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::run_awaitable;
using testing::sha256sum;

TEST(FileHash, DigestsEqualSha256sum) {
  testing::TempDir dir;
  std::string big(3 * 8192 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  for (const fs::path& file :
       {dir.write("empty", ""), dir.write("one-chunk", std::string(8192, 'x')),
        dir.write("big", big), fs::read_symlink("/proc/self/exe")}) {
    auto digest = hash_file_sha256(file);
    ASSERT_TRUE(digest) << file;
    EXPECT_EQ(*digest, sha256sum(file)) << file;
  }
  EXPECT_FALSE(hash_file_sha256(dir.path() / "missing"));
  EXPECT_FALSE(hash_file_sha256(dir.path()));  // a directory is no file to hash
}

TEST(FileHash, TheCacheReusesADigestWhileTheFileIsUnchanged) {
  testing::TempDir dir;
  fs::path file = dir.write("tool", "version 1");
  auto cache = FileHashCache::with_capacity(4);
  CachingFileHasher hasher(cache);
  testing::LogCapture logs(log::LevelFilter::Debug);

  auto first = run_awaitable(hasher.hash_file(file));
  ASSERT_TRUE(first);
  EXPECT_THAT(logs.text(), HasSubstr("No cached file hash found; Path: " + file.string()));
  logs.clear();
  EXPECT_EQ(run_awaitable(hasher.hash_file(file)).value_or(""), *first);
  EXPECT_THAT(logs.text(), HasSubstr("Found valid file hash; Path: " + file.string()));

  // Same size, and the modification time set back to what it was: the change time still moves.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  dir.write("tool", "version 2");
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  logs.clear();
  auto second = run_awaitable(hasher.hash_file(file));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(*second, sha256sum(file));
  EXPECT_THAT(logs.text(), HasSubstr("INFO kestro_assessment::host::file_hashes"));
  EXPECT_THAT(logs.text(),
              HasSubstr("has been modified since it was last hashed; Path: " + file.string()));

  // A deleted file: a warning, the open error, and the old entry stays.
  fs::remove(file);
  logs.clear();
  auto gone = run_awaitable(hasher.hash_file(file));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "No such file or directory (os error 2)");
  EXPECT_THAT(logs.text(), HasSubstr("WARN kestro_assessment::host::file_hashes"));
  EXPECT_THAT(logs.text(), HasSubstr("Could not read metadata for file; Path: " + file.string()));
  EXPECT_EQ(cache->size(), 1u);
}

TEST(FileHash, KeysAndEviction) {
  EXPECT_EQ(file_hash_key("/usr//bin/tool/"), "/usr/bin/tool");
  EXPECT_EQ(file_hash_key("usr/bin"), "usr/bin");
  EXPECT_NE(file_hash_key("/usr/bin/Tool"), file_hash_key("/usr/bin/tool"));

  FileHashCache cache(3);
  cache.store("a", {"1", {}});
  cache.store("b", {"2", {}});
  cache.store("c", {"3", {}});
  ASSERT_NE(cache.find("a"), nullptr);  // now the most recently used
  cache.store("d", {"4", {}});
  EXPECT_EQ(cache.find("b"), nullptr);
  EXPECT_NE(cache.find("a"), nullptr);
  cache.store("a", {"5", {}});
  EXPECT_EQ(cache.find("a")->digest, "5");
  EXPECT_EQ(cache.size(), 3u);

  auto shared = file_hash_cache();
  EXPECT_EQ(shared, file_hash_cache());
  for (int i = 0; i < 1001; ++i) shared->store("/p/" + std::to_string(i), {"x", {}});
  EXPECT_EQ(shared->size(), 1000u);
  EXPECT_EQ(shared->find("/p/0"), nullptr);
}

TEST(FileHash, TheHasherKeepsAThousandFilesAndReHashesAReplacedOne) {
  testing::TempDir dir;
  auto cache = FileHashCache::with_capacity(1000);
  CachingFileHasher hasher(cache);
  std::vector<fs::path> files;
  for (int i = 0; i <= 1000; ++i) files.push_back(dir.write(std::to_string(i), std::to_string(i)));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(run_awaitable(hasher.hash_file(files[i])));
  EXPECT_EQ(cache->size(), 1000u);
  testing::LogCapture logs(log::LevelFilter::Debug);
  ASSERT_TRUE(run_awaitable(hasher.hash_file(files[0])));  // a hit: now the most recently used
  EXPECT_THAT(logs.text(), HasSubstr("Found valid file hash; Path: " + files[0].string()));
  ASSERT_TRUE(run_awaitable(hasher.hash_file(files[1000])));  // evicts the file 1
  EXPECT_EQ(cache->size(), 1000u);
  logs.clear();
  ASSERT_TRUE(run_awaitable(hasher.hash_file(files[0])));
  EXPECT_THAT(logs.text(), HasSubstr("Found valid file hash; Path: " + files[0].string()));
  ASSERT_TRUE(run_awaitable(hasher.hash_file(files[1])));
  EXPECT_THAT(logs.text(), HasSubstr("No cached file hash found; Path: " + files[1].string()));

  // A copy put in place with the old file's size and times (as `cp -p` and a rename do): another
  // inode, so it is hashed again.
  fs::path tool = dir.write("tool", "good");
  auto before = run_awaitable(hasher.hash_file(tool));
  ASSERT_TRUE(before);
  struct stat old {};
  ASSERT_EQ(::stat(tool.c_str(), &old), 0);
  fs::path copy = dir.write("tool.new", "evil");
  timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  fs::rename(copy, tool);
  logs.clear();
  auto after = run_awaitable(hasher.hash_file(tool));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, sha256sum(tool));
  EXPECT_NE(*after, *before);
  EXPECT_THAT(logs.text(), HasSubstr("has been modified since it was last hashed"));
}

}  // namespace
}  // namespace kestro::assessment
