// Where the codec's memory comes from: every operation that needs memory is given an Allocator
// by its caller (the filter passes the kernel's HostAlloc and HostFree, the host side the C
// library's), and the codec obtains nothing any other way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jb2 {

struct Allocator {
    // A block of at least `bytes` bytes, not cleared, or null.
    void* (*allocate)(void* context, size_t bytes);
    // Gives back a block from `allocate`; null is ignored.
    void (*release)(void* context, void* block);
    void* context;
    // A block of at least `bytes` bytes, all 0, or null. May itself be null: the block from
    // `allocate` is then cleared. The C library's calloc hands a large block's fresh pages over
    // as the system gives them, already 0 and not yet touched, where clearing them would fault
    // in every page of a page bitmap before a pixel is placed.
    void* (*allocate_zeroed)(void* context, size_t bytes);
    // `block` (from `allocate`) made at least `bytes` bytes long, its bytes kept (the rest not
    // cleared), or null with `block` left as it was. May itself be null: a block that grows is
    // then copied into a new one. The C library's realloc moves a large block's pages without
    // copying them, where a copy holds both blocks resident at once.
    void* (*reallocate)(void* context, void* block, size_t bytes);
};

inline void* Allocate(const Allocator& allocator, size_t bytes) {
    return allocator.allocate(allocator.context, bytes);
}

inline void* AllocateZeroed(const Allocator& allocator, size_t bytes) {
    if (allocator.allocate_zeroed != nullptr)
        return allocator.allocate_zeroed(allocator.context, bytes);
    void* block = Allocate(allocator, bytes);
    if (block != nullptr) std::memset(block, 0, bytes);
    return block;
}

inline void Release(const Allocator& allocator, void* block) {
    if (block != nullptr) allocator.release(allocator.context, block);
}

// count * size bytes, or null when the product overflows or the block cannot be had.
inline void* AllocateArray(const Allocator& allocator, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return Allocate(allocator, count * size);
}

}  // namespace jb2
