#include "base/descriptor_limit.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace kestro {
namespace {

// Puts the limits back as they were.
struct KeepLimits {
  rlimit saved{};
  KeepLimits() { getrlimit(RLIMIT_NOFILE, &saved); }
  ~KeepLimits() { setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardLimit) {
  KeepLimits keep;
  rlimit limit = keep.saved;
  if (limit.rlim_max < 128) GTEST_SKIP() << "the hard limit here is too low to lower the soft one";
  // A soft limit below the hard one, as a login session starts with.
  limit.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  auto raised = raise_descriptor_limit();
  ASSERT_TRUE(raised.has_value()) << raised.error().message();
  EXPECT_EQ(raised->soft, static_cast<uint64_t>(limit.rlim_max));
  EXPECT_EQ(raised->hard, static_cast<uint64_t>(limit.rlim_max));
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, limit.rlim_max);

  // The raised limit is the one in force: more descriptors than the old soft limit open.
  std::vector<int> opened;
  for (int i = 0; i < 100; ++i) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    opened.push_back(fd);
  }
  EXPECT_EQ(opened.size(), 100u);
  for (int fd : opened) close(fd);

  // Already at the hard limit: nothing changes.
  auto again = raise_descriptor_limit();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->soft, raised->soft);
}

}  // namespace
}  // namespace kestro
