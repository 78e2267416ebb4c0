// The usable cores follow the affinity mask, not the machine's size.
#include "runtime/cores.hpp"

#include <gtest/gtest.h>

#include <sched.h>

namespace {

TEST(UsableCores, FollowsTheAffinityMask) {
  // The mask is read back from the kernel first, so the expected count fits whatever limits the
  // machine running the tests imposes.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(ormelk::runtime::usable_cores(), static_cast<unsigned>(CPU_COUNT(&saved)));

  // Searching the saved mask matters because core 0 may be excluded from it.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned pinned = ormelk::runtime::usable_cores();
  // Restored before the result is judged, so later tests are not left pinned.
  ASSERT_EQ(::sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
