// MQ decoding of coded data held in memory (T.88 E.3.4: past the end of the data the decoder
// reads 0xFF bytes), on the windowed decoder: the window covers the data, and each time it is
// used up one more 0xFF byte is fed and counted, so that a caller can tell a region whose coded
// data ended early from one that was decoded from its own bytes.
//
// The count. Data that end with the 0xFF 0xAC marker never count: from the marker on, T.88's
// BYTEIN itself feeds 1-bits without taking a byte, which is how an encoder may leave out the
// 0xFF bytes its final interval ends with. Data without the marker end with the bytes of the
// encoder's FLUSH (E.2.9), and the decoder, whose code register reads up to three bytes ahead of
// the bit it decides with, then takes at most three 0xFF bytes past them (measured on every
// region of the public test streams with the marker cut off: at most 3), one more when the
// encoder dropped a final 0xFF. A decoder that has taken more than kMqSlackBytes has decided
// with bits no encoder wrote: the data were cut short.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mq/mq_decoder.h"

namespace jb2 {

inline constexpr uint32_t kMqSlackBytes = 4;

// The byte the decoder reads past the end of the data.
inline constexpr uint8_t kMqPastEndByte[1] = {0xFF};

// Starts decoding data[0, size) (size may be 0): INITDEC pending, A = 0x8000, nothing fed past
// the end yet. The context states (d->contexts) are the caller's and are left as they are.
inline void MqStartInMemory(MqDecoder* d, const uint8_t* data, size_t size) {
    MqResetRegisters(d);
    d->next = data;
    d->end = data + size;
}

// After kMqNeedInput, one more 0xFF byte. After a 0xFF, T.88's BYTEIN reads a second 0xFF as a
// marker (C += 0xFF00, CT = 8, the byte kept); a byte after any other byte adds the same 0xFF00
// and sets CT = 8. So B is cleared and the byte taken the plain way: the registers are those of
// T.88, and each byte fed ends the window again, which is what counts them.
inline void MqFeedPastEnd(MqDecoder* d) {
    d->next = kMqPastEndByte;
    d->end = kMqPastEndByte + 1;
    d->b = 0;
    ++d->bytes_past_end;
}

// One decision of a decoder started with MqStartInMemory: 0 or 1, never kMqNeedInput.
inline int32_t MqDecodeInMemory(MqDecoder* d, uint32_t cx) {
    int32_t decision = MqDecode(d, cx);
    while (decision < 0) [[unlikely]] {
            MqFeedPastEnd(d);
            decision = MqDecode(d, cx);
        }
    return decision;
}

// True when the decoder has read further past the end of its data than a complete stream lets
// it (see above): what it decoded since is not in the data.
inline bool MqRanPastEnd(const MqDecoder& d) {
    return d.bytes_past_end > kMqSlackBytes;
}

}  // namespace jb2
