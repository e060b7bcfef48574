// The MQ decoder of one region segment: the decoder over the segment's coded data (held whole
// in memory, read past its end as 0xFF bytes) with its own block of cleared context states.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"
#include "mq/mq_decoder.h"

namespace jb2 {

struct RegionMq {
    MqDecoder decoder;
    uint8_t* contexts;  // context_bytes states, cleared
};

// False when memory runs out.
bool StartRegionMq(const Allocator& allocator, size_t context_bytes, const uint8_t* data,
                   size_t size, RegionMq* out);
void FreeRegionMq(const Allocator& allocator, RegionMq* mq);

}  // namespace jb2
