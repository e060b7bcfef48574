// The fuzzing kernel (see fuzz_kernel.h). One thread only: libFuzzer runs one input at a time.
#include "fuzz_kernel.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kHandleCount = 8;
constexpr int32_t kFirstHandle = 3;  // like a C runtime, after the standard streams

struct Handle {
    bool open = false;
    bool output = false;  // the sink, else the input
    int64_t position = 0;
};

const uint8_t* g_input = nullptr;
size_t g_input_size = 0;

uint8_t* g_output = nullptr;
size_t g_output_size = 0;
size_t g_output_capacity = 0;

Handle g_handles[kHandleCount];
uint32_t g_alloc_limit = 0;
int64_t g_live_blocks = 0;
int32_t g_open_handles = 0;
int32_t g_palette_calls = 0;

Handle* Lookup(int32_t handle) {
    const int32_t index = handle - kFirstHandle;
    if (index < 0 || index >= kHandleCount || !g_handles[index].open) return nullptr;
    return &g_handles[index];
}

// Grows the sink so that it holds `size` bytes; new bytes are zero.
bool ReserveOutput(size_t size) {
    if (size <= g_output_capacity) return true;
    size_t capacity = g_output_capacity == 0 ? 4096 : g_output_capacity;
    while (capacity < size) capacity *= 2;
    auto* grown = static_cast<uint8_t*>(std::realloc(g_output, capacity));
    if (grown == nullptr) return false;
    std::memset(grown + g_output_capacity, 0, capacity - g_output_capacity);
    g_output = grown;
    g_output_capacity = capacity;
    return true;
}

}  // namespace

namespace fuzz_kernel {

void SetInput(const uint8_t* data, size_t size) {
    g_input = data;
    g_input_size = size;
}

const uint8_t* OutputData() {
    return g_output;
}
size_t OutputSize() {
    return g_output_size;
}
void SetAllocLimit(uint32_t bytes) {
    g_alloc_limit = bytes;
}
int64_t LiveBlocks() {
    return g_live_blocks;
}
int32_t OpenHandles() {
    return g_open_handles;
}
int32_t PaletteCalls() {
    return g_palette_calls;
}
void ResetCounts() {
    g_palette_calls = 0;
}

}  // namespace fuzz_kernel

extern "C" {

int32_t HostFileOpen(const char* name, int32_t flags, int32_t /*permission*/) {
    if (name == nullptr) return -1;
    for (int32_t i = 0; i < kHandleCount; ++i) {
        Handle& h = g_handles[i];
        if (h.open) continue;
        h.open = true;
        h.output = (flags & (HOST_O_RDWR | 0x0001 | HOST_O_CREAT)) != 0;
        h.position = 0;
        if (h.output && (flags & HOST_O_TRUNC) != 0) g_output_size = 0;
        ++g_open_handles;
        return kFirstHandle + i;
    }
    return -1;
}

int32_t HostFileRead(int32_t handle, void* buffer, uint32_t count) {
    Handle* h = Lookup(handle);
    if (h == nullptr || (buffer == nullptr && count != 0)) return -1;
    const uint8_t* data = h->output ? g_output : g_input;
    const size_t size = h->output ? g_output_size : g_input_size;
    if (h->position >= static_cast<int64_t>(size)) return 0;
    size_t n = size - static_cast<size_t>(h->position);
    if (n > count) n = count;
    if (n > INT32_MAX) n = INT32_MAX;
    std::memcpy(buffer, data + h->position, n);
    h->position += static_cast<int64_t>(n);
    return static_cast<int32_t>(n);
}

int32_t HostFileWrite(int32_t handle, const void* buffer, uint32_t count) {
    Handle* h = Lookup(handle);
    if (h == nullptr || !h->output || (buffer == nullptr && count != 0)) return -1;
    if (count > INT32_MAX) return -1;
    const size_t end = static_cast<size_t>(h->position) + count;
    if (!ReserveOutput(end)) return -1;
    if (count != 0) std::memcpy(g_output + h->position, buffer, count);
    h->position = static_cast<int64_t>(end);
    if (end > g_output_size) g_output_size = end;
    return static_cast<int32_t>(count);
}

int32_t HostFileSeek(int32_t handle, int32_t offset, int32_t origin) {
    Handle* h = Lookup(handle);
    if (h == nullptr) return -1;
    int64_t base = 0;
    if (origin == HOST_SEEK_CUR) {
        base = h->position;
    } else if (origin == 2) {  // from the end
        base = static_cast<int64_t>(h->output ? g_output_size : g_input_size);
    } else if (origin != HOST_SEEK_SET) {
        return -1;
    }
    const int64_t position = base + offset;
    if (position < 0 || position > INT32_MAX) return -1;
    h->position = position;
    return static_cast<int32_t>(position);
}

int32_t HostFileClose(int32_t handle) {
    Handle* h = Lookup(handle);
    if (h == nullptr) return -1;
    h->open = false;
    --g_open_handles;
    return 0;
}

void* HostAlloc(uint32_t size) {
    if (g_alloc_limit != 0 && size > g_alloc_limit) return nullptr;
    void* block = std::malloc(size != 0 ? size : 1);
    if (block != nullptr) ++g_live_blocks;
    return block;
}

void HostFree(void* block) {
    if (block == nullptr) return;
    --g_live_blocks;
    std::free(block);
}

int32_t HostSetPalette(HostBitmap* bitmap, const uint8_t* entries, int32_t count) {
    ++g_palette_calls;
    if (bitmap == nullptr || entries == nullptr || count < 0) return 0;
    // Read every entry, so that a palette shorter than its count shows up under the sanitizer.
    volatile uint8_t sum = 0;
    for (int32_t i = 0; i < 4 * count; ++i) sum = static_cast<uint8_t>(sum + entries[i]);
    return 1;
}

int32_t HostNormalizeBitmap(void* /*reserved*/, HostBitmap* bitmap, uint32_t /*size*/,
                            int32_t layout) {
    if (bitmap == nullptr) return 0;
    bitmap->layout = static_cast<uint32_t>(layout);
    return 1;
}

}  // extern "C"
