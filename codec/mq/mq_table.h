// T.88 Table E.1, the MQ coder's probability estimation, shared by decoder and encoder.
// A context state is one byte: bits 0-6 the state index I, bit 7 the MPS.
#pragma once

#include <cstdint>

namespace jb2 {

inline constexpr uint16_t kMqQe[47] = {
    0x5601, 0x3401, 0x1801, 0x0AC1, 0x0521, 0x0221, 0x5601, 0x5401, 0x4801, 0x3801, 0x3001, 0x2401,
    0x1C01, 0x1601, 0x5601, 0x5401, 0x5101, 0x4801, 0x3801, 0x3401, 0x3001, 0x2801, 0x2401, 0x2201,
    0x1C01, 0x1801, 0x1601, 0x1401, 0x1201, 0x1101, 0x0AC1, 0x09C1, 0x08A1, 0x0521, 0x0441, 0x02A1,
    0x0221, 0x0141, 0x0111, 0x0085, 0x0049, 0x0025, 0x0015, 0x0009, 0x0005, 0x0001, 0x5601};

inline constexpr uint8_t kMqNextMps[47] = {
    1,  2,  3,  4,  5,  38, 7,  8,  9,  10, 11, 12, 13, 29, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
    25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 45, 46};

// NLPS in bits 0-6, SWITCH in bit 7: an LPS update is one lookup and one XOR.
inline constexpr uint8_t kMqNextLpsSwitch[47] = {
    0x81, 6,  9,  12, 29, 33, 0x86, 14, 14, 14, 17, 18, 20, 21, 0x8E, 14,
    15,   16, 17, 18, 19, 19, 20,   21, 22, 23, 24, 25, 26, 27, 28,   29,
    30,   31, 32, 33, 34, 35, 36,   37, 38, 39, 40, 41, 42, 43, 46};

constexpr uint8_t MqMpsUpdate(uint8_t state) {
    return static_cast<uint8_t>(kMqNextMps[state & 0x7F] | (state & 0x80));
}
constexpr uint8_t MqLpsUpdate(uint8_t state) {
    return static_cast<uint8_t>(kMqNextLpsSwitch[state & 0x7F] ^ (state & 0x80));
}

}  // namespace jb2
