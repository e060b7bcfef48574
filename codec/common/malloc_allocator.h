// An Allocator over the C library's malloc and free, for callers on the host side, the tests and
// the benchmarks (the filter gives the codec the kernel's HostAlloc instead).
#pragma once

#include <cstdlib>

#include "common/allocator.h"

namespace jb2 {

// A block of 0 bytes is asked for as 1, since malloc(0) may give null, which means failure here.
inline void* MallocAllocate(void*, size_t bytes) {
    return std::malloc(bytes != 0 ? bytes : 1);
}

inline void* MallocAllocateZeroed(void*, size_t bytes) {
    return std::calloc(bytes != 0 ? bytes : 1, 1);
}

inline void MallocRelease(void*, void* block) {
    std::free(block);
}

inline void* MallocReallocate(void*, void* block, size_t bytes) {
    return std::realloc(block, bytes != 0 ? bytes : 1);
}

inline constexpr Allocator kMallocAllocator{MallocAllocate, MallocRelease, nullptr,
                                            MallocAllocateZeroed, MallocReallocate};

}  // namespace jb2
