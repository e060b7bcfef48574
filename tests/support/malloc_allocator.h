// The codec's Allocator over the C library, for the codec's tests.
#pragma once

#include <cstdlib>

#include "common/allocator.h"

namespace test_support {

inline void* MallocAllocate(void*, size_t bytes) {
    return std::malloc(bytes);
}
inline void MallocRelease(void*, void* block) {
    std::free(block);
}
inline constexpr jb2::Allocator kMallocAllocator{MallocAllocate, MallocRelease, nullptr};

}  // namespace test_support
