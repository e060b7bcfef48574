// The MQ decision as the generic region decoder's pixel loop makes it (T.88 E.3.2 and E.3.3,
// bit for bit those of MqDecode): the registers held in locals for a row, the renormalisation
// right after the decision that needs it, and a state table that gives everything a decision
// needs. Only the pixel loop of generic_row_decoder.cpp includes it.
#pragma once

#include <array>
#include <cstdint>

#include "mq/mq_decoder.h"
#include "mq/mq_table.h"

namespace jb2 {

// The MQ decoder's registers that every decision uses, held in locals for the length of a row;
// the input window and the last byte stay in the MqDecoder, for byte input only. A is held
// shifted up by 16 bits, level with Chigh, so that Qe is compared with and taken from both
// as it stands and the renormalisation shift is A's count of leading zeros.
struct MqRegisters {
    uint32_t a;  // T.88's A << 16
    uint32_t c;
    int32_t ct;
};

inline constexpr uint32_t kHalf = 0x8000u << 16;  // A below it must be renormalised

// RENORMD (T.88 E.3.3) with BYTEIN on the window. False, having changed nothing but completed
// shifts, when a byte is needed and the window is used up; the rest of it is then still due
// (A stays below kHalf) and is made before the next decision.
__attribute__((always_inline)) inline bool RenormalizeWithInput(MqRegisters& r, MqDecoder& mq) {
    while (r.a < kHalf) {
        if (r.ct == 0) {
            if (mq.next == mq.end) return false;
            const uint32_t byte = *mq.next;
            if (mq.b == 0xFF) {
                if (byte > 0x8F) {
                    // A marker: one-bits from now on, the marker byte stays in the window.
                    r.c += 0xFF00;
                    r.ct = 8;
                } else {
                    r.c += byte << 9;
                    r.ct = 7;
                    mq.b = byte;
                    ++mq.next;
                }
            } else {
                r.c += byte << 8;
                r.ct = 8;
                mq.b = byte;
                ++mq.next;
            }
        }
        int32_t shift = __builtin_clz(r.a);
        if (shift > r.ct) shift = r.ct;
        r.a <<= shift;
        r.c <<= shift;
        r.ct -= shift;
    }
    return true;
}

// RENORMD right after a decision that needs it, by `shift` bits, all at once when C holds
// enough bits, else byte by byte as far as the window allows.
__attribute__((always_inline)) inline void Renormalize(MqRegisters& r, MqDecoder& mq,
                                                       uint32_t shift) {
    if (static_cast<int32_t>(shift) > r.ct) [[unlikely]] {
        RenormalizeWithInput(r, mq);
        return;
    }
    r.a <<= shift;
    r.c <<= shift;
    r.ct -= static_cast<int32_t>(shift);
}

// What a decision needs of a context's state byte s (Table E.1, the MPS in bit 7): Qe << 16,
// level with A and Chigh, in bits 0-31; the state after an MPS update in bits 32-39 and after an
// LPS update in bits 40-47; and in bits 48-51 the renormalisation shift when A becomes Qe, so
// that no decision waits for a count of leading zeros.
constexpr std::array<uint64_t, 256> MakeDecodeStates() {
    std::array<uint64_t, 256> states{};
    for (uint32_t s = 0; s < 256; ++s) {
        const uint32_t index = s & 0x7F;
        if (index > 46) continue;
        uint32_t shift = 0;
        while ((uint32_t{kMqQe[index]} << shift) < 0x8000) ++shift;
        states[s] = uint64_t{kMqQe[index]} << 16 |
                    uint64_t{MqMpsUpdate(static_cast<uint8_t>(s))} << 32 |
                    uint64_t{MqLpsUpdate(static_cast<uint8_t>(s))} << 40 | uint64_t{shift} << 48;
    }
    return states;
}
constexpr std::array<uint64_t, 256> kDecodeStates = MakeDecodeStates();

// InitRegionDecoder copies kDecodeStates just before the context states, in the same block, so
// that the decision reaches both through the one pointer the pixel loop holds anyway.
inline constexpr uint32_t kDecodeStatesBytes = sizeof(kDecodeStates);
inline const uint64_t* DecodeStatesBefore(const uint8_t* contexts) {
    return reinterpret_cast<const uint64_t*>(contexts - kDecodeStatesBytes);
}

// The state changes and the shift of an entry (bits 32-63), for the paths that change a state
// only. The empty asm hides where the value comes from, so that the compiler cannot take the
// fields apart ahead of the branch, on the path of every decision.
__attribute__((always_inline)) inline uint32_t StateChangeOf(uint64_t entry) {
    uint32_t change = static_cast<uint32_t>(entry >> 32);
    __asm__("" : "+r"(change));
    return change;
}

// One decision (T.88 E.3.2 with LPS_EXCHANGE and MPS_EXCHANGE, then RENORMD) in context cx
// whose state byte is s, A at kHalf or above; returns the new state byte and the decision in
// *d. (Forms without branches on the coded data measured slower on every page, dithered ones
// too: with the branches the processor runs ahead on the predicted decision, without them each
// decision waits for the one before.)
__attribute__((always_inline)) inline uint32_t Decide(MqRegisters& r, MqDecoder& mq,
                                                      uint8_t* contexts, uint32_t cx, uint32_t s,
                                                      uint32_t* d) {
    const uint64_t entry = DecodeStatesBefore(contexts)[s];
    const uint32_t qe = static_cast<uint32_t>(entry);
    uint32_t dd = s >> 7;
    uint32_t updated = s;
    r.a -= qe;
    if (r.c < qe) {
        const uint32_t change = StateChangeOf(entry);
        if (r.a < qe) {
            updated = change & 0xFF;
        } else {
            dd ^= 1;
            updated = (change >> 8) & 0xFF;
        }
        r.a = qe;
        contexts[cx] = static_cast<uint8_t>(updated);
        Renormalize(r, mq, change >> 16);
    } else {
        r.c -= qe;
        if (r.a < kHalf) {
            const uint32_t change = StateChangeOf(entry);
            if (r.a < qe) {
                dd ^= 1;
                updated = (change >> 8) & 0xFF;
            } else {
                updated = change & 0xFF;
            }
            contexts[cx] = static_cast<uint8_t>(updated);
            // A - Qe here is at least 0x8000 - 0x5601, so one or two shifts.
            Renormalize(r, mq, 1 + static_cast<uint32_t>(r.a < (0x4000u << 16)));
        }
    }
    *d = dd;
    return updated;
}

}  // namespace jb2
