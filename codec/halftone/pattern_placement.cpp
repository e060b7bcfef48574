#include "halftone/pattern_placement.h"

#include "host/status.h"

namespace jb2 {

namespace {

// Patterns up to this width are drawn from one 64-bit word per row, whatever their bit offset.
constexpr uint32_t kWordPatternWidth = 57;

template <CombinationOperator kOp>
inline uint8_t Combine(uint32_t old_bits, uint32_t new_bits, uint32_t mask) {
    return static_cast<uint8_t>((old_bits & ~mask) | (CombineBits<kOp>(old_bits, new_bits) & mask));
}

// The rows of a pattern, leftmost pixel in bit 63.
inline uint64_t PatternWord(const uint8_t* row, uint32_t stride) {
    uint64_t word = 0;
    for (uint32_t i = 0; i < stride; ++i) word |= uint64_t{row[i]} << (56 - 8 * i);
    return word;
}

// Draws a pattern no wider than kWordPatternWidth with its top left pixel at (x, y), a byte of
// the region at a time, clipped to the region (and to its width inside the last byte).
template <CombinationOperator kOp>
void DrawNarrowPattern(const Bitmap& pattern, int64_t x, int64_t y, Bitmap* region) {
    const uint32_t shift = static_cast<uint32_t>(x & 7);
    const int64_t first = x >> 3;  // floor
    const uint32_t bytes = (shift + pattern.width + 7) / 8;
    const uint64_t mask = (~uint64_t{0} << (64 - pattern.width)) >> shift;
    const int64_t stride = region->stride;
    const uint32_t tail = region->width & 7;
    const uint32_t tail_mask = tail == 0 ? 0xFF : (0xFF00u >> tail) & 0xFF;
    const int64_t top = y < 0 ? 0 : y;
    const int64_t bottom = y + int64_t{pattern.height} < int64_t{region->height}
                               ? y + int64_t{pattern.height}
                               : int64_t{region->height};
    for (int64_t row = top; row < bottom; ++row) {
        const uint64_t word =
            PatternWord(BitmapRow(pattern, static_cast<uint32_t>(row - y)), pattern.stride) >>
            shift;
        uint8_t* target = BitmapRow(*region, static_cast<uint32_t>(row));
        for (uint32_t t = 0; t < bytes; ++t) {
            const int64_t index = first + t;
            if (index < 0 || index >= stride) continue;
            uint32_t byte_mask = static_cast<uint32_t>(mask >> (56 - 8 * t)) & 0xFF;
            if (index == stride - 1) byte_mask &= tail_mask;
            const uint32_t bits = static_cast<uint32_t>(word >> (56 - 8 * t)) & 0xFF;
            target[index] = Combine<kOp>(target[index], bits, byte_mask);
        }
    }
}

// Writes `count` bits (the last in bit 0 of `bits`, `mask` saying which to change) into row
// byte `index`, clipped to the row and its width.
template <CombinationOperator kOp>
inline void PutByte(uint8_t* row, int64_t index, int64_t stride, uint32_t tail_mask, uint32_t bits,
                    uint32_t mask) {
    if (index < 0 || index >= stride) return;
    if (index == stride - 1) mask &= tail_mask;
    row[index] = Combine<kOp>(row[index], bits, mask);
}

// Patterns up to this width are laid side by side in a row register.
constexpr uint32_t kTiledPatternWidth = 24;

// Where the grid is upright and each cell starts where the one before it ends (HRY = 0, HRX
// one pattern width), a grid row covers a run of the region's rows with its patterns side by
// side, each pixel touched by one cell of the row alone: each region row of the run is put
// together in `run` (bits, first in bit 7, 32 at a time) from the patterns' rows (`rows`:
// pattern v's row r at v * height + r, right-aligned), then combined with the region's row
// a byte at a time.
template <CombinationOperator kOp>
void PlaceTiledRow(const uint32_t* values, uint32_t columns, const uint32_t* rows,
                   uint32_t pattern_width, uint32_t pattern_height, int64_t x, int64_t y,
                   uint8_t* run, Bitmap* region) {
    const int64_t stride = region->stride;
    const uint32_t tail = region->width & 7;
    const uint32_t tail_mask = tail == 0 ? 0xFF : (0xFF00u >> tail) & 0xFF;
    const int64_t run_bits = int64_t{columns} * pattern_width;
    const size_t run_bytes = static_cast<size_t>((run_bits + 7) / 8);
    const uint32_t shift = static_cast<uint32_t>(x & 7);
    const int64_t first = x >> 3;  // floor
    const int64_t last = (x + run_bits - 1) >> 3;
    const int64_t low = first < 0 ? 0 : first;
    const int64_t high = last < stride - 1 ? last : stride - 1;
    const uint32_t first_mask = 0xFFu >> shift;
    const uint32_t last_mask = (0xFF00u >> (((x + run_bits - 1) & 7) + 1)) & 0xFF;
    for (uint32_t r = 0; r < pattern_height; ++r) {
        const int64_t line = y + r;
        if (line < 0 || line >= int64_t{region->height} || low > high) continue;
        // The run's bits. The register keeps the newest held + 32 <= 55 bits.
        uint64_t bits = 0;
        uint32_t held = 0;
        uint8_t* out = run;
        for (uint32_t n = 0; n < columns; ++n) {
            bits = bits << pattern_width | rows[size_t(values[n]) * pattern_height + r];
            held += pattern_width;
            if (held >= 32) {
                held -= 32;
                const uint32_t word = static_cast<uint32_t>(bits >> held);
                out[0] = static_cast<uint8_t>(word >> 24);
                out[1] = static_cast<uint8_t>(word >> 16);
                out[2] = static_cast<uint8_t>(word >> 8);
                out[3] = static_cast<uint8_t>(word);
                out += 4;
            }
        }
        for (; held >= 8; out++) {
            held -= 8;
            *out = static_cast<uint8_t>(bits >> held);
        }
        if (held > 0) *out++ = static_cast<uint8_t>(bits << (8 - held));
        *out = 0;  // the byte after the run, read when it lies across a byte boundary

        uint8_t* target = BitmapRow(*region, static_cast<uint32_t>(line));
        for (int64_t index = low; index <= high; ++index) {
            const size_t k = static_cast<size_t>(index - first);
            const uint32_t previous = k > 0 ? run[k - 1] : 0;
            const uint32_t current = k <= run_bytes ? run[k] : 0;
            const uint32_t source = ((previous << 8 | current) >> shift) & 0xFF;
            uint32_t mask = 0xFF;
            if (index == first) mask &= first_mask;
            if (index == last) mask &= last_mask;
            if (index == stride - 1) mask &= tail_mask;
            target[index] = Combine<kOp>(target[index], source, mask);
        }
    }
}

// The tiled grid of the most common shape: patterns of 1, 2, 4 or 8 pixels square or not, at
// most 8 rows, the first cell on a byte boundary. Each byte of the run then holds whole cells
// (8 / width of them), and the pattern rows are lanes of one word (`lanes`: row r of pattern v
// in byte r of lanes[v], right-aligned): shifting the word by the width and adding a cell builds
// one byte of every row at once, as no lane spills into the next before it is full.
template <CombinationOperator kOp>
void PlaceTiledBytes(const uint32_t* values, uint32_t columns, const uint64_t* lanes,
                     uint32_t pattern_width, uint32_t pattern_height, int64_t x, int64_t y,
                     Bitmap* region) {
    const int64_t stride = region->stride;
    const uint32_t tail = region->width & 7;
    const uint32_t tail_mask = tail == 0 ? 0xFF : (0xFF00u >> tail) & 0xFF;
    const uint32_t per_byte = 8 / pattern_width;
    const int64_t first = x >> 3;  // x is a multiple of 8
    const int64_t run_bytes = (int64_t{columns} * pattern_width + 7) / 8;
    uint8_t* lines[8];
    for (uint32_t r = 0; r < pattern_height; ++r) {
        const int64_t line = y + r;
        lines[r] = line >= 0 && line < int64_t{region->height}
                       ? BitmapRow(*region, static_cast<uint32_t>(line))
                       : nullptr;
    }
    const int64_t k_begin = first < 0 ? -first : 0;
    const int64_t k_end = first + run_bytes > stride ? stride - first : run_bytes;
    for (int64_t k = k_begin; k < k_end; ++k) {
        const int64_t n0 = k * per_byte;
        const uint32_t cells =
            columns - n0 < per_byte ? static_cast<uint32_t>(columns - n0) : per_byte;
        uint64_t bytes = 0;
        for (uint32_t c = 0; c < cells; ++c) bytes = bytes << pattern_width | lanes[values[n0 + c]];
        const uint32_t spare = 8 - cells * pattern_width;  // bits after the grid's last cell
        bytes <<= spare;
        const int64_t index = first + k;
        uint32_t mask = (0xFFu << spare) & 0xFF;
        if (index == stride - 1) mask &= tail_mask;
        for (uint32_t r = 0; r < pattern_height; ++r) {
            if (lines[r] == nullptr) continue;
            const uint32_t bits = static_cast<uint32_t>(bytes >> (8 * r)) & 0xFF;
            lines[r][index] = Combine<kOp>(lines[r][index], bits, mask);
        }
    }
}

// The grey-scale values of grid row m: bit n of row m of each plane. FLT_ERR_FORMAT for one
// past the dictionary's last pattern.
// Byte b of a plane spread over eight byte lanes: its first (leftmost) cell's bit in lane 0.
constexpr uint64_t SpreadBits(uint32_t byte) {
    uint64_t lanes = 0;
    for (uint32_t i = 0; i < 8; ++i) lanes |= uint64_t{(byte >> (7 - i)) & 1} << (8 * i);
    return lanes;
}
constexpr auto kSpreadBits = [] {
    struct Table {
        uint64_t lanes[256];
    } table{};
    for (uint32_t byte = 0; byte < 256; ++byte) table.lanes[byte] = SpreadBits(byte);
    return table;
}();

int32_t RowValues(const Bitmap* planes, uint32_t plane_count, uint32_t m, uint32_t columns,
                  uint32_t pattern_count, uint32_t* values) {
    if (plane_count <= 8) {
        // Eight cells at a time, one byte lane each.
        for (uint32_t n = 0; n < columns; n += 8) {
            uint64_t lanes = 0;
            for (uint32_t j = 0; j < plane_count; ++j)
                lanes |= kSpreadBits.lanes[BitmapRow(planes[j], m)[n >> 3]] << j;
            const uint32_t end = columns - n < 8 ? columns - n : 8;
            for (uint32_t i = 0; i < end; ++i)
                values[n + i] = static_cast<uint32_t>(lanes >> (8 * i)) & 0xFF;
        }
    } else {
        for (uint32_t n = 0; n < columns; ++n) values[n] = 0;
        for (uint32_t j = 0; j < plane_count; ++j) {
            const uint8_t* row = BitmapRow(planes[j], m);
            for (uint32_t n = 0; n < columns; ++n)
                values[n] |= ((row[n >> 3] >> (7 - (n & 7))) & 1u) << j;
        }
    }
    for (uint32_t n = 0; n < columns; ++n)
        if (values[n] >= pattern_count) return FLT_ERR_FORMAT;
    return FLT_SUCCESS;
}

template <CombinationOperator kOp>
int32_t PlaceAll(const HalftoneGrid& grid, const Bitmap* planes, uint32_t plane_count,
                 const PatternDictionary& patterns, const uint32_t* tiled_rows,
                 const uint64_t* lanes, uint32_t* values, uint8_t* run, Bitmap* region) {
    const bool narrow = patterns.width <= kWordPatternWidth;
    for (uint32_t m = 0; m < grid.rows; ++m) {
        const int32_t status =
            RowValues(planes, plane_count, m, grid.columns, patterns.count, values);
        if (status != FLT_SUCCESS) return status;
        if (lanes != nullptr) {
            PlaceTiledBytes<kOp>(values, grid.columns, lanes, patterns.width, patterns.height,
                                 CellX(grid, m, 0), CellY(grid, m, 0), region);
            continue;
        }
        if (tiled_rows != nullptr) {
            PlaceTiledRow<kOp>(values, grid.columns, tiled_rows, patterns.width, patterns.height,
                               CellX(grid, m, 0), CellY(grid, m, 0), run, region);
            continue;
        }
        for (uint32_t n = 0; n < grid.columns; ++n) {
            const Bitmap& pattern = patterns.patterns[values[n]];
            const int64_t x = CellX(grid, m, n), y = CellY(grid, m, n);
            if (narrow) {
                DrawNarrowPattern<kOp>(pattern, x, y, region);
            } else {
                ComposeBitmap(region, pattern, x, y, kOp);
            }
        }
    }
    return FLT_SUCCESS;
}

template <CombinationOperator kOp>
int32_t PlaceWith(const Allocator& allocator, const HalftoneGrid& grid, const Bitmap* planes,
                  uint32_t plane_count, const PatternDictionary& patterns, Bitmap* region) {
    uint32_t* values = static_cast<uint32_t*>(AllocateArray(allocator, grid.columns, 4));
    const bool tiled = grid.ry == 0 && patterns.width <= kTiledPatternWidth &&
                       int32_t{grid.rx} == int32_t(patterns.width * 256);
    const uint32_t width = patterns.width;
    const bool byte_cells = tiled && (width == 1 || width == 2 || width == 4 || width == 8) &&
                            patterns.height <= 8 && ((grid.x >> 8) & 7) == 0;
    uint64_t* lanes = nullptr;
    if (byte_cells) {
        lanes = static_cast<uint64_t*>(AllocateArray(allocator, patterns.count, 8));
        if (lanes != nullptr)
            for (uint32_t v = 0; v < patterns.count; ++v) {
                lanes[v] = 0;
                for (uint32_t r = 0; r < patterns.height; ++r)
                    lanes[v] |= uint64_t{BitmapRow(patterns.patterns[v], r)[0]} >> (8 - width)
                                                                                       << (8 * r);
            }
    }
    uint32_t* rows = nullptr;
    uint8_t* run = nullptr;
    if (tiled && !byte_cells) {
        // At least (columns * width + 7) / 8 + 8 bytes, the product checked in size_t.
        run = static_cast<uint8_t*>(
            AllocateArray(allocator, size_t{grid.columns} / 8 + 2, size_t{patterns.width} + 8));
        rows = static_cast<uint32_t*>(
            AllocateArray(allocator, patterns.count, size_t{patterns.height} * 4));
        if (rows != nullptr)
            for (uint32_t v = 0; v < patterns.count; ++v)
                for (uint32_t r = 0; r < patterns.height; ++r)
                    rows[size_t(v) * patterns.height + r] =
                        static_cast<uint32_t>(PatternWord(BitmapRow(patterns.patterns[v], r),
                                                          patterns.patterns[v].stride) >>
                                              (64 - patterns.width));
    }
    const bool ready =
        byte_cells ? lanes != nullptr : (!tiled || (rows != nullptr && run != nullptr));
    int32_t status = FLT_ERR_NO_MEMORY;
    if (values != nullptr && ready)
        status =
            PlaceAll<kOp>(grid, planes, plane_count, patterns, rows, lanes, values, run, region);
    Release(allocator, lanes);
    Release(allocator, values);
    Release(allocator, rows);
    Release(allocator, run);
    return status;
}

}  // namespace

uint64_t DrawnPixels(const HalftoneGrid& grid, uint32_t pattern_width, uint32_t pattern_height,
                     uint32_t width, uint32_t height, uint64_t limit) {
    // No cell covers more than its pattern clipped to the region: most grids are known to
    // stay within the limit without visiting their cells.
    const uint64_t most = uint64_t{pattern_width < width ? pattern_width : width} *
                          (pattern_height < height ? pattern_height : height);
    const uint64_t cells = uint64_t{grid.columns} * grid.rows;
    if (most == 0 || cells <= limit / most) return cells * most;
    const Bitmap region{width, height, 0, nullptr};
    uint64_t drawn = 0;
    for (uint32_t m = 0; m < grid.rows; ++m)
        for (uint32_t n = 0; n < grid.columns; ++n) {
            drawn += CoveredPixels(region, CellX(grid, m, n), CellY(grid, m, n), pattern_width,
                                   pattern_height);
            if (drawn > limit) return drawn;
        }
    return drawn;
}

int32_t PlacePatterns(const Allocator& allocator, const HalftoneGrid& grid, const Bitmap* planes,
                      uint32_t plane_count, const PatternDictionary& patterns,
                      CombinationOperator op, Bitmap* region) {
    switch (op) {
        case kCombineOr:
            return PlaceWith<kCombineOr>(allocator, grid, planes, plane_count, patterns, region);
        case kCombineAnd:
            return PlaceWith<kCombineAnd>(allocator, grid, planes, plane_count, patterns, region);
        case kCombineXor:
            return PlaceWith<kCombineXor>(allocator, grid, planes, plane_count, patterns, region);
        case kCombineXnor:
            return PlaceWith<kCombineXnor>(allocator, grid, planes, plane_count, patterns, region);
        default:
            return PlaceWith<kCombineReplace>(allocator, grid, planes, plane_count, patterns,
                                              region);
    }
}

}  // namespace jb2
