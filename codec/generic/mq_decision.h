// The MQ decision as the generic region decoder's pixel loop makes it (T.88 E.3.2 and E.3.3,
// bit for bit those of MqDecode): the registers held in locals for a row, the renormalisation
// right after the decision that needs it, and a state table that gives everything a decision
// needs. Only the pixel loop of generic_row_decoder.cpp includes it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "mq/mq_decoder.h"
#include "mq/mq_table.h"

namespace jb2 {

// The MQ decoder's registers that every decision uses, held in locals for the length of a row;
// the input window and the last byte stay in the MqDecoder, for byte input only. A and C are
// held in words of the processor's width, at their top: A shifted up by kAShift, C by kCShift,
// so that Qe is compared with and taken from both as it stands. In a 64-bit word C has room
// below T.88's 32 bits for up to four coded bytes taken ahead of the time BYTEIN would take
// them, so that the renormalisations need a byte from the window about a quarter as often; a
// 32-bit processor keeps T.88's registers as they are (pairs of registers cost it more than the
// bytes save). CT counts the bits of C not yet shifted into Chigh, those bytes included.
using MqWord = std::conditional_t<(sizeof(void*) >= 8), uint64_t, uint32_t>;
inline constexpr bool kTakesAhead = sizeof(MqWord) == 8;
inline constexpr uint32_t kCShift = 8 * sizeof(MqWord) - 32;  // 32 or 0
inline constexpr uint32_t kAShift = kCShift + 16;             // level with Chigh

struct MqRegisters {
    MqWord a;    // T.88's A << kAShift
    MqWord c;    // T.88's C << kCShift, and the bytes taken ahead below it
    int32_t ct;  // T.88's CT, and 8 for every byte taken ahead
};

inline constexpr MqWord kHalf = MqWord{0x8000} << kAShift;  // A below it must be renormalised

inline MqRegisters LoadRegisters(const MqDecoder& mq) {
    return MqRegisters{MqWord{mq.a} << kAShift, MqWord{mq.c} << kCShift, mq.ct};
}

inline int32_t LeadingZeros(MqWord word) {
    if constexpr (sizeof(MqWord) == 8) return __builtin_clzll(word);
    return __builtin_clz(static_cast<uint32_t>(word));
}

// The registers back in T.88's form, the bytes taken ahead given back to the window. Between
// decisions T.88's CT is at most 7 and C's bits below 16 - CT are 0; the bytes taken ahead lie
// below those bits, 8 bits each, none of them 0xFF and none after a 0xFF, so that the byte
// before the first one given back is not 0xFF either (only that is asked of B).
inline void SaveRegisters(const MqRegisters& r, MqDecoder& mq) {
    const uint32_t ahead = static_cast<uint32_t>(r.ct) >> 3;
    const uint32_t ct = static_cast<uint32_t>(r.ct) & 7;
    mq.a = static_cast<uint32_t>(r.a >> kAShift);
    mq.c = static_cast<uint32_t>(r.c >> (kAShift - ct)) << (16 - ct);
    mq.ct = static_cast<int32_t>(ct);
    if (ahead != 0) {
        mq.next -= ahead;
        mq.b = 0;
    }
}

// Four bytes of the window at once into C below the bits it holds, when CT leaves room for
// them and neither they nor the byte before them is 0xFF (a 0xFF changes how BYTEIN takes the
// byte after it, which is left to BYTEIN).
__attribute__((always_inline)) inline void TakeAhead(MqRegisters& r, MqDecoder& mq) {
    if (!kTakesAhead || r.ct > 16 || mq.b == 0xFF || mq.end - mq.next < 4) return;
    uint32_t word;
    std::memcpy(&word, mq.next, sizeof(word));
    if (((~word - 0x01010101u) & word & 0x80808080u) != 0) return;  // a 0xFF byte
    word = __builtin_bswap32(word);
    r.c += static_cast<MqWord>(static_cast<uint64_t>(word) << (16 - r.ct));
    r.ct += 32;
    mq.next += 4;
    mq.b = word & 0xFF;
}

// RENORMD (T.88 E.3.3) with BYTEIN on the window. False, having changed nothing but completed
// shifts, when a byte is needed and the window is used up; the rest of it is then still due
// (A stays below kHalf) and is made before the next decision.
__attribute__((always_inline)) inline bool RenormalizeWithInput(MqRegisters& r, MqDecoder& mq) {
    while (r.a < kHalf) {
        if (r.ct == 0) {
            // BYTEIN: the byte goes in at bits 8-15 of T.88's C.
            if (mq.next == mq.end) return false;
            const uint32_t byte = *mq.next;
            if (mq.b == 0xFF) {
                if (byte > 0x8F) {
                    // A marker: one-bits from now on, the marker byte stays in the window.
                    r.c += MqWord{0xFF} << (kCShift + 8);
                    r.ct = 8;
                } else {
                    r.c += MqWord{byte} << (kCShift + 9);
                    r.ct = 7;
                    mq.b = byte;
                    ++mq.next;
                }
            } else {
                r.c += MqWord{byte} << (kCShift + 8);
                r.ct = 8;
                mq.b = byte;
                ++mq.next;
            }
        }
        int32_t shift = LeadingZeros(r.a);
        if (shift > r.ct) shift = r.ct;
        r.a <<= shift;
        r.c <<= shift;
        r.ct -= shift;
    }
    TakeAhead(r, mq);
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

// Qe of a context's state byte s (Table E.1, the MPS in bit 7), level with A and Chigh.
constexpr std::array<MqWord, 256> MakeDecodeStates() {
    std::array<MqWord, 256> states{};
    for (uint32_t s = 0; s < 256; ++s) {
        const uint32_t index = s & 0x7F;
        if (index <= 46) states[s] = MqWord{kMqQe[index]} << kAShift;
    }
    return states;
}
constexpr std::array<MqWord, 256> kDecodeStates = MakeDecodeStates();

// InitRegionDecoder copies kDecodeStates just before the context states, in the same block, so
// that the decision reaches both through the one pointer the pixel loop holds anyway.
inline constexpr uint32_t kDecodeStatesBytes = sizeof(kDecodeStates);
inline const MqWord* DecodeStatesBefore(const uint8_t* contexts) {
    return reinterpret_cast<const MqWord*>(contexts - kDecodeStatesBytes);
}

// What the paths that change a state need of the state byte s: the state after an MPS update in
// bits 0-7 and after an LPS update in bits 8-15, and in bits 16-19 the renormalisation shift
// when A becomes Qe, so that no decision waits for a count of leading zeros.
constexpr std::array<uint32_t, 256> MakeStateChanges() {
    std::array<uint32_t, 256> changes{};
    for (uint32_t s = 0; s < 256; ++s) {
        const uint32_t index = s & 0x7F;
        if (index > 46) continue;
        uint32_t shift = 0;
        while ((uint32_t{kMqQe[index]} << shift) < 0x8000) ++shift;
        changes[s] = uint32_t{MqMpsUpdate(static_cast<uint8_t>(s))} |
                     uint32_t{MqLpsUpdate(static_cast<uint8_t>(s))} << 8 | shift << 16;
    }
    return changes;
}
constexpr std::array<uint32_t, 256> kStateChanges = MakeStateChanges();

// The state changes and the shift of state byte s, for the paths that change a state only. The
// empty asm keeps the compiler from reading them ahead of the branch, on the path of every
// decision.
__attribute__((always_inline)) inline uint32_t StateChangeOf(uint32_t s) {
    __asm__("" : "+r"(s));
    return kStateChanges[s];
}

// One decision (T.88 E.3.2 with LPS_EXCHANGE and MPS_EXCHANGE, then RENORMD) in context cx
// whose state byte is s, A at kHalf or above; returns the new state byte and the decision in
// *d. (Forms without branches on the coded data measured slower on every page, dithered ones
// too: with the branches the processor runs ahead on the predicted decision, without them each
// decision waits for the one before.) Only the exchange on the paths that change a state is
// chosen without a branch: those paths are mostly reached by a mispredicted branch, A and Qe
// are known by then, and the choice goes about as often one way as the other.
__attribute__((always_inline)) inline uint32_t Decide(MqRegisters& r, MqDecoder& mq,
                                                      uint8_t* contexts, uint32_t cx, uint32_t s,
                                                      uint32_t* d) {
    const MqWord qe = DecodeStatesBefore(contexts)[s];
    uint32_t dd = s >> 7;
    uint32_t updated = s;
    r.a -= qe;
    if (r.c < qe) {
        const uint32_t change = StateChangeOf(s);
        const uint32_t lps = static_cast<uint32_t>(r.a >= qe);
        dd ^= lps;
        updated = (change >> (8 * lps)) & 0xFF;
        r.a = qe;
        contexts[cx] = static_cast<uint8_t>(updated);
        Renormalize(r, mq, change >> 16);
    } else {
        r.c -= qe;
        if (r.a < kHalf) {
            const uint32_t change = StateChangeOf(s);
            const uint32_t lps = static_cast<uint32_t>(r.a < qe);
            dd ^= lps;
            updated = (change >> (8 * lps)) & 0xFF;
            contexts[cx] = static_cast<uint8_t>(updated);
            // A - Qe here is at least 0x8000 - 0x5601, so one or two shifts.
            Renormalize(r, mq, 1 + static_cast<uint32_t>(r.a < (MqWord{0x4000} << kAShift)));
        }
    }
    *d = dd;
    return updated;
}

}  // namespace jb2
