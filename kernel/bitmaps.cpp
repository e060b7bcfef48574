// The stand-in's own bitmaps: a HostBitmap record with its palette storage and pixels in one
// block. Operations on a record check that it is one of these before they touch anything
// beyond the record, and take the geometry from the kernel's own copy, not from fields that
// the host may have changed.
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "kernel_internal.h"

namespace {

constexpr uint64_t kMagic = 0x4a42324b424d5031ull;  // mixed with the record's address
constexpr int32_t kMaxPaletteEntries = 256;
constexpr size_t kPaletteBytes = kMaxPaletteEntries * 4;
// Pixel storage is bounded so that every offset into it fits a signed 32-bit value and the
// block size cannot overflow on a 32-bit build.
constexpr uint64_t kMaxPixelBytes = INT32_MAX - 4096;

// Kept in front of the record; the record's first host-owned gap holds the mark that leads
// here, so a foreign record is never read outside its own bounds.
struct alignas(16) BitmapHeader {
    uint64_t magic;
    int32_t width;
    int32_t height;
    int32_t bytes_per_line;
    int32_t palette_count;
};

struct alignas(16) KernelBitmap {
    BitmapHeader header;
    HostBitmap record;
    alignas(16) uint8_t palette[kPaletteBytes];
    // pixels follow
};

uint64_t MarkFor(const void* record) {
    return kMagic ^ reinterpret_cast<uintptr_t>(record);
}

KernelBitmap* FromRecord(const HostBitmap* bitmap) {
    if (bitmap == nullptr) return nullptr;
    uint64_t mark;
    static_assert(sizeof(bitmap->host_04) == sizeof(mark));
    std::memcpy(&mark, bitmap->host_04, sizeof(mark));
    if (mark != MarkFor(bitmap)) return nullptr;
    auto* owner = reinterpret_cast<KernelBitmap*>(const_cast<uint8_t*>(
        reinterpret_cast<const uint8_t*>(bitmap) - offsetof(KernelBitmap, record)));
    if (owner->header.magic != MarkFor(owner)) return nullptr;
    return owner;
}

uint8_t* Pixels(KernelBitmap* owner) {
    return reinterpret_cast<uint8_t*>(owner + 1);
}

}  // namespace

extern "C" {

HostBitmap* HostCreateBitmap(int32_t width, int32_t height, uint32_t x_resolution,
                             uint32_t y_resolution, uint32_t layout) {
    if (width < 0 || height < 0 || layout > 1) return nullptr;
    // Rows of 1-bit pixels rounded up to whole 32-bit words; every product checked.
    uint64_t bytes_per_line = (static_cast<uint64_t>(width) + 31) / 32 * 4;
    if (bytes_per_line > INT32_MAX) return nullptr;
    uint64_t pixel_bytes = bytes_per_line * static_cast<uint64_t>(height);
    if (pixel_bytes > kMaxPixelBytes) return nullptr;
    void* block = std::calloc(1, sizeof(KernelBitmap) + static_cast<size_t>(pixel_bytes));
    if (block == nullptr) return nullptr;
    auto* owner = new (block) KernelBitmap{};
    owner->header.magic = MarkFor(owner);
    owner->header.width = width;
    owner->header.height = height;
    owner->header.bytes_per_line = static_cast<int32_t>(bytes_per_line);
    HostBitmap& record = owner->record;
    record.size = sizeof(HostBitmap);
    uint64_t mark = MarkFor(&record);
    std::memcpy(record.host_04, &mark, sizeof(mark));
    record.width = width;
    record.height = height;
    record.bytes_per_line = static_cast<int32_t>(bytes_per_line);
    record.palette = nullptr;
    record.layout = layout;
    record.x_resolution = x_resolution;
    record.y_resolution = y_resolution;
    return &record;
}

void HostDestroyBitmap(HostBitmap* bitmap) {
    KernelBitmap* owner = FromRecord(bitmap);
    if (owner == nullptr) return;
    // Clear the marks so that a stale pointer is not taken for a live bitmap by chance.
    owner->header.magic = 0;
    std::memset(owner->record.host_04, 0, sizeof(owner->record.host_04));
    std::free(owner);
}

int32_t HostIsKernelBitmap(const HostBitmap* bitmap) {
    return FromRecord(bitmap) != nullptr;
}

uint8_t* HostBitmapRow(HostBitmap* bitmap, int32_t row) {
    KernelBitmap* owner = FromRecord(bitmap);
    if (owner == nullptr || row < 0 || row >= owner->header.height) return nullptr;
    // Layout 1 keeps row 0 first; any other keeps the rows bottom-up.
    int32_t stored =
        owner->record.layout == HOST_LAYOUT_TOP_DOWN ? row : owner->header.height - 1 - row;
    return Pixels(owner) +
           static_cast<size_t>(stored) * static_cast<size_t>(owner->header.bytes_per_line);
}

int32_t HostBitmapPaletteCount(const HostBitmap* bitmap) {
    KernelBitmap* owner = FromRecord(bitmap);
    return owner != nullptr ? owner->header.palette_count : 0;
}

int32_t HostSetPalette(HostBitmap* bitmap, const uint8_t* entries, int32_t count) {
    KernelBitmap* owner = FromRecord(bitmap);
    if (owner == nullptr || count < 0 || count > kMaxPaletteEntries) return 0;
    if (count > 0 && entries == nullptr) return 0;
    if (count > 0) std::memcpy(owner->palette, entries, static_cast<size_t>(count) * 4);
    owner->header.palette_count = count;
    owner->record.palette = count > 0 ? owner->palette : nullptr;
    return 1;
}

int32_t HostNormalizeBitmap(void* reserved, HostBitmap* bitmap, uint32_t size, int32_t layout) {
    (void)reserved;
    KernelBitmap* owner = FromRecord(bitmap);
    if (owner == nullptr || size != sizeof(HostBitmap) || (layout != 0 && layout != 1)) return 0;
    uint32_t current = owner->record.layout;
    if (current != 0 && current != 1) return 0;
    if (current != static_cast<uint32_t>(layout)) {
        // Both layouts differ only in row order: reverse the rows in place.
        const size_t line = static_cast<size_t>(owner->header.bytes_per_line);
        uint8_t* pixels = Pixels(owner);
        for (int32_t top = 0, bottom = owner->header.height - 1; top < bottom; ++top, --bottom) {
            uint8_t* a = pixels + static_cast<size_t>(top) * line;
            uint8_t* b = pixels + static_cast<size_t>(bottom) * line;
            for (size_t i = 0; i < line; ++i) std::swap(a[i], b[i]);
        }
        owner->record.layout = static_cast<uint32_t>(layout);
    }
    return 1;
}

}  // extern "C"
