/*
 * Formats counts and byte sizes as readable text; Counted takes its digits from Grouped.
 */
#include "jb2host/system/byte_counts.h"

namespace jb2host {

std::string Grouped(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in when the digits left, this one included, are a multiple of three:
        // 1234567 becomes 1,234,567. Without the i != 0 test, 123456 would start with one.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string Counted(uint64_t count, std::string_view plural) {
    // Only a final s comes off, so 1 with "files" gives "1 file", while 0 keeps the plural.
    if (count == 1 && plural.ends_with('s')) plural.remove_suffix(1);
    return Grouped(count) + " " + std::string(plural);
}

std::string RoundedUpMiB(uint64_t bytes) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    // Divided first: adding kMiB - 1 would overflow for a count near 2^64.
    return std::to_string(bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0)) + " MiB";
}

}  // namespace jb2host
