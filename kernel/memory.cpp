// HostAlloc and HostFree: the C allocator, with a count of the blocks held.
#include <cstdlib>

#include "kernel_internal.h"

using hostkernel::g_controls;

extern "C" void* HostAlloc(uint32_t size) {
    if (hostkernel::CountCall(g_controls.alloc_calls, g_controls.fail_alloc_at)) return nullptr;
    // A request for 0 bytes still gets a unique block that HostFree takes back.
    void* block = std::malloc(size != 0 ? size : 1);
    if (block != nullptr) g_controls.live_blocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

extern "C" void HostFree(void* block) {
    if (block == nullptr) return;
    g_controls.live_blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}
