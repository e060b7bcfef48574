#include "page/region_mq.h"

#include <cstring>

#include "mq/mq_memory.h"

namespace jb2 {

bool StartRegionMq(const Allocator& allocator, size_t context_bytes, const uint8_t* data,
                   size_t size, RegionMq* out) {
    *out = RegionMq{};
    out->contexts = static_cast<uint8_t*>(Allocate(allocator, context_bytes ? context_bytes : 1));
    if (out->contexts == nullptr) return false;
    std::memset(out->contexts, 0, context_bytes);
    out->decoder.contexts = out->contexts;
    MqStartInMemory(&out->decoder, data, size);
    return true;
}

void FreeRegionMq(const Allocator& allocator, RegionMq* mq) {
    Release(allocator, mq->contexts);
    mq->contexts = nullptr;
}

}  // namespace jb2
