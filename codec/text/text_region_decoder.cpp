/*
 * Decodes the symbol instances of a text region strip by strip and combines each with the region
 * bitmap. For each instance it reads the S and T coordinates, the symbol ID and, where refinement
 * is on, a flag that may lead to a refined copy of the symbol; the copy is drawn and freed at
 * once. The helpers hide whether a value comes from a Huffman table or the arithmetic decoder.
 * Every read advances the shared stream and its adaptive contexts, so the order of the reads is
 * part of the format and must not change.
 */
#include "text/text_region_decoder.h"

#include "host/status.h"
#include "mq/integer_decoder.h"
#include "mq/mq_marker.h"
#include "mq/mq_memory.h"
#include "refinement/refinement_region.h"

namespace jb2 {

namespace {

constexpr int32_t kOutOfBand = 2;  // kHuffmanOutOfBand and kIntegerOutOfBand
// Coordinates beyond this are far outside any region; sums of deltas stay far below int64.
constexpr int64_t kCoordinateLimit = int64_t{1} << 40;

// DecodeValue passes on the status of either decoder, so one constant must stand for out-of-band
// in both.
static_assert(kHuffmanOutOfBand == kOutOfBand && kIntegerOutOfBand == kOutOfBand);

// One value of the region: FLT_SUCCESS, kOutOfBand or an error.
int32_t DecodeValue(TextRegionCoder* coder, bool huffman, TextValue which, int32_t* value) {
    if (huffman) return HuffmanDecode(coder->reader, *coder->tables[which], value);
    return DecodeInteger(coder->mq, coder->integer_contexts[which], value);
}

// A value where out-of-band may not occur.
inline int32_t DecodeInBand(TextRegionCoder* coder, bool huffman, TextValue which, int32_t* value) {
    const int32_t status = DecodeValue(coder, huffman, which, value);
    return status == kOutOfBand ? FLT_ERR_UNSUPPORTED : status;
}

// Leaves the range check to the caller, which compares the ID with the number of symbols.
int32_t DecodeSymbolIndex(TextRegionCoder* coder, const TextRegionParams& params, uint32_t* id) {
    if (!params.huffman) {
        *id = DecodeSymbolId(coder->mq, coder->id_contexts, params.symbol_code_length);
        // The arithmetic path reports no error of its own here; the caller tests for data that ran
        // out after each instance.
        return FLT_SUCCESS;
    }
    if (coder->symbol_ids == nullptr)
        return ReadBits(coder->reader, params.symbol_code_length, id) ? FLT_SUCCESS
                                                                      : FLT_ERR_INCOMPLETE;
    int32_t value = 0;
    const int32_t status = HuffmanDecode(coder->reader, *coder->symbol_ids, &value);
    // No symbol ID is out-of-band, and passing kOutOfBand on would hand the caller a status that
    // is not one of its documented results.
    if (status == kOutOfBand) return FLT_ERR_UNSUPPORTED;
    *id = static_cast<uint32_t>(value);
    return status;
}

// 6.4.11: the refined bitmap of an instance, decoded into `refined`.
int32_t DecodeRefinedInstance(const Allocator& allocator, const TextRegionParams& params,
                              TextRegionCoder* coder, const Bitmap& reference, Bitmap* refined) {
    const bool huffman = params.huffman;
    int32_t rdw, rdh, rdx, rdy;
    int32_t status;
    // The four deltas follow one another in the stream in this order.
    if ((status = DecodeInBand(coder, huffman, kTextRdw, &rdw)) != FLT_SUCCESS ||
        (status = DecodeInBand(coder, huffman, kTextRdh, &rdh)) != FLT_SUCCESS ||
        (status = DecodeInBand(coder, huffman, kTextRdx, &rdx)) != FLT_SUCCESS ||
        (status = DecodeInBand(coder, huffman, kTextRdy, &rdy)) != FLT_SUCCESS)
        return status;
    int32_t bitmap_size = 0;
    if (huffman) {
        if ((status = DecodeInBand(coder, true, kTextRsize, &bitmap_size)) != FLT_SUCCESS)
            return status;
        if (bitmap_size < 0) return FLT_ERR_UNSUPPORTED;
        // The MQ coded bytes of the refinement start on a byte boundary after the size.
        AlignToByte(coder->reader);
    }
    // The deltas are signed and may shrink the symbol, so the sums are made in 64 bits and checked
    // before they are narrowed.
    const int64_t width = int64_t{reference.width} + rdw;
    const int64_t height = int64_t{reference.height} + rdh;
    if (width < 0 || height < 0 || width > UINT32_MAX || height > UINT32_MAX)
        return FLT_ERR_UNSUPPORTED;
    // Both factors fit in 32 bits by now, so the product cannot overflow. The check comes before
    // the bitmap is allocated.
    if (uint64_t(width) * uint64_t(height) > params.max_pixels) return FLT_ERR_FORMAT;
    // floor(RDW / 2) + RDX, floor(RDH / 2) + RDY
    const int64_t dx = (int64_t{rdw} >> 1) + rdx;
    // The shift rounds down where a division would round toward zero: rdh = -3 gives -2, not -1.
    const int64_t dy = (int64_t{rdh} >> 1) + rdy;
    if (dx < INT32_MIN || dx > INT32_MAX || dy < INT32_MIN || dy > INT32_MAX)
        return FLT_ERR_UNSUPPORTED;
    RefinementParams refinement{};
    refinement.width = static_cast<uint32_t>(width);
    refinement.height = static_cast<uint32_t>(height);
    refinement.gr_template = params.r_template;
    refinement.tpgron = 0;
    for (int i = 0; i < 4; ++i) refinement.at[i] = params.r_at[i];
    refinement.reference = &reference;
    refinement.dx = static_cast<int32_t>(dx);
    refinement.dy = static_cast<int32_t>(dy);
    // Arithmetic coding goes on with the decoder that read the deltas, as the refinement is part
    // of the same coded stream.
    if (!huffman)
        return DecodeRefinementBitmap(allocator, coder->mq, coder->refinement_contexts, refinement,
                                      refined);

    // Huffman: the refinement is MQ coded in the next BMSIZE bytes (7.4.3.1.7 and 6.4.11.3).
    BitReader* reader = coder->reader;
    // Exact, because the reader was aligned above.
    const size_t start = reader->bit / 8;
    if (uint64_t(bitmap_size) > reader->size - start) return FLT_ERR_INCOMPLETE;
    // Each Huffman coded instance gets a new MQ decoder, but the refinement contexts carry over
    // from one instance to the next.
    MqDecoder mq{};
    MqStartInMemory(&mq, reader->data + start,
                    MqCodedLength(reader->data + start, size_t(bitmap_size)));
    status =
        DecodeRefinementBitmap(allocator, &mq, coder->refinement_contexts, refinement, refined);
    // The caller does not free `refined` after an error, so it has to be released here.
    if (status == FLT_SUCCESS && MqRanPastEnd(mq)) {
        FreeBitmap(allocator, refined);
        status = FLT_ERR_INCOMPLETE;
    }
    // Moves on by the stated size, however many bytes the MQ decoder used: start 10 and size 7
    // continue at bit 136.
    reader->bit = (start + size_t(bitmap_size)) * 8;
    return status;
}

inline bool OutOfRange(int64_t value) {
    return value > kCoordinateLimit || value < -kCoordinateLimit;
}

}  // namespace

int32_t DecodeTextRegionInstances(const Allocator& allocator, const TextRegionParams& params,
                                  TextRegionCoder* coder, Bitmap* region, bool onto) {
    // Emptied before the first check, so that a created region is empty after any failure.
    if (!onto) *region = Bitmap{};
    if (uint64_t{params.width} * params.height > params.max_pixels) return FLT_ERR_FORMAT;
    int32_t status =
        onto ? FLT_SUCCESS
             : CreateBitmap(allocator, params.width, params.height, params.default_pixel, region);
    if (status != FLT_SUCCESS) return status;

    const bool huffman = params.huffman;
    // 1, 2, 4 or 8 rows of T per strip.
    const uint32_t strips = 1u << params.log_strips;
    const uint64_t total_symbols = uint64_t{params.symbol_count} + params.more_count;
    const bool right = params.corner == kCornerTopRight || params.corner == kCornerBottomRight;
    const bool bottom = params.corner == kCornerBottomLeft || params.corner == kCornerBottomRight;
    const auto op = static_cast<CombinationOperator>(params.combine);

    // Declared before the first goto. The braces below keep the later initialised variables out of
    // scope at `fail`, since C++ forbids a jump past their initialisation.
    int32_t value = 0;
    // 6.4.5 step 2: STRIPT starts at -DT * SBSTRIPS.
    if ((status = DecodeInBand(coder, huffman, kTextDt, &value)) != FLT_SUCCESS) goto fail;
    {
        // With strips of 4, a first value of 2 gives -8; a next delta of 3 then puts the first
        // strip at -8 + 12 = 4.
        int64_t strip_t = -int64_t{value} * strips;
        int64_t first_s = 0;
        uint64_t instances = 0;
        while (instances < params.instance_count) {
            if ((status = DecodeInBand(coder, huffman, kTextDt, &value)) != FLT_SUCCESS) goto fail;
            strip_t += int64_t{value} * strips;
            int64_t cur_s = 0;
            for (bool first = true;; first = false) {
                // 3 c i, ii: the S coordinate, first from FIRSTS, then by IDS until OOB.
                if (first) {
                    if ((status = DecodeInBand(coder, huffman, kTextFs, &value)) != FLT_SUCCESS)
                        goto fail;
                    // first_s carries over from strip to strip: FIRSTS is a delta to the start of
                    // the strip before, not to its last instance.
                    first_s += value;
                    cur_s = first_s;
                } else {
                    status = DecodeValue(coder, huffman, kTextDs, &value);
                    // Out-of-band is the only regular way out of a strip, so the last strip needs
                    // it too, even when all instances have been read.
                    if (status == kOutOfBand) break;
                    if (status != FLT_SUCCESS) goto fail;
                    cur_s += int64_t{value} + params.ds_offset;
                }
                if (instances == params.instance_count) {
                    // More instances in the strip than the region says it holds.
                    status = FLT_ERR_UNSUPPORTED;
                    goto fail;
                }
                // iii: T of the instance.
                uint32_t cur_t = 0;
                // With one row per strip nothing is coded for T, and reading here would put the
                // stream out of step.
                if (strips != 1) {
                    if (huffman) {
                        if (!ReadBits(coder->reader, params.log_strips, &cur_t)) {
                            status = FLT_ERR_INCOMPLETE;
                            goto fail;
                        }
                    } else {
                        if ((status = DecodeInBand(coder, false, kTextIt, &value)) != FLT_SUCCESS)
                            goto fail;
                        // A negative value turns into a large unsigned one and fails the check
                        // below.
                        cur_t = static_cast<uint32_t>(value);
                    }
                    if (cur_t >= strips) {
                        status = FLT_ERR_UNSUPPORTED;
                        goto fail;
                    }
                }
                const int64_t t = strip_t + cur_t;
                // iv: the symbol ID.
                uint32_t id = 0;
                if ((status = DecodeSymbolIndex(coder, params, &id)) != FLT_SUCCESS) goto fail;
                if (id >= total_symbols) {
                    status = FLT_ERR_UNSUPPORTED;
                    goto fail;
                }
                const Bitmap& symbol = id < params.symbol_count
                                           ? *params.symbols[id]
                                           : params.more_symbols[id - params.symbol_count];
                // v: refinement.
                uint32_t refine = 0;
                if (params.refine) {
                    if (huffman) {
                        if (!ReadBits(coder->reader, 1, &refine)) {
                            status = FLT_ERR_INCOMPLETE;
                            goto fail;
                        }
                    } else {
                        if ((status = DecodeInBand(coder, false, kTextRi, &value)) != FLT_SUCCESS)
                            goto fail;
                        refine = value != 0;
                    }
                }
                Bitmap refined{};
                if (refine) {
                    status = DecodeRefinedInstance(allocator, params, coder, symbol, &refined);
                    // `refined` holds nothing after a failure, so `fail` need not free it.
                    if (status != FLT_SUCCESS) goto fail;
                }
                const Bitmap& instance = refine ? refined : symbol;
                // vi to x: place it by its reference corner and move past it.
                const int64_t w = instance.width;
                const int64_t h = instance.height;
                // cur_s moves by the extent less 1, before drawing for corners on the far side and
                // after it for the others. With w = 10 and cur_s = 20, a left corner draws at x =
                // 20 and leaves 29; a right corner moves to 29 first and draws at 29 - 9 = 20.
                if (!params.transposed && right) cur_s += w - 1;
                if (params.transposed && bottom) cur_s += h - 1;
                // Transposed regions run S down the page and T across it.
                int64_t x = params.transposed ? t : cur_s;
                int64_t y = params.transposed ? cur_s : t;
                if (right) x -= w - 1;
                if (bottom) y -= h - 1;
                ComposeBitmap(region, instance, x, y, op);
                if (!params.transposed && !right) cur_s += w - 1;
                if (params.transposed && !bottom) cur_s += h - 1;
                if (refine) FreeBitmap(allocator, &refined);
                ++instances;
                // Tested after every instance, and each strip has at least one, so the sums cannot
                // drift far past the limit between tests.
                if (OutOfRange(cur_s) || OutOfRange(first_s) || OutOfRange(strip_t)) {
                    status = FLT_ERR_UNSUPPORTED;
                    goto fail;
                }
                // Ends a truncated stream early instead of decoding on up to instance_count.
                if (!huffman && MqRanPastEnd(*coder->mq)) {
                    status = FLT_ERR_INCOMPLETE;
                    goto fail;
                }
            }
        }
    }
    // Covers reads after the last test in the loop: the closing out-of-band, or the initial DT of
    // a region without instances.
    if (!huffman && MqRanPastEnd(*coder->mq)) {
        status = FLT_ERR_INCOMPLETE;
        goto fail;
    }
    return FLT_SUCCESS;

fail:
    // With `onto` the bitmap belongs to the caller and keeps what has been drawn.
    if (!onto) FreeBitmap(allocator, region);
    return status;
}

}  // namespace jb2
