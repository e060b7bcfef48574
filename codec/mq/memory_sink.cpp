/*
 * Grows and fills the byte block that the encoders write to. Every append reserves its whole
 * length through GrowMemorySink first, so a run of bytes is stored entirely or not at all. A
 * failure sticks and turns later appends into no-ops until FreeMemorySink clears it.
 */
#include "mq/memory_sink.h"

#include <cstring>

namespace jb2 {

bool GrowMemorySink(MemorySink& sink, size_t extra) {
    if (sink.failed) return false;
    // Subtracting, rather than adding extra to size, cannot wrap while size <= capacity holds.
    if (extra <= sink.capacity - sink.size) return true;
    size_t capacity = sink.capacity < 256 ? 256 : sink.capacity;
    // With size 250, capacity 256 and extra 300, 512 leaves only 262 free, so the capacity becomes
    // 1024.
    while (capacity - sink.size < extra) {
        if (capacity > SIZE_MAX / 2) {
            sink.failed = 1;
            return false;
        }
        capacity *= 2;
    }
    auto* data = static_cast<uint8_t*>(Allocate(*sink.allocator, capacity));
    // On failure the old block and its size stay in place, still to be released by FreeMemorySink.
    if (data == nullptr) {
        sink.failed = 1;
        return false;
    }
    if (sink.size != 0) std::memcpy(data, sink.data, sink.size);
    Release(*sink.allocator, sink.data);
    sink.data = data;
    sink.capacity = capacity;
    return true;
}

void AppendBytes(MemorySink& sink, const uint8_t* bytes, size_t count) {
    if (count == 0 || !GrowMemorySink(sink, count)) return;
    std::memcpy(sink.data + sink.size, bytes, count);
    sink.size += count;
}

void AppendUint32(MemorySink& sink, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    AppendBytes(sink, bytes, 4);
}

void AppendUint16(MemorySink& sink, uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    AppendBytes(sink, bytes, 2);
}

void FreeMemorySink(MemorySink& sink) {
    // The allocator pointer is kept, so the sink can be filled again.
    Release(*sink.allocator, sink.data);
    sink.data = nullptr;
    sink.size = 0;
    sink.capacity = 0;
    sink.failed = 0;
}

}  // namespace jb2
