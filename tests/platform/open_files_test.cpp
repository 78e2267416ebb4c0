// The open-files limit raised at start: toward the hard limit, bounded by
// what is wanted, never lowered.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "platform/open_files.hpp"

namespace ormelk::platform {
namespace {

// Puts the soft limit back when the test ends.
class OpenFilesLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  void TearDown() override { setrlimit(RLIMIT_NOFILE, &saved_); }
  static rlim_t soft_now() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur;
  }
  rlimit saved_{};
};

TEST_F(OpenFilesLimitTest, RaisesTheSoftLimitTowardTheHardOne) {
  if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < 600) {
    GTEST_SKIP() << "the hard limit is " << saved_.rlim_max;
  }
  rlimit low = saved_;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  const OpenFilesLimit raised = raise_open_files_limit(512);
  EXPECT_EQ(raised.before, 256u);
  EXPECT_EQ(raised.soft, 512u);
  EXPECT_EQ(soft_now(), 512u);

  const OpenFilesLimit kept = raise_open_files_limit(300);  // never lowered
  EXPECT_EQ(kept.before, 512u);
  EXPECT_EQ(kept.soft, 512u);
  EXPECT_EQ(soft_now(), 512u);

  if (saved_.rlim_max != RLIM_INFINITY) {
    const OpenFilesLimit all = raise_open_files_limit(saved_.rlim_max + 1000);
    EXPECT_EQ(all.soft, saved_.rlim_max);
    EXPECT_EQ(all.hard, saved_.rlim_max);
  }
}

}  // namespace
}  // namespace ormelk::platform
