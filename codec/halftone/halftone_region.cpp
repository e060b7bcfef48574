/*
 * Decodes one halftone region: the header, then the bit planes of the grid's values, then the
 * patterns those values select, drawn into a new bitmap. DecodeHalftoneRegion drives the steps in
 * that order, and the reader that ReadHeader leaves behind the header gives the plane decoder the
 * rest of the data. UngrayPlanes has to run between decoding and PlacePatterns, because the planes
 * arrive in Gray code. The planes and the skip mask last only for the call; the output is freed
 * again if a step fails.
 */
#include "halftone/halftone_region.h"

#include "common/byte_reader.h"
#include "halftone/coded_bitmaps.h"
#include "halftone/pattern_placement.h"
#include "host/status.h"

namespace jb2 {

namespace {

// The fields of T.88 7.4.5.1.
struct HalftoneHeader {
    bool mmr;               // HMMR
    uint8_t gb_template;    // HTEMPLATE
    bool enable_skip;       // HENABLESKIP
    uint8_t op;             // HCOMBOP
    uint8_t default_pixel;  // HDEFPIXEL
    HalftoneGrid grid;
};

int32_t ReadHeader(ByteReader* reader, HalftoneHeader* h) {
    uint8_t flags;
    uint16_t rx, ry;
    HalftoneGrid& g = h->grid;
    if (!ReadU8(reader, &flags) || !ReadU32(reader, &g.columns) || !ReadU32(reader, &g.rows) ||
        !ReadI32(reader, &g.x) || !ReadI32(reader, &g.y) || !ReadU16(reader, &rx) ||
        !ReadU16(reader, &ry))
        return FLT_ERR_INCOMPLETE;
    g.rx = static_cast<int16_t>(rx);
    g.ry = static_cast<int16_t>(ry);
    // For example, flags 0x95 (1001 0101) give MMR on, template 2, no skipping, operator 1 and
    // default pixel 1.
    h->mmr = flags & 1;
    h->gb_template = (flags >> 1) & 3;
    h->enable_skip = (flags >> 3) & 1;
    h->op = (flags >> 4) & 7;
    h->default_pixel = flags >> 7;
    // Three bits can hold up to 7, so larger values than the last operator are refused here; the
    // cast to CombinationOperator further down relies on it.
    return h->op <= kCombineReplace ? FLT_SUCCESS : FLT_ERR_FORMAT;
}

// HSKIP (T.88 6.6.5.1): the grid cells whose pattern would lie wholly outside the region.
void MarkSkippedCells(const HalftoneGrid& g, uint32_t width, uint32_t height,
                      const PatternDictionary& patterns, Bitmap* skip) {
    for (uint32_t m = 0; m < g.rows; ++m)
        for (uint32_t n = 0; n < g.columns; ++n) {
            const int64_t x = CellX(g, m, n), y = CellY(g, m, n);
            // With a region 64 wide and patterns 8 wide, x = -8 and x = 64 are skipped, while x =
            // -7 and x = 63 still show one column.
            if (x + patterns.width <= 0 || x >= width || y + patterns.height <= 0 || y >= height)
                SetPixel(skip, n, m, 1);
        }
}

// The bit planes of the grey-scale image (T.88 Annex C.5), decoded most significant first and
// turned from Gray code into binary: plane j ^= plane j + 1, from the top down.
struct GrayPlanes {
    // BitsPerValue stops at 32, so `count` never exceeds the array.
    Bitmap planes[32];
    uint32_t count;  // HBPP
};

void FreePlanes(const Allocator& allocator, GrayPlanes* p) {
    for (uint32_t j = 0; j < p->count; ++j) FreeBitmap(allocator, &p->planes[j]);
}

void UngrayPlanes(GrayPlanes* p) {
    // Top down, so that `higher` is already binary when it is used: Gray 110 becomes 1, then 1^1 =
    // 0, then 0^0 = 0, which is 100. The caller ensures a count of at least 1, as count - 1 would
    // wrap at 0.
    for (uint32_t j = p->count - 1; j-- > 0;) {
        const Bitmap& higher = p->planes[j + 1];
        uint8_t* bytes = p->planes[j].data;
        const size_t size = size_t(higher.stride) * higher.height;
        for (size_t i = 0; i < size; ++i) bytes[i] ^= higher.data[i];
    }
}

// The grey-scale image decoding's generic region parameters (T.88 Table C.4): no TPGDON,
// fixed AT pixels.
GenericRegionParams PlaneParams(const HalftoneHeader& h, const Bitmap* skip) {
    GenericRegionParams params{};
    params.width = h.grid.columns;
    params.height = h.grid.rows;
    params.gb_template = h.gb_template;
    const int8_t at[8] = {
        static_cast<int8_t>(h.gb_template <= 1 ? 3 : 2), -1, -3, -1, 2, -2, -2, -2};
    for (int i = 0; i < 8; ++i) params.at[i] = at[i];
    params.skip = skip;
    return params;
}

// HBPP (T.88 6.6.5 step 3): the bits that number every pattern, ceil(log2(HNUMPATS)).
uint32_t BitsPerValue(uint32_t count) {
    // Five patterns need 3 bits (4 < 5 <= 8); a single pattern needs none.
    uint32_t bits = 0;
    while (bits < 32 && (uint64_t{1} << bits) < count) ++bits;
    return bits;
}

}  // namespace

int32_t DecodeHalftoneRegion(const Allocator& allocator, const uint8_t* data, size_t size,
                             uint32_t width, uint32_t height, const PatternDictionary& patterns,
                             uint64_t max_pixels, Bitmap* out) {
    *out = Bitmap{};
    ByteReader reader = MakeByteReader(data, size);
    HalftoneHeader h{};
    int32_t status = ReadHeader(&reader, &h);
    if (status != FLT_SUCCESS) return status;
    const HalftoneGrid& g = h.grid;
    if (patterns.count == 0 || patterns.patterns == nullptr || patterns.width == 0 ||
        patterns.height == 0)
        return FLT_ERR_FORMAT;
    GrayPlanes planes{};
    planes.count = BitsPerValue(patterns.count);
    // The region, and the bit planes together (HBPP bits a cell), within max_pixels.
    const uint64_t cells = uint64_t{g.columns} * g.rows;
    // Dividing the limit instead of multiplying the cells keeps the test free of overflow: a limit
    // of 1000 with 3 planes allows 333 cells. Without planes the divisor is 1.
    if (uint64_t{width} * height > max_pixels ||
        cells > max_pixels / (planes.count > 0 ? planes.count : 1))
        return FLT_ERR_FORMAT;
    Bitmap skip{};
    // The MMR path takes only the width and height from the parameters, so a mask would go unused
    // there, as it would with no planes to decode.
    const bool use_skip = h.enable_skip && !h.mmr && planes.count > 0;
    if (use_skip) {
        status = CreateBitmap(allocator, g.columns, g.rows, 0, &skip);
        if (status != FLT_SUCCESS) return status;
        if (skip.data != nullptr) MarkSkippedCells(g, width, height, patterns, &skip);
    }
    if (planes.count > 0 && g.columns > 0 && g.rows > 0) {
        status = DecodeBitmapSequence(allocator, reader.next, BytesLeft(reader), h.mmr,
                                      PlaneParams(h, use_skip ? &skip : nullptr), planes.planes,
                                      planes.count);
        if (status == FLT_SUCCESS) UngrayPlanes(&planes);
    }
    FreeBitmap(allocator, &skip);
    if (status == FLT_SUCCESS)
        status = CreateBitmap(allocator, width, height, h.default_pixel, out);
    if (status == FLT_SUCCESS && out->data != nullptr) {
        status = PlacePatterns(allocator, g, planes.planes, planes.count, patterns,
                               static_cast<CombinationOperator>(h.op), out);
    }
    // Reached on success and failure alike; planes that were not decoded are still the empty
    // bitmaps they were initialised to.
    FreePlanes(allocator, &planes);
    if (status != FLT_SUCCESS) FreeBitmap(allocator, out);
    return status;
}

}  // namespace jb2
