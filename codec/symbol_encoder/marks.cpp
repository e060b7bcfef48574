#include "symbol_encoder/marks.h"

#include <cstring>

#include "host/status.h"

namespace jb2 {
namespace {

struct Run {
    uint32_t x0, x1;  // black from x0 to x1 - 1
    uint32_t y;
    uint32_t parent;  // union-find link to a run of the same component, earlier in raster order
};

// The first pixel at or after x whose value is `colour`, or width.
inline uint32_t NextOfColour(const uint8_t* row, uint32_t x, uint32_t width, uint32_t colour) {
    const uint8_t flip = colour ? 0x00 : 0xFF;
    while (x < width) {
        uint8_t byte = static_cast<uint8_t>((row[x >> 3] ^ flip) & (0xFFu >> (x & 7)));
        if (byte != 0) {
            const uint32_t found = (x & ~7u) + static_cast<uint32_t>(__builtin_clz(byte) - 24);
            return found < width ? found : width;
        }
        x = (x & ~7u) + 8;
        // Whole bytes of the other colour at once.
        const uint8_t skip = colour ? 0x00 : 0xFF;
        while (x + 8 <= width && row[x >> 3] == skip) x += 8;
    }
    return width;
}

// Calls visit(x0, x1) for each run of black pixels of a row.
template <typename Visit>
inline void ForEachRun(const uint8_t* row, uint32_t width, Visit visit) {
    uint32_t x = 0;
    while (true) {
        x = NextOfColour(row, x, width, 1);
        if (x >= width) return;
        const uint32_t end = NextOfColour(row, x, width, 0);
        visit(x, end);
        x = end;
    }
}

inline uint32_t FindRoot(Run* runs, uint32_t i) {
    while (runs[i].parent != i) {
        runs[i].parent = runs[runs[i].parent].parent;
        i = runs[i].parent;
    }
    return i;
}

inline void Join(Run* runs, uint32_t a, uint32_t b) {
    a = FindRoot(runs, a);
    b = FindRoot(runs, b);
    if (a == b) return;
    // The earlier run stays the root: components keep the raster order of their first pixel.
    if (a < b) {
        runs[b].parent = a;
    } else {
        runs[a].parent = b;
    }
}

}  // namespace

int32_t FindMarks(const Allocator& allocator, const Bitmap& page, uint32_t max_side, MarkSet* out) {
    *out = MarkSet{nullptr, 0, nullptr};
    uint64_t run_count = 0;
    for (uint32_t y = 0; y < page.height; ++y) {
        ForEachRun(BitmapRow(page, y), page.width, [&](uint32_t, uint32_t) { ++run_count; });
    }
    if (run_count == 0) return FLT_SUCCESS;
    if (run_count >= UINT32_MAX) return FLT_ERR_NO_MEMORY;
    auto* runs = static_cast<Run*>(AllocateArray(allocator, run_count, sizeof(Run)));
    auto* component = static_cast<uint32_t*>(AllocateArray(allocator, run_count, 4));
    if (runs == nullptr || component == nullptr) {
        Release(allocator, runs);
        Release(allocator, component);
        return FLT_ERR_NO_MEMORY;
    }
    uint32_t n = 0;
    uint32_t above_first = 0, above_end = 0;  // the runs of the row above
    for (uint32_t y = 0; y < page.height; ++y) {
        const uint32_t row_first = n;
        uint32_t a = above_first;
        ForEachRun(BitmapRow(page, y), page.width, [&](uint32_t x0, uint32_t x1) {
            runs[n] = Run{x0, x1, y, n};
            // Runs above that touch this one, diagonals included: above.x1 >= x0 and
            // above.x0 <= x1.
            while (a < above_end && runs[a].x1 < x0) ++a;
            for (uint32_t b = a; b < above_end && runs[b].x0 <= x1; ++b) Join(runs, b, n);
            // The last run above that reached past this one may touch the next run too.
            ++n;
        });
        above_first = row_first;
        above_end = n;
    }
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t root = FindRoot(runs, i);
        component[i] = root == i ? count++ : component[root];
    }
    auto* marks = static_cast<Mark*>(AllocateArray(allocator, count, sizeof(Mark)));
    if (marks == nullptr) {
        Release(allocator, runs);
        Release(allocator, component);
        return FLT_ERR_NO_MEMORY;
    }
    for (uint32_t c = 0; c < count; ++c) marks[c] = Mark{UINT32_MAX, UINT32_MAX, 0, 0, 0, {}};
    // Bounding boxes: width and height hold the far edges (exclusive) until the end.
    for (uint32_t i = 0; i < n; ++i) {
        Mark& m = marks[component[i]];
        const Run& r = runs[i];
        if (r.x0 < m.x) m.x = r.x0;
        if (r.y < m.y) m.y = r.y;
        if (r.x1 > m.width) m.width = r.x1;
        if (r.y + 1 > m.height) m.height = r.y + 1;
        m.pixels += r.x1 - r.x0;
    }
    size_t block = 0;
    for (uint32_t c = 0; c < count; ++c) {
        Mark& m = marks[c];
        m.width -= m.x;
        m.height -= m.y;
        if (m.width <= max_side && m.height <= max_side) {
            block += size_t{(m.width + 7) / 8} * m.height;
        }
    }
    uint8_t* pixels = block != 0 ? static_cast<uint8_t*>(Allocate(allocator, block)) : nullptr;
    if (block != 0 && pixels == nullptr) {
        Release(allocator, runs);
        Release(allocator, component);
        Release(allocator, marks);
        return FLT_ERR_NO_MEMORY;
    }
    if (block != 0) std::memset(pixels, 0, block);
    size_t offset = 0;
    for (uint32_t c = 0; c < count; ++c) {
        Mark& m = marks[c];
        if (m.width > max_side || m.height > max_side) continue;
        m.bitmap = Bitmap{m.width, m.height, (m.width + 7) / 8, pixels + offset};
        offset += size_t{m.bitmap.stride} * m.height;
    }
    for (uint32_t i = 0; i < n; ++i) {
        Mark& m = marks[component[i]];
        if (m.bitmap.data == nullptr) continue;
        const Run& r = runs[i];
        uint8_t* row = BitmapRow(m.bitmap, r.y - m.y);
        for (uint32_t x = r.x0 - m.x; x < r.x1 - m.x; ++x) {
            row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (0x80u >> (x & 7)));
        }
    }
    Release(allocator, runs);
    Release(allocator, component);
    *out = MarkSet{marks, count, pixels};
    return FLT_SUCCESS;
}

void FreeMarks(const Allocator& allocator, MarkSet* marks) {
    Release(allocator, marks->marks);
    Release(allocator, marks->pixel_block);
    *marks = MarkSet{nullptr, 0, nullptr};
}

}  // namespace jb2
