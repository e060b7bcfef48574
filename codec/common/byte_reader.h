// Bounded big-endian reading of segment headers and data held in memory. Every read checks
// the bytes left first and fails, changing nothing, when they are too few.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jb2 {

struct ByteReader {
    const uint8_t* next;  // the first byte not yet read
    const uint8_t* end;   // just past the last byte
};

inline ByteReader MakeByteReader(const uint8_t* data, size_t size) {
    return ByteReader{data, data + size};
}

inline size_t BytesLeft(const ByteReader& reader) {
    return static_cast<size_t>(reader.end - reader.next);
}

inline bool ReadU8(ByteReader* reader, uint8_t* value) {
    if (BytesLeft(*reader) < 1) return false;
    *value = *reader->next++;
    return true;
}

inline bool ReadI8(ByteReader* reader, int8_t* value) {
    uint8_t byte;
    if (!ReadU8(reader, &byte)) return false;
    *value = static_cast<int8_t>(byte);
    return true;
}

inline bool ReadU16(ByteReader* reader, uint16_t* value) {
    if (BytesLeft(*reader) < 2) return false;
    *value = static_cast<uint16_t>(reader->next[0] << 8 | reader->next[1]);
    reader->next += 2;
    return true;
}

inline bool ReadU32(ByteReader* reader, uint32_t* value) {
    if (BytesLeft(*reader) < 4) return false;
    const uint8_t* p = reader->next;
    *value = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
    reader->next += 4;
    return true;
}

inline bool ReadI32(ByteReader* reader, int32_t* value) {
    uint32_t word;
    if (!ReadU32(reader, &word)) return false;
    *value = static_cast<int32_t>(word);
    return true;
}

inline bool SkipBytes(ByteReader* reader, size_t count) {
    if (BytesLeft(*reader) < count) return false;
    reader->next += count;
    return true;
}

}  // namespace jb2
