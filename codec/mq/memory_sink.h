// A byte sink in memory for the MQ encoder and the segments around its code: a block from the
// caller's Allocator that doubles when full. A block that cannot be had marks the sink failed;
// the bytes after that are dropped and the owner sees `failed` before it uses the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"

namespace jb2 {

struct MemorySink {
    const Allocator* allocator;
    uint8_t* data;  // size bytes in use of capacity; null before the first byte
    size_t size;
    size_t capacity;
    uint32_t failed;  // 1 once a block could not be had
};

inline MemorySink MakeMemorySink(const Allocator& allocator) {
    return MemorySink{&allocator, nullptr, 0, 0, 0};
}

// Makes room for `extra` more bytes; false (and the sink failed) when it cannot.
bool GrowMemorySink(MemorySink& sink, size_t extra);

inline void PutOutputByte(MemorySink& sink, uint8_t byte) {
    if (sink.size == sink.capacity && !GrowMemorySink(sink, 1)) return;
    sink.data[sink.size++] = byte;
}

// A carry changed the byte put last.
inline void RewriteLastOutputByte(MemorySink& sink, uint8_t byte) {
    if (sink.size > 0 && !sink.failed) sink.data[sink.size - 1] = byte;
}

void AppendBytes(MemorySink& sink, const uint8_t* bytes, size_t count);
void AppendUint32(MemorySink& sink, uint32_t value);  // big-endian
void AppendUint16(MemorySink& sink, uint16_t value);  // big-endian

// Releases the block and leaves the sink empty (and not failed).
void FreeMemorySink(MemorySink& sink);

}  // namespace jb2
