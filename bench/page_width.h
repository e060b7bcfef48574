// The page width of a .jb2 file that starts with the file header, for the benchmarks that size
// their load bitmap from it: the page information segment's width field follows the 13-byte
// file header and the 11-byte segment header. 0 when the file cannot be read that far.
#pragma once

#include <cstdint>
#include <cstdio>

inline uint32_t PageWidth(const char* path) {
    uint8_t head[28] = {};
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return 0;
    const size_t got = std::fread(head, 1, sizeof(head), file);
    std::fclose(file);
    if (got != sizeof(head)) return 0;
    return uint32_t{head[24]} << 24 | uint32_t{head[25]} << 16 | uint32_t{head[26]} << 8 | head[27];
}
