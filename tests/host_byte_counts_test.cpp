// Byte counts in messages: grouped by thousands, and rounded up to whole MiB without
// overflowing near 2^64.
#include <gtest/gtest.h>

#include <cstdint>

#include "jb2host/system/byte_counts.h"

namespace {

TEST(ByteCounts, GroupedByThousands) {
    struct Case {
        uint64_t value;
        const char* shown;
    };
    const Case cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {123456, "123,456"},
        {1234567, "1,234,567"},
        {UINT64_MAX, "18,446,744,073,709,551,615"},
    };
    for (const Case& c : cases) EXPECT_EQ(jb2host::Grouped(c.value), c.shown) << c.value;
}

TEST(ByteCounts, RoundedUpToWholeMiB) {
    struct Case {
        uint64_t bytes;
        const char* shown;
    };
    const Case cases[] = {
        {0, "0 MiB"},
        {1, "1 MiB"},
        {uint64_t{1} << 20, "1 MiB"},
        {(uint64_t{1} << 20) + 1, "2 MiB"},
        {uint64_t{1024} << 20, "1024 MiB"},
        {UINT64_MAX, "17592186044416 MiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(jb2host::RoundedUpMiB(c.bytes), c.shown) << c.bytes;
}

}  // namespace
