// The processor count that -j and the encoders default to.
#include <gtest/gtest.h>
#include <sched.h>

#include "jb2host/system/threads.h"

namespace {

// -j's default follows the processors the process may run on, as taskset or a container's
// cpuset leave them, not the count online.
TEST(ProcessorCountTest, FollowsTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(jb2host::ProcessorCount(), static_cast<unsigned>(CPU_COUNT(&all)));

    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const unsigned pinned = jb2host::ProcessorCount();
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(pinned, 1u);
}

}  // namespace
