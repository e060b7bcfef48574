// An MQ decoder over coded data held whole in memory, with its own block of context states,
// as region segments decode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"
#include "mq/mq_decoder.h"

namespace jb2 {

struct MqMemory {
    MqDecoder decoder;
    uint8_t* contexts;  // context_bytes states, cleared
};

// The decoder in its initial state (T.88 E.3.5 INITDEC still to come) over data[0, size), with
// `context_bytes` cleared context states. False when memory runs out.
bool StartMqMemory(const Allocator& allocator, size_t context_bytes, const uint8_t* data,
                   size_t size, MqMemory* out);
void FreeMqMemory(const Allocator& allocator, MqMemory* mq);

}  // namespace jb2
