// The code tables of T.4 (Tables 1/T.4 to 3/T.4, the extended make-up codes of Table 3/T.4 and
// the two-dimensional mode codes of Table 4/T.4), which T.6 uses, and lookup tables built from
// them at compile time: one entry per value of the next 12 (white) or 13 (black) bits.
#pragma once

#include <array>
#include <cstdint>

namespace jb2 {

struct MmrCode {
    uint16_t bits;  // the code, in its low `length` bits
    uint8_t length;
    uint16_t run;  // 0 to 63: terminating code; 64 to 2560: make-up code
};

// clang-format off
inline constexpr MmrCode kWhiteCodes[] = {
    {0x35, 8, 0}, {0x07, 6, 1}, {0x07, 4, 2}, {0x08, 4, 3}, {0x0B, 4, 4}, {0x0C, 4, 5},
    {0x0E, 4, 6}, {0x0F, 4, 7}, {0x13, 5, 8}, {0x14, 5, 9}, {0x07, 5, 10}, {0x08, 5, 11},
    {0x08, 6, 12}, {0x03, 6, 13}, {0x34, 6, 14}, {0x35, 6, 15}, {0x2A, 6, 16}, {0x2B, 6, 17},
    {0x27, 7, 18}, {0x0C, 7, 19}, {0x08, 7, 20}, {0x17, 7, 21}, {0x03, 7, 22}, {0x04, 7, 23},
    {0x28, 7, 24}, {0x2B, 7, 25}, {0x13, 7, 26}, {0x24, 7, 27}, {0x18, 7, 28}, {0x02, 8, 29},
    {0x03, 8, 30}, {0x1A, 8, 31}, {0x1B, 8, 32}, {0x12, 8, 33}, {0x13, 8, 34}, {0x14, 8, 35},
    {0x15, 8, 36}, {0x16, 8, 37}, {0x17, 8, 38}, {0x28, 8, 39}, {0x29, 8, 40}, {0x2A, 8, 41},
    {0x2B, 8, 42}, {0x2C, 8, 43}, {0x2D, 8, 44}, {0x04, 8, 45}, {0x05, 8, 46}, {0x0A, 8, 47},
    {0x0B, 8, 48}, {0x52, 8, 49}, {0x53, 8, 50}, {0x54, 8, 51}, {0x55, 8, 52}, {0x24, 8, 53},
    {0x25, 8, 54}, {0x58, 8, 55}, {0x59, 8, 56}, {0x5A, 8, 57}, {0x5B, 8, 58}, {0x4A, 8, 59},
    {0x4B, 8, 60}, {0x32, 8, 61}, {0x33, 8, 62}, {0x34, 8, 63},
    {0x1B, 5, 64}, {0x12, 5, 128}, {0x17, 6, 192}, {0x37, 7, 256}, {0x36, 8, 320},
    {0x37, 8, 384}, {0x64, 8, 448}, {0x65, 8, 512}, {0x68, 8, 576}, {0x67, 8, 640},
    {0xCC, 9, 704}, {0xCD, 9, 768}, {0xD2, 9, 832}, {0xD3, 9, 896}, {0xD4, 9, 960},
    {0xD5, 9, 1024}, {0xD6, 9, 1088}, {0xD7, 9, 1152}, {0xD8, 9, 1216}, {0xD9, 9, 1280},
    {0xDA, 9, 1344}, {0xDB, 9, 1408}, {0x98, 9, 1472}, {0x99, 9, 1536}, {0x9A, 9, 1600},
    {0x18, 6, 1664}, {0x9B, 9, 1728},
};

inline constexpr MmrCode kBlackCodes[] = {
    {0x37, 10, 0}, {0x02, 3, 1}, {0x03, 2, 2}, {0x02, 2, 3}, {0x03, 3, 4}, {0x03, 4, 5},
    {0x02, 4, 6}, {0x03, 5, 7}, {0x05, 6, 8}, {0x04, 6, 9}, {0x04, 7, 10}, {0x05, 7, 11},
    {0x07, 7, 12}, {0x04, 8, 13}, {0x07, 8, 14}, {0x18, 9, 15}, {0x17, 10, 16}, {0x18, 10, 17},
    {0x08, 10, 18}, {0x67, 11, 19}, {0x68, 11, 20}, {0x6C, 11, 21}, {0x37, 11, 22},
    {0x28, 11, 23}, {0x17, 11, 24}, {0x18, 11, 25}, {0xCA, 12, 26}, {0xCB, 12, 27},
    {0xCC, 12, 28}, {0xCD, 12, 29}, {0x68, 12, 30}, {0x69, 12, 31}, {0x6A, 12, 32},
    {0x6B, 12, 33}, {0xD2, 12, 34}, {0xD3, 12, 35}, {0xD4, 12, 36}, {0xD5, 12, 37},
    {0xD6, 12, 38}, {0xD7, 12, 39}, {0x6C, 12, 40}, {0x6D, 12, 41}, {0xDA, 12, 42},
    {0xDB, 12, 43}, {0x54, 12, 44}, {0x55, 12, 45}, {0x56, 12, 46}, {0x57, 12, 47},
    {0x64, 12, 48}, {0x65, 12, 49}, {0x52, 12, 50}, {0x53, 12, 51}, {0x24, 12, 52},
    {0x37, 12, 53}, {0x38, 12, 54}, {0x27, 12, 55}, {0x28, 12, 56}, {0x58, 12, 57},
    {0x59, 12, 58}, {0x2B, 12, 59}, {0x2C, 12, 60}, {0x5A, 12, 61}, {0x66, 12, 62},
    {0x67, 12, 63},
    {0x0F, 10, 64}, {0xC8, 12, 128}, {0xC9, 12, 192}, {0x5B, 12, 256}, {0x33, 12, 320},
    {0x34, 12, 384}, {0x35, 12, 448}, {0x6C, 13, 512}, {0x6D, 13, 576}, {0x4A, 13, 640},
    {0x4B, 13, 704}, {0x4C, 13, 768}, {0x4D, 13, 832}, {0x72, 13, 896}, {0x73, 13, 960},
    {0x74, 13, 1024}, {0x75, 13, 1088}, {0x76, 13, 1152}, {0x77, 13, 1216}, {0x52, 13, 1280},
    {0x53, 13, 1344}, {0x54, 13, 1408}, {0x55, 13, 1472}, {0x5A, 13, 1536}, {0x5B, 13, 1600},
    {0x64, 13, 1664}, {0x65, 13, 1728},
};

// Shared by both colours.
inline constexpr MmrCode kExtendedMakeUpCodes[] = {
    {0x08, 11, 1792}, {0x0C, 11, 1856}, {0x0D, 11, 1920}, {0x12, 12, 1984}, {0x13, 12, 2048},
    {0x14, 12, 2112}, {0x15, 12, 2176}, {0x16, 12, 2240}, {0x17, 12, 2304}, {0x1C, 12, 2368},
    {0x1D, 12, 2432}, {0x1E, 12, 2496}, {0x1F, 12, 2560},
};
// clang-format on

// A lookup entry: the run in bits 0-11, the code's length in bits 12-15; 0 for bits that start
// no code.
template <size_t kCodes, size_t kBits>
constexpr void FillLookup(std::array<uint16_t, size_t{1} << kBits>& table,
                          const MmrCode (&codes)[kCodes]) {
    for (const MmrCode& code : codes) {
        const uint32_t free_bits = kBits - code.length;
        const uint32_t first = uint32_t{code.bits} << free_bits;
        for (uint32_t i = 0; i < (1u << free_bits); ++i) {
            table[first + i] = static_cast<uint16_t>(code.run | code.length << 12);
        }
    }
}

inline constexpr uint32_t kWhiteLookupBits = 12;
inline constexpr uint32_t kBlackLookupBits = 13;

// One colour's lookup: its own codes and the extended make-up codes.
template <uint32_t kBits, size_t kCodes>
constexpr std::array<uint16_t, size_t{1} << kBits> MakeLookup(const MmrCode (&codes)[kCodes]) {
    std::array<uint16_t, size_t{1} << kBits> table{};
    FillLookup<kCodes, kBits>(table, codes);
    FillLookup<std::size(kExtendedMakeUpCodes), kBits>(table, kExtendedMakeUpCodes);
    return table;
}
inline constexpr std::array<uint16_t, 1u << kWhiteLookupBits> kWhiteLookup =
    MakeLookup<kWhiteLookupBits>(kWhiteCodes);
inline constexpr std::array<uint16_t, 1u << kBlackLookupBits> kBlackLookup =
    MakeLookup<kBlackLookupBits>(kBlackCodes);

// The two-dimensional modes (Table 4/T.4), looked up on the next 7 bits.
enum MmrMode : uint8_t {
    kModeInvalid,  // 0000000: an EOL, or a code T.6 does not have
    kModePass,
    kModeHorizontal,
    kModeVertical,  // a1 = b1 + offset
    kModeExtension,
};
struct ModeEntry {
    uint8_t mode;
    uint8_t length;
    int8_t offset;
};
constexpr std::array<ModeEntry, 128> MakeModeLookup() {
    std::array<ModeEntry, 128> table{};
    struct Code {
        uint8_t bits, length, mode;
        int8_t offset;
    };
    constexpr Code codes[] = {
        {0x1, 1, kModeVertical, 0},   {0x3, 3, kModeVertical, 1}, {0x2, 3, kModeVertical, -1},
        {0x1, 3, kModeHorizontal, 0}, {0x1, 4, kModePass, 0},     {0x3, 6, kModeVertical, 2},
        {0x2, 6, kModeVertical, -2},  {0x3, 7, kModeVertical, 3}, {0x2, 7, kModeVertical, -3},
        {0x1, 7, kModeExtension, 0},
    };
    for (const Code& code : codes) {
        const uint32_t free_bits = 7u - code.length;
        for (uint32_t i = 0; i < (1u << free_bits); ++i) {
            table[(uint32_t{code.bits} << free_bits) + i] = {code.mode, code.length, code.offset};
        }
    }
    return table;
}
inline constexpr std::array<ModeEntry, 128> kModeLookup = MakeModeLookup();

// No code of a table is the prefix of another: each lookup entry is claimed by one code only.
template <size_t kBits, size_t kCodes>
constexpr bool ClaimEntries(std::array<uint8_t, size_t{1} << kBits>& owners,
                            const MmrCode (&codes)[kCodes]) {
    for (const MmrCode& code : codes) {
        const uint32_t free_bits = kBits - code.length;
        for (uint32_t i = 0; i < (1u << free_bits); ++i) {
            if (owners[(uint32_t{code.bits} << free_bits) + i]++ != 0) return false;
        }
    }
    return true;
}
constexpr bool PrefixFree() {
    std::array<uint8_t, 1u << kWhiteLookupBits> white{};
    std::array<uint8_t, 1u << kBlackLookupBits> black{};
    return ClaimEntries<kWhiteLookupBits>(white, kWhiteCodes) &&
           ClaimEntries<kWhiteLookupBits>(white, kExtendedMakeUpCodes) &&
           ClaimEntries<kBlackLookupBits>(black, kBlackCodes) &&
           ClaimEntries<kBlackLookupBits>(black, kExtendedMakeUpCodes);
}
static_assert(PrefixFree());

}  // namespace jb2
