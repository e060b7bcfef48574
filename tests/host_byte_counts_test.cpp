// Byte counts in messages: grouped by thousands, and rounded up to whole MiB without
// overflowing near 2^64.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "jb2host/system/byte_counts.h"

namespace {

// Runs two formatting functions through one table of values and expected texts. The cases sit on
// the edges where a comma or another MiB first appears, and at the largest 64-bit value.
TEST(ByteCounts, GroupedByThousandsAndRoundedUpToWholeMiB) {
    struct Case {
        std::string (*show)(uint64_t);
        uint64_t value;
        const char* shown;
    };
    const Case cases[] = {
        {jb2host::Grouped, 0, "0"},
        {jb2host::Grouped, 999, "999"},
        {jb2host::Grouped, 1000, "1,000"},
        {jb2host::Grouped, 123456, "123,456"},
        {jb2host::Grouped, 1234567, "1,234,567"},
        {jb2host::Grouped, UINT64_MAX, "18,446,744,073,709,551,615"},
        {jb2host::RoundedUpMiB, 0, "0 MiB"},
        {jb2host::RoundedUpMiB, 1, "1 MiB"},
        {jb2host::RoundedUpMiB, uint64_t{1} << 20, "1 MiB"},
        {jb2host::RoundedUpMiB, (uint64_t{1} << 20) + 1, "2 MiB"},
        {jb2host::RoundedUpMiB, uint64_t{1024} << 20, "1024 MiB"},
        {jb2host::RoundedUpMiB, UINT64_MAX, "17592186044416 MiB"},
    };
    // The result is a std::string, so this compares characters, not pointers. For UINT64_MAX, 2^64
    // / 2^20 gives 17592186044416; adding 2^20 - 1 before dividing would wrap.
    for (const Case& c : cases) EXPECT_EQ(c.show(c.value), c.shown) << c.value;
}

}  // namespace
