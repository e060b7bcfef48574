// MQ arithmetic encoder (T.88 Annex E.2): ENCODE with CODEMPS/CODELPS, RENORME, BYTEOUT and
// FLUSH, every byte handed to the sink at once. Context states are one byte each, the state
// index in bits 0-6 and the MPS in bit 7, as in the decoder.
//
// The coder is written once for any byte sink: the filter's file path uses its OutputBuffer, the
// codec's encoders a MemorySink (mq/memory_sink.h), tests a sink of their own. A sink provides PutOutputByte(sink, byte) and RewriteLastOutputByte(sink,
// byte), found by argument-dependent lookup. Everything here is inline so that a region's loop
// keeps the registers in machine registers.
#pragma once

#include <cstdint>
#include <cstring>

#include "mq/mq_table.h"

namespace jb2 {

struct MqEncoder {
    uint32_t c;         // code register
    uint32_t a;         // interval register, 0x8000 to 0xFFFF between decisions
    uint8_t* contexts;  // kContextCount state bytes
    int32_t ct;         // shifts left before the next byte output
    uint32_t b;         // the byte produced last (a carry would change it); 0 before the first
};

// T.88 INITENC with the byte before the coded data taken as 0; clears the first `contexts`
// state bytes (the ones the template uses).
inline void MqInitEncoder(MqEncoder& encoder, uint32_t contexts) {
    std::memset(encoder.contexts, 0, contexts);
    encoder.c = 0;
    encoder.a = 0x8000;
    encoder.ct = 12;
    encoder.b = 0;
}

// T.88 BYTEOUT. A carry never reaches a byte of 0xFF, since after a 0xFF only seven bits are
// emitted (bit stuffing).
template <typename Sink>
inline void MqByteOut(MqEncoder& e, Sink& sink) {
    if (e.b == 0xFF) {
        e.b = (e.c >> 20) & 0xFF;
        PutOutputByte(sink, static_cast<uint8_t>(e.b));
        e.c &= 0xFFFFF;
        e.ct = 7;
        return;
    }
    if (e.c >= 0x8000000) {
        e.b += 1;
        RewriteLastOutputByte(sink, static_cast<uint8_t>(e.b));
        if (e.b == 0xFF) {
            e.c &= 0x7FFFFFF;
            e.b = (e.c >> 20) & 0xFF;
            PutOutputByte(sink, static_cast<uint8_t>(e.b));
            e.c &= 0xFFFFF;
            e.ct = 7;
            return;
        }
    }
    e.b = (e.c >> 19) & 0xFF;
    PutOutputByte(sink, static_cast<uint8_t>(e.b));
    e.c &= 0x7FFFF;
    e.ct = 8;
}

// T.88 RENORME: shifts A and C left until A is back at 0x8000 or above (at least once), with a
// byte output each time CT reaches 0. The number of shifts follows from A's leading zeros, so
// they are made up to CT at a time: the same shifts and byte outputs as one at a time, with
// fewer mispredicted loop branches.
template <typename Sink>
inline void MqRenormalize(MqEncoder& e, Sink& sink) {
    // A is from 1 to 0x7FFF here: 1 to 15 shifts.
    int32_t shifts = __builtin_clz(e.a) - 16;
    while (shifts >= e.ct) {
        e.a <<= e.ct;
        e.c <<= e.ct;
        shifts -= e.ct;
        MqByteOut(e, sink);  // CT becomes 7 or 8
    }
    e.a <<= shifts;
    e.c <<= shifts;
    e.ct -= shifts;
}

// Codes bit 0 of `decision` in context `context` (a 16-bit number).
template <typename Sink>
inline void MqEncode(MqEncoder& e, uint32_t context, uint32_t decision, Sink& sink) {
    uint8_t& state = e.contexts[context & 0xFFFF];
    const uint32_t s = state;
    const uint32_t qe = kMqQe[s & 0x7F];
    e.a -= qe;
    if ((decision & 1) == (s >> 7)) {
        // CODEMPS
        if (e.a >= 0x8000) {
            e.c += qe;
            return;
        }
        if (e.a < qe) {
            e.a = qe;
        } else {
            e.c += qe;
        }
        state = MqMpsUpdate(static_cast<uint8_t>(s));
    } else {
        // CODELPS
        if (e.a < qe) {
            e.c += qe;
        } else {
            e.a = qe;
        }
        state = MqLpsUpdate(static_cast<uint8_t>(s));
    }
    MqRenormalize(e, sink);
}

// T.88 FLUSH without the marker: SETBITS, then two byte outputs. B then holds the last byte.
template <typename Sink>
inline void MqFlush(MqEncoder& e, Sink& sink) {
    const uint32_t t = e.c + e.a;
    e.c |= 0xFFFF;
    if (e.c >= t) e.c -= 0x8000;
    e.c <<= e.ct;
    MqByteOut(e, sink);
    e.c <<= e.ct;
    MqByteOut(e, sink);
}

}  // namespace jb2
