// MQ arithmetic decoder (T.88 Annex E.3) that takes its coded bytes from an input window set by
// the caller before each call, so that the data can arrive in pieces of any size, down to one
// byte. A decision that needs a byte the window does not hold returns kMqNeedInput and leaves
// the state exactly as it was; the caller supplies a new window and asks for the same decision
// again.
//
// The decisions are those of T.88 E.3 bit for bit. The timing differs: INITDEC runs inside the
// first MqDecode, and each decision's RENORMD runs at the start of the next decision, so the
// bytes it needs are only taken when a further decision is actually asked for.
#pragma once

#include <cstdint>

#include "mq/mq_table.h"

namespace jb2 {

inline constexpr int32_t kMqNeedInput = -13;    // MqDecode: the window was used up
inline constexpr int32_t kMqStatusReady = 100;  // input sufficed so far
inline constexpr int32_t kMqStatusNeedInput = 102;

struct MqDecoder {
    uint32_t c;               // code register; C >> 16 is T.88's Chigh
    uint16_t init_pending;    // 1 until the first MqDecode has completed INITDEC
    uint16_t first_taken;     // INITDEC: the first coded byte has been taken
    uint32_t a;               // interval register
    uint8_t* contexts;        // one state byte per context number: index in bits 0-6, MPS in bit 7
    int32_t ct;               // bits left before the next byte must be brought into C
    const uint8_t* next;      // first byte of the input window not yet taken
    const uint8_t* end;       // just past the window's last byte
    uint32_t b;               // the last byte taken
    int32_t status;           // kMqStatusReady or kMqStatusNeedInput
    uint32_t bytes_past_end;  // in-memory decoding: 0xFF bytes fed past the data (mq_memory.h)
};

// The registers' initial state: A = 0x8000, C = 0, CT = 0, INITDEC pending, nothing fed past the
// end; the window and the context states are left as they are.
inline void MqResetRegisters(MqDecoder* d) {
    d->c = 0;
    d->init_pending = 1;
    d->first_taken = 0;
    d->a = 0x8000;
    d->ct = 0;
    d->b = 0;
    d->status = kMqStatusReady;
    d->bytes_past_end = 0;
}

// The initial state: every context state cleared, A = 0x8000, C = 0, CT = 0, INITDEC pending.
// The contexts block (kContextCount bytes) must already be set. Takes no byte. (Decoders over
// data in memory start with MqStartInMemory, which leaves the contexts alone.)
void MqInitDecoder(MqDecoder* decoder);

// T.88 BYTEIN on the window. Returns false, changing nothing, when the window is used up. At a
// marker (0xFF followed by a byte above 0x8F) it feeds one-bits and leaves the marker byte in
// the window, so from then on it never needs input again.
inline bool MqByteIn(MqDecoder* d) {
    if (d->next == d->end) return false;
    const uint32_t byte = *d->next;
    if (d->b == 0xFF) {
        if (byte > 0x8F) {
            d->c += 0xFF00;
            d->ct = 8;
            return true;
        }
        d->c += byte << 9;
        d->ct = 7;
    } else {
        d->c += byte << 8;
        d->ct = 8;
    }
    d->b = byte;
    ++d->next;
    return true;
}

// INITDEC (Annex E.3.5), resumable between its two bytes. Returns false when the window is
// used up.
inline bool MqFinishInit(MqDecoder* d) {
    if (!d->first_taken) {
        if (d->next == d->end) return false;
        d->b = *d->next++;
        d->c = d->b << 16;
        d->first_taken = 1;
    }
    if (d->ct == 0 && !MqByteIn(d)) return false;
    d->c <<= 7;
    d->ct -= 7;
    d->init_pending = 0;
    return true;
}

// One decision in context `cx` (at most 16 bits): 0 or 1, or kMqNeedInput with the state
// unchanged but for passes of the preparation that completed.
inline int32_t MqDecode(MqDecoder* d, uint32_t cx) {
    // Preparation: INITDEC on the first call, else the previous decision's RENORMD.
    if (d->init_pending) [[unlikely]] {
        if (!MqFinishInit(d)) {
            d->status = kMqStatusNeedInput;
            return kMqNeedInput;
        }
    }
    while (d->a < 0x8000) {
        if (d->ct == 0 && !MqByteIn(d)) {
            d->status = kMqStatusNeedInput;
            return kMqNeedInput;
        }
        // As many shifts at once as A needs and CT allows.
        int32_t shift = __builtin_clz(d->a) - 16;
        if (shift > d->ct) shift = d->ct;
        d->a <<= shift;
        d->c <<= shift;
        d->ct -= shift;
    }
    d->status = kMqStatusReady;

    // Decision (E.3.2 DECODE with LPS_EXCHANGE and MPS_EXCHANGE).
    uint8_t* state = d->contexts + cx;
    const uint32_t s = *state;
    const uint32_t qe = kMqQe[s & 0x7F];
    const int32_t mps = static_cast<int32_t>(s >> 7);
    d->a -= qe;
    if ((d->c >> 16) < qe) {
        int32_t decision;
        if (d->a < qe) {
            decision = mps;
            *state = MqMpsUpdate(static_cast<uint8_t>(s));
        } else {
            decision = mps ^ 1;
            *state = MqLpsUpdate(static_cast<uint8_t>(s));
        }
        d->a = qe;
        return decision;
    }
    d->c -= qe << 16;
    if (d->a >= 0x8000) return mps;
    if (d->a < qe) {
        *state = MqLpsUpdate(static_cast<uint8_t>(s));
        return mps ^ 1;
    }
    *state = MqMpsUpdate(static_cast<uint8_t>(s));
    return mps;
}

}  // namespace jb2
