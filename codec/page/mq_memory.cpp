#include "page/mq_memory.h"

#include <cstring>

namespace jb2 {

bool StartMqMemory(const Allocator& allocator, size_t context_bytes, const uint8_t* data,
                   size_t size, MqMemory* out) {
    *out = MqMemory{};
    out->contexts = static_cast<uint8_t*>(Allocate(allocator, context_bytes ? context_bytes : 1));
    if (out->contexts == nullptr) return false;
    std::memset(out->contexts, 0, context_bytes);
    MqDecoder& d = out->decoder;
    d.contexts = out->contexts;
    d.init_pending = 1;
    d.a = 0x8000;
    d.next = data;
    d.end = data + size;
    d.status = kMqStatusReady;
    return true;
}

void FreeMqMemory(const Allocator& allocator, MqMemory* mq) {
    Release(allocator, mq->contexts);
    mq->contexts = nullptr;
}

}  // namespace jb2
