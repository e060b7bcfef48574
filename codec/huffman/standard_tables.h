// The standard Huffman tables of T.88 Annex B.5, tables B.1 to B.15, as lines (PREFLEN,
// RANGELEN, RANGELOW) in the order the tables list them; the codes follow from B.3.
#pragma once

#include <cstdint>

#include "huffman/huffman_table.h"

namespace jb2 {

// The pointer does not carry the array's length, so `count` has to travel with it. The tables
// below point at constant arrays with static storage, which nobody has to free.
struct StandardHuffmanTable {
    const HuffmanLine* lines;
    uint32_t count;
};

namespace standard_tables {

inline constexpr HuffmanLine N(int32_t low, uint8_t prefix, uint8_t range) {
    return HuffmanLine{low, prefix, range, kHuffmanNormal};
}
// `low` is one less than the smallest normal value of the table: -257 in B.3, whose normal lines
// start at -256.
inline constexpr HuffmanLine Lower(int32_t low, uint8_t prefix) {
    return HuffmanLine{low, prefix, 32, kHuffmanLower};
}
// `low` is the first value after the last normal line: in B.1, 272 + 65536 = 65808.
inline constexpr HuffmanLine Upper(int32_t low, uint8_t prefix) {
    return HuffmanLine{low, prefix, 32, kHuffmanUpper};
}
// Only the prefix length counts here; the line stands for no number, so its low and range stay 0.
inline constexpr HuffmanLine Oob(uint8_t prefix) {
    return HuffmanLine{0, prefix, 0, kHuffmanOob};
}

// Prefix lengths 1, 2, 3, 3 give the codes 0, 10, 110 and 111. The value 20 is 10 followed by its
// offset 4 in eight bits, 00000100.
inline constexpr HuffmanLine kB1[] = {N(0, 1, 4), N(16, 2, 8), N(272, 3, 16), Upper(65808, 3)};
// Lines of equal prefix length get consecutive codes in list order: Upper is 111110 and Oob
// 111111. Swapping the two would swap their codes.
inline constexpr HuffmanLine kB2[] = {N(0, 1, 0),  N(1, 2, 0),   N(2, 3, 0), N(3, 4, 3),
                                      N(11, 5, 6), Upper(75, 6), Oob(6)};
// The -256 line comes first, so it gets 11111110 and Lower, also 8 bits long, gets 11111111.
inline constexpr HuffmanLine kB3[] = {N(-256, 8, 8),  N(0, 1, 0),   N(1, 2, 0),
                                      N(2, 3, 0),     N(3, 4, 3),   N(11, 5, 6),
                                      Lower(-257, 8), Upper(75, 7), Oob(6)};
inline constexpr HuffmanLine kB4[] = {N(1, 1, 0), N(2, 2, 0),  N(3, 3, 0),
                                      N(4, 4, 3), N(12, 5, 6), Upper(76, 5)};
// The first line runs from -255 to 0, so 0 has no short code of its own and takes 7 + 8 = 15 bits.
inline constexpr HuffmanLine kB5[] = {N(-255, 7, 8), N(1, 1, 0),  N(2, 2, 0),     N(3, 3, 0),
                                      N(4, 4, 3),    N(12, 5, 6), Lower(-256, 7), Upper(76, 6)};
inline constexpr HuffmanLine kB6[] = {
    N(-2048, 5, 10), N(-1024, 4, 9), N(-512, 4, 8),   N(-256, 4, 7), N(-128, 5, 6),
    N(-64, 5, 5),    N(-32, 4, 5),   N(0, 2, 7),      N(128, 3, 7),  N(256, 3, 8),
    N(512, 4, 9),    N(1024, 4, 10), Lower(-2049, 6), Upper(2048, 6)};
inline constexpr HuffmanLine kB7[] = {N(-1024, 4, 9), N(-512, 3, 8),   N(-256, 4, 7), N(-128, 5, 6),
                                      N(-64, 5, 5),   N(-32, 4, 5),    N(0, 4, 5),    N(32, 5, 5),
                                      N(64, 5, 6),    N(128, 4, 7),    N(256, 3, 8),  N(512, 3, 9),
                                      N(1024, 4, 10), Lower(-1025, 5), Upper(2048, 5)};
// Two lines have 2-bit prefixes: 0 to 1 gets 00 and Oob, listed last, gets 01.
inline constexpr HuffmanLine kB8[] = {
    N(-15, 8, 3),  N(-7, 9, 1),    N(-5, 8, 1),  N(-3, 9, 0),  N(-2, 7, 0),  N(-1, 4, 0),
    N(0, 2, 1),    N(2, 5, 0),     N(3, 6, 0),   N(4, 3, 4),   N(20, 6, 1),  N(22, 4, 4),
    N(38, 4, 5),   N(70, 5, 6),    N(134, 5, 7), N(262, 6, 7), N(390, 7, 8), N(646, 6, 10),
    Lower(-16, 9), Upper(1670, 9), Oob(2)};
// Oob is the only line with a 2-bit prefix, so it gets the code 00 although it is listed last.
inline constexpr HuffmanLine kB9[] = {
    N(-31, 8, 4),   N(-15, 9, 2),  N(-11, 8, 2),   N(-7, 9, 1),  N(-5, 7, 1),  N(-3, 4, 1),
    N(-1, 3, 1),    N(1, 3, 1),    N(3, 5, 1),     N(5, 6, 1),   N(7, 3, 5),   N(39, 6, 2),
    N(43, 4, 5),    N(75, 4, 6),   N(139, 5, 7),   N(267, 5, 8), N(523, 6, 8), N(779, 7, 9),
    N(1291, 6, 11), Lower(-32, 9), Upper(3339, 9), Oob(2)};
inline constexpr HuffmanLine kB10[] = {
    N(-21, 7, 4),  N(-5, 8, 0),    N(-4, 7, 0),  N(-3, 5, 0),  N(-2, 2, 2),    N(2, 5, 0),
    N(3, 6, 0),    N(4, 7, 0),     N(5, 8, 0),   N(6, 2, 6),   N(70, 5, 5),    N(102, 6, 5),
    N(134, 6, 6),  N(198, 6, 7),   N(326, 6, 8), N(582, 6, 9), N(1094, 6, 10), N(2118, 7, 11),
    Lower(-22, 8), Upper(4166, 8), Oob(2)};
// Without a Lower line, values below 1 cannot be coded.
inline constexpr HuffmanLine kB11[] = {
    N(1, 1, 0),  N(2, 2, 1),  N(4, 4, 0),  N(5, 4, 1),  N(7, 5, 1),  N(9, 5, 2),   N(13, 6, 2),
    N(17, 7, 2), N(21, 7, 3), N(29, 7, 4), N(45, 7, 5), N(77, 7, 6), Upper(141, 7)};
inline constexpr HuffmanLine kB12[] = {
    N(1, 1, 0),  N(2, 2, 0),  N(3, 3, 1),  N(5, 5, 0),  N(6, 5, 1),  N(8, 6, 1),  N(10, 7, 0),
    N(11, 7, 1), N(13, 7, 2), N(17, 7, 3), N(25, 7, 4), N(41, 8, 5), Upper(73, 8)};
inline constexpr HuffmanLine kB13[] = {
    N(1, 1, 0),  N(2, 3, 0),  N(3, 4, 0),  N(4, 5, 0),  N(5, 4, 1),  N(7, 3, 3),   N(15, 6, 1),
    N(17, 6, 2), N(21, 6, 3), N(29, 6, 4), N(45, 6, 5), N(77, 7, 6), Upper(141, 7)};
// With neither Lower nor Upper, this table codes just -2 to 2: 0 is the bit 0, the others are 100,
// 101, 110 and 111 in list order.
inline constexpr HuffmanLine kB14[] = {N(-2, 3, 0), N(-1, 3, 0), N(0, 1, 0), N(1, 3, 0),
                                       N(2, 3, 0)};
inline constexpr HuffmanLine kB15[] = {
    N(-24, 7, 4), N(-8, 6, 2), N(-4, 5, 1), N(-2, 4, 0), N(-1, 3, 0),   N(0, 1, 0),  N(1, 3, 0),
    N(2, 4, 0),   N(3, 5, 1),  N(5, 6, 2),  N(9, 7, 4),  Lower(-25, 7), Upper(25, 7)};

}  // namespace standard_tables

// The compiler deduces `kCount` from the array, so the count follows when lines are added or
// removed.
template <uint32_t kCount>
constexpr StandardHuffmanTable MakeStandardTable(const HuffmanLine (&lines)[kCount]) {
    return StandardHuffmanTable{lines, kCount};
}

// Index 0 unused: kStandardHuffmanTables[n] is table B.n.
inline constexpr StandardHuffmanTable kStandardHuffmanTables[16] = {
    {nullptr, 0},
    MakeStandardTable(standard_tables::kB1),
    MakeStandardTable(standard_tables::kB2),
    MakeStandardTable(standard_tables::kB3),
    MakeStandardTable(standard_tables::kB4),
    MakeStandardTable(standard_tables::kB5),
    MakeStandardTable(standard_tables::kB6),
    MakeStandardTable(standard_tables::kB7),
    MakeStandardTable(standard_tables::kB8),
    MakeStandardTable(standard_tables::kB9),
    MakeStandardTable(standard_tables::kB10),
    MakeStandardTable(standard_tables::kB11),
    MakeStandardTable(standard_tables::kB12),
    MakeStandardTable(standard_tables::kB13),
    MakeStandardTable(standard_tables::kB14),
    MakeStandardTable(standard_tables::kB15),
};

}  // namespace jb2
