#include "base/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace kestro {
namespace {

using Block = std::array<uint8_t, 16>;

Block block() {
  Block b;
  random_bytes(b);
  return b;
}

TEST(RandomBytes, BlocksNeverRepeatAcrossRefillsAndLargeRequests) {
  std::set<Block> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(block());  // about four pool refills
  std::vector<uint8_t> large(10000);                    // more than the pool holds
  random_bytes(large);
  for (size_t at = 0; at + 16 <= large.size(); at += 16) {
    Block b;
    std::memcpy(b.data(), large.data() + at, 16);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 1000u + 625u);
  random_bytes({});  // nothing asked, nothing drawn
}

TEST(RandomBytes, ThreadsDrawTheirOwnBytes) {
  std::vector<Block> a(300), b(300);
  std::thread ta([&] {
    for (Block& x : a) x = block();
  });
  std::thread tb([&] {
    for (Block& x : b) x = block();
  });
  ta.join();
  tb.join();
  std::set<Block> seen(a.begin(), a.end());
  seen.insert(b.begin(), b.end());
  EXPECT_EQ(seen.size(), 600u);
}

// A forked child starts from the parent's memory, its pool included: it must draw fresh bytes,
// not the ones the parent hands out next.
TEST(RandomBytes, AForkedChildNeverHandsOutTheParentsBytes) {
  (void)block();  // the pool is filled and partly used
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<uint8_t, 256> drawn;
    random_bytes(drawn);
    ssize_t n = write(fds[1], drawn.data(), drawn.size());
    _exit(n == static_cast<ssize_t>(drawn.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::array<uint8_t, 256> parent;
  random_bytes(parent);
  std::array<uint8_t, 256> from_child{};
  size_t got = 0;
  while (got < from_child.size()) {
    ssize_t n = read(fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, from_child.size());
  for (size_t at = 0; at < 256; at += 16) {
    EXPECT_NE(std::memcmp(parent.data() + at, from_child.data() + at, 16), 0) << at;
  }
  EXPECT_NE(from_child, (std::array<uint8_t, 256>{}));  // drawn, not the wiped page
}

}  // namespace
}  // namespace kestro
