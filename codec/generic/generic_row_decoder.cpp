#include "generic/generic_row_decoder.h"

#include <array>
#include <cstring>

#include "generic/at_pixels.h"
#include "generic/generic_templates.h"
#include "generic/mq_decision.h"
#include "host/status.h"

namespace jb2 {

namespace {

// Compile-time constants of one GBTEMPLATE, from the shared table. Each row above is held in a
// 32-bit register (the two share one 64-bit word, see RowAbove) into which two bytes are shifted
// every sixteen pixels: for the pixel at column x, column x + lookahead - 1 of the row above (the
// newest pixel of its window) sits at bit kShift1, and likewise for the row two above.
template <int kTemplate>
struct TemplateTraits {
    static constexpr GenericTemplateParams kParams = kGenericTemplates[kTemplate];
    static constexpr bool kThreeRows = kParams.rows_held == 3;
    static constexpr uint32_t kAtPixels = kParams.at_pixels;
    static constexpr uint32_t kMask0 = kParams.mask[0];
    static constexpr uint32_t kMask1 = kParams.mask[1];
    static constexpr uint32_t kMask2 = kParams.mask[2];
    static constexpr uint32_t kContextShift0 = kParams.shift[0];
    static constexpr uint32_t kContextShift1 = kParams.shift[1];
    static constexpr uint32_t kContextShift2 = kParams.shift[2];
    static constexpr uint32_t kShift1 = 24 - kParams.lookahead;
    static constexpr uint32_t kShift2 = 24 - kParams.lookahead - kParams.row2_start;
};

// A byte of a row, 0 outside the row. The bits past the width in a row's last byte are always 0
// (rows are stored zero-padded), so pixels at or right of the width read as 0 too.
inline uint32_t RowByte(const uint8_t* buffer, int32_t index, uint32_t row_bytes) {
    return static_cast<uint32_t>(index) < row_bytes ? buffer[index] : 0;
}

// How one AT pixel is read while a row is decoded. An AT pixel in the current row up to sixteen
// columns back may lie in the two bytes being decoded, so it is taken from the register of
// decoded pixels; one in the row above or two above within eight columns of the pixel is in
// that row's register already; every other one is read sixteen pixels at a time from its row
// buffer into a register of its own.
enum AtSource : uint32_t { kAtFromBuffer, kAtFromCurrent, kAtFromRow1, kAtFromRow2 };

struct AtReader {
    uint32_t source;      // AtSource
    uint32_t shift;       // bit of the pixel in its register
    int32_t byte_offset;  // kAtFromBuffer: AiX >> 3 (floor)
    uint32_t bit_offset;  // kAtFromBuffer: AiX & 7
};

// Sixteen AT pixel values starting at column 8 * j + AiX, the first in bit 31.
inline uint32_t AtBits(const uint8_t* buffer, const AtReader& at, uint32_t j, uint32_t row_bytes) {
    const int32_t q = static_cast<int32_t>(j) + at.byte_offset;
    const uint32_t bytes = (RowByte(buffer, q, row_bytes) << 16) |
                           (RowByte(buffer, q + 1, row_bytes) << 8) |
                           RowByte(buffer, q + 2, row_bytes);
    return ((bytes >> (8 - at.bit_offset)) & 0xFFFF) << 16;
}

// The SKIP pixels of bytes j and j + 1 of a row, the first in bit 15.
inline uint32_t SkipBits(const uint8_t* row, uint32_t j, uint32_t row_bytes) {
    return (uint32_t{row[j]} << 8) | RowByte(row, static_cast<int32_t>(j + 1), row_bytes);
}

// Pixels of a row decoded in a stretch of two bytes from byte j: the first k (at most 16) of
// them, the newest in bit 0 of cur, stored, the rest of the last byte they reach 0.
inline void StoreDecoded(uint8_t* row, uint32_t j, uint32_t cur, uint32_t k) {
    if (k > 8) {
        row[j] = static_cast<uint8_t>(cur >> (k - 8));
        row[j + 1] = static_cast<uint8_t>(cur << (16 - k));
    } else if (k > 0) {
        row[j] = static_cast<uint8_t>(cur << (8 - k));
    }
}

// First black pixel of a row buffer in columns [from, limit), or limit when there is none.
// Columns below 0 and at or right of the width are white. Scans 64 pixels per step; the reads
// stay below byte row_bytes + 7, inside the width / 8 + 10 bytes of every row buffer.
inline int64_t FirstBlack(const uint8_t* row, int64_t from, int64_t limit, uint32_t width) {
    if (from < 0) from = 0;
    const int64_t stop = limit < int64_t{width} ? limit : int64_t{width};
    if (from >= stop) return limit;
    int64_t index = from >> 3;
    const uint32_t first = row[index] & (0xFFu >> (from & 7));
    if (first != 0) {
        const int64_t column = 8 * index + __builtin_clz(first) - 24;
        return column < stop ? column : limit;
    }
    for (++index; 8 * index < stop; index += 8) {
        uint64_t word;
        std::memcpy(&word, row + index, sizeof(word));
        word = __builtin_bswap64(word);
        if (word != 0) {
            const int64_t column = 8 * index + __builtin_clzll(word);
            return column < stop ? column : limit;
        }
    }
    return limit;
}

// 56 pixels of a row buffer from `column` (0 or more) on, from bit 63 down; bits 7-0 are not
// pixels. Reads the 8 bytes from byte column / 8.
inline uint64_t RowPixelsFrom(const uint8_t* row, int64_t column) {
    uint64_t word;
    std::memcpy(&word, row + (column >> 3), sizeof(word));
    return __builtin_bswap64(word) << (column & 7);
}

// How far a run from column x0 may go for the rows above: the first t in [1, span) at which the
// row above at column c1 + t or (kThreeRows) the row two above at c2 + t has the other colour
// than the run's, or span when none has (c1 = x0 + the template's reach into the row above, c2
// likewise). Both rows are scanned together, 56 pixels a step. Columns at or right of the width
// are white: a row's bits past the width and the bytes after it are 0. With span at most the
// pixels left in the row, the reads stay below byte row_bytes + 7, inside the width / 8 + 10
// bytes of every row buffer.
template <bool kThreeRows>
inline int64_t RunSpanAbove(const uint8_t* p1, int64_t c1, const uint8_t* p2, int64_t c2,
                            int64_t span, bool black_run) {
    const uint64_t run_colour = black_run ? ~uint64_t{0} : 0;
    for (int64_t t = 1; t < span; t += 56) {
        uint64_t other = RowPixelsFrom(p1, c1 + t) ^ run_colour;
        if constexpr (kThreeRows) other |= RowPixelsFrom(p2, c2 + t) ^ run_colour;
        other &= ~uint64_t{0xFF};
        if (other != 0) {
            const int64_t found = t + __builtin_clzll(other);
            return found < span ? found : span;
        }
    }
    return span;
}

// The nominal AT pixels of each template, where the row registers hold them: A1 (3, -1) for
// GBTEMPLATE 0 and 1, (2, -1) for 2 and 3; A2 (-3, -1), A3 (2, -2), A4 (-2, -2) for 0.
constexpr bool IsNominalAt(int gb_template, const int8_t* at) {
    if (gb_template == 0)
        return at[0] == 3 && at[1] == -1 && at[2] == -3 && at[3] == -1 && at[4] == 2 &&
               at[5] == -2 && at[6] == -2 && at[7] == -2;
    return at[0] == (gb_template == 1 ? 3 : 2) && at[1] == -1;
}

// GBTEMPLATE 0 with the nominal AT pixels keeps its context states in an order of its own, so
// that a context is three fields cut straight from the row registers: the five pixels x - 2 to
// x + 2 of the row two above (A4, the fixed pixels, A3) in bits 15-11, the seven pixels x - 3 to
// x + 3 of the row above (A2, the fixed pixels, A1) in bits 10-4 and the four decoded pixels in
// bits 3-0. The order is a renumbering of contexts that all start in the same state, so it
// changes no decision; only a context named by its number (the SLTP context) is moved to its
// place in this order first.
constexpr uint32_t NominalSlot0(uint32_t cx) {
    return (cx & 1) << 15 | ((cx >> 13) & 7) << 12 | ((cx >> 1) & 1) << 11 | ((cx >> 2) & 1) << 10 |
           ((cx >> 8) & 0x1F) << 5 | ((cx >> 3) & 1) << 4 | ((cx >> 4) & 0xF);
}

// Rightmost column offset of the pixels that a context takes from the row above and the row
// two above, the nominal AT pixels included when kNominal.
template <int kTemplate, bool kNominal>
struct SpanReach {
    static constexpr int kHigh1 = kTemplate == 2   ? (kNominal ? 2 : 1)
                                  : kTemplate == 3 ? (kNominal ? 2 : 1)
                                                   : (kNominal ? 3 : 2);
    static constexpr int kHigh2 = kTemplate == 1 ? 2 : (kTemplate == 0 && kNominal ? 2 : 1);
};

// The registers of the two rows above share one 64-bit word: the row above in the high half, the
// row two above in the low half, both shifted one column per pixel. At every pixel x each half
// holds columns x - 8 to x + 8 of its row, column c at bit 23 - (c - x); a stretch of two bytes
// starts with the columns of four bytes, the one before it to the one after the next. The bits
// that the low half pushes into the high half land in the two lowest bytes of the row above,
// below every column read there, which are replaced with the next two bytes of that row
// (kRowAboveRefill) sixteen columns later.
inline uint32_t RowAbove(uint64_t rows) {
    return static_cast<uint32_t>(rows >> 32);
}
inline uint32_t RowTwoAbove(uint64_t rows) {
    return static_cast<uint32_t>(rows);
}
inline constexpr uint64_t kRowAboveRefill = uint64_t{0xFFFF} << 32;

// The context of a pixel from the row registers: the fixed pixels, and the AT bits when the AT
// pixels are the nominal ones (kNominal), which lie in the registers at fixed places.
template <int kTemplate, bool kNominal>
inline constexpr uint32_t kNewestPixelBit =
    kNominal&& kTemplate == 0 ? 1u : 1u << TemplateTraits<kTemplate>::kContextShift0;

template <int kTemplate, bool kNominal>
__attribute__((always_inline)) inline uint32_t RegisterContext(uint32_t cur, uint64_t rows) {
    const uint32_t w1 = RowAbove(rows);
    const uint32_t w2 = RowTwoAbove(rows);
    using T = TemplateTraits<kTemplate>;
    if constexpr (kNominal && kTemplate == 0) {
        // Row two above: columns x + 2 to x - 2 at bits 21-25; row above: x + 3 to x - 3 at
        // bits 20-26 (see NominalSlot0).
        return ((w2 >> 10) & 0xF800) | ((w1 >> 16) & 0x07F0) | (cur & 0xF);
    }
    uint32_t cx = (cur & T::kMask0) << T::kContextShift0;
    {
        cx |= ((w1 >> T::kShift1) & T::kMask1) << T::kContextShift1;
        if constexpr (T::kThreeRows) cx |= ((w2 >> T::kShift2) & T::kMask2) << T::kContextShift2;
        if constexpr (kNominal) cx |= (w1 >> (kTemplate == 1 ? 20 : 21)) & 1;
    }
    return cx;
}

// Decodes the pixels of the current row from g->column on. Returns false when the MQ decoder
// needs input; g->column then holds the pixel whose decision is to be made again, and the pixels
// decoded before it are stored in the row buffer.
//
// With the nominal AT pixels the next pixel's context and its state are formed right after each
// decision and carried to the next pixel. (Reading the two states it may need before the
// decision, to take the memory read off the chain from one decision to the next, measured no
// faster: it takes registers that the loop needs more.)
//
// Runs: where the pixel's context is 0 with MPS 0 and the next pixels would keep context 0 if
// they decode white (the rows above and the AT pixels white over the span), decision j of the
// run takes the MPS path without a state change exactly while Chigh - j * Qe >= Qe and
// A - (j + 1) * Qe >= 0x8000. So that many decisions are made at once: A and Chigh drop by
// their count times Qe. With the nominal AT pixels the same holds for black runs in the
// all-black context with MPS 1. No renormalisation happens inside a run, so it never needs a
// byte.
template <int kTemplate, bool kNominal, bool kSkip>
__attribute__((always_inline)) inline bool DecodePixels(GenericRegionDecoder* g, MqDecoder& mq,
                                                        const AtReader* at_readers) {
    using T = TemplateTraits<kTemplate>;
    using Reach = SpanReach<kTemplate, kNominal>;
    const uint32_t width = g->width;
    uint32_t x = g->column;
    if (x >= width) return true;
    const uint32_t row_bytes = g->row_bytes;
    uint8_t* const p0 = g->ring[g->row_map[0]];
    const uint8_t* const p1 = g->ring[g->row_map[1]];
    const uint8_t* const p2 = T::kThreeRows ? g->ring[g->row_map[2]] : p1;
    uint8_t* const contexts = mq.contexts;
    // USESKIP: the SKIP row of this row; its pixel under the one to decode in bit 15 of
    // skip_bits.
    const uint8_t* const skip_row = kSkip ? BitmapRow(*g->skip, g->row) : nullptr;
    MqRegisters r = LoadRegisters(mq);
    const auto save = [&] { SaveRegisters(r, mq); };

rebuild:
    // The registers at column x: the same code starts a row, resumes one and follows a run.
    uint32_t j = x >> 3;
    uint32_t k = x & 7;
    const uint32_t before1 = j > 0 ? p1[j - 1] : 0;
    const uint32_t w1 =
        ((before1 << 24) | (uint32_t{p1[j]} << 16) | (uint32_t{p1[j + 1]} << 8) | p1[j + 2]) << k;
    uint32_t w2 = 0;
    if constexpr (T::kThreeRows) {
        const uint32_t before2 = j > 0 ? p2[j - 1] : 0;
        w2 = ((before2 << 24) | (uint32_t{p2[j]} << 16) | (uint32_t{p2[j + 1]} << 8) | p2[j + 2])
             << k;
    }
    uint64_t rows = uint64_t{w1} << 32 | w2;
    // Decoded pixels, newest in bit 0, at least the 16 before x.
    const uint32_t before0 = j > 0 ? p0[j - 1] : 0;
    const uint32_t before00 = j > 1 ? p0[j - 2] : 0;
    uint32_t cur = ((before00 << 16) | (before0 << 8) | p0[j]) >> (8 - k);
    uint32_t at_bits[kMaxAtPixels] = {};
    if constexpr (!kNominal) {
        for (uint32_t i = 0; i < T::kAtPixels; ++i) {
            if (at_readers[i].source == kAtFromBuffer)
                at_bits[i] = AtBits(g->at_row_buffers[i], at_readers[i], j, row_bytes) << k;
        }
    }
    uint32_t skip_bits = 0;
    if constexpr (kSkip) skip_bits = SkipBits(skip_row, j, row_bytes) << k;
    // Nominal AT pixels: the context of the pixel at 8j + k and its state, carried along.
    uint32_t cx = 0;
    uint32_t state = 0;
    if constexpr (kNominal) {
        cx = RegisterContext<kTemplate, true>(cur, rows);
        state = contexts[cx];
    }

    for (;;) {
        const uint32_t left = width - 8 * j;
        const uint32_t n = left < 16 ? left : 16;
        // Pixels of the byte still to decode; the pixel's place in the byte, n - rest, is only
        // needed off the usual path.
        uint32_t rest = n - k;
        while (rest != 0) {
            if constexpr (kSkip) {
                if ((skip_bits & 0x8000) != 0) {
                    // T.88 6.2.5.7 d) i): a skipped pixel is 0 and takes no decision.
                    cur <<= 1;
                    rows <<= 1;
                    skip_bits <<= 1;
                    if constexpr (kNominal) {
                        cx = RegisterContext<kTemplate, true>(cur, rows);
                        state = contexts[cx];
                    } else {
                        for (uint32_t i = 0; i < T::kAtPixels; ++i) at_bits[i] <<= 1;
                    }
                    --rest;
                    continue;
                }
            }
            if (r.a < kHalf && !RenormalizeWithInput(r, mq)) [[unlikely]] {
                k = n - rest;
                StoreDecoded(p0, j, cur, k);
                g->column = 8 * j + k;
                save();
                return false;
            }
            if constexpr (!kNominal) {
                cx = RegisterContext<kTemplate, false>(cur, rows);
                uint32_t b = 0;
                for (uint32_t i = 0; i < T::kAtPixels; ++i) {
                    uint32_t bit;
                    switch (at_readers[i].source) {
                        case kAtFromCurrent:
                            bit = cur >> at_readers[i].shift;
                            break;
                        case kAtFromRow1:
                            bit = RowAbove(rows) >> at_readers[i].shift;
                            break;
                        case kAtFromRow2:
                            bit = RowTwoAbove(rows) >> at_readers[i].shift;
                            break;
                        default:
                            bit = at_bits[i] >> 31;
                            break;
                    }
                    b = (b << 1) | (bit & 1);
                }
                cx |= b;
                state = contexts[cx];
            }

            // Context 0 with MPS 0, and with the nominal AT pixels the all-black context with
            // MPS 1 too (one test for both: cx + 1 wraps to 0 there).
            constexpr uint32_t kAllBlack = T::kParams.contexts - 1;
            const bool run_context = kNominal ? ((cx + 1) & kAllBlack) <= 1 : cx == 0;
            const bool black_run = kNominal && cx != 0;
            // (With USESKIP a run would have to stop at every skipped pixel: there are none.)
            if (!kSkip && run_context && (state >> 7) == black_run) {
                // How many MPS decisions fit in A and Chigh; one division, and none when two
                // do not fit.
                const uint32_t q = kMqQe[state & 0x7F];
                uint32_t room = static_cast<uint32_t>((r.a - kHalf) >> kAShift);
                const uint32_t high = static_cast<uint32_t>(r.c >> kAShift);
                if (high < room) room = high;
                room = room < 2 * q ? 0 : room / q;
                k = n - rest;
                const uint32_t column = 8 * j + k;
                if (room > width - column) room = width - column;
                // The first column that each row above brings under the template one pixel on
                // must have the run's colour too, or no run of two fits; the row registers hold
                // those columns, so most hopeless tries end here without a scan.
                const uint64_t other = rows ^ (black_run ? ~uint64_t{0} : 0);
                if ((other >> (54 - Reach::kHigh1) & 1) != 0) room = 0;
                if (T::kThreeRows && (other >> (22 - Reach::kHigh2) & 1) != 0) room = 0;
                if (room >= 2) {
                    const int64_t x0 = column;
                    int64_t span = room;
                    // The rows above must keep the run's colour under the template over the
                    // span.
                    span = RunSpanAbove<T::kThreeRows>(p1, x0 + Reach::kHigh1, p2,
                                                       x0 + Reach::kHigh2, span, black_run);
                    if constexpr (!kNominal) {
                        StoreDecoded(p0, j, cur, k);
                        for (uint32_t i = 0; i < T::kAtPixels && span >= 2; ++i) {
                            const int64_t ax = g->at[2 * i];
                            const int64_t from = x0 + ax;
                            if (g->at[2 * i + 1] == 0) {
                                // Pixels of the run itself decode white; those before it
                                // must be white already.
                                const int64_t limit = from + span < x0 ? from + span : x0;
                                const int64_t black = FirstBlack(p0, from + 1, limit, width);
                                if (black < limit) span = black - from;
                            } else {
                                span =
                                    FirstBlack(g->at_row_buffers[i], from + 1, from + span, width) -
                                    from;
                            }
                        }
                    }
                    if (span >= 2) {
                        const uint32_t count = static_cast<uint32_t>(span);
                        r.a -= MqWord{count * q} << kAShift;
                        r.c -= MqWord{count * q} << kAShift;
                        if (count <= rest) {
                            // The run ends in this stretch: shift the registers past it.
                            cur = (cur << count) | (black_run ? (1u << count) - 1 : 0);
                            rows <<= count;
                            if constexpr (!kNominal) {
                                for (uint32_t i = 0; i < T::kAtPixels; ++i) at_bits[i] <<= count;
                            } else {
                                cx = RegisterContext<kTemplate, true>(cur, rows);
                                state = contexts[cx];
                            }
                            rest -= count;
                            continue;
                        }
                        // The run's bytes up to the column after it, then the registers anew.
                        x = column + count;
                        if (k >= 8) {
                            // The stretch's first byte is complete.
                            p0[j] = static_cast<uint8_t>(cur >> (k - 8));
                            ++j;
                            k -= 8;
                        }
                        if (black_run) {
                            p0[j] = static_cast<uint8_t>((k > 0 ? cur << (8 - k) : 0) | 0xFFu >> k);
                            const uint32_t full = x >> 3;
                            if (full > j + 1) std::memset(p0 + j + 1, 0xFF, full - j - 1);
                            // The pixels up to x of its last byte; the bits past the width 0.
                            if ((x & 7) != 0) p0[full] = static_cast<uint8_t>(0xFF00u >> (x & 7));
                        } else {
                            p0[j] = static_cast<uint8_t>(k > 0 ? cur << (8 - k) : 0);
                            const uint32_t last = (x >> 3) < row_bytes ? (x >> 3) : row_bytes - 1;
                            if (last > j) std::memset(p0 + j + 1, 0, last - j);
                        }
                        if (x >= width) {
                            g->column = width;
                            save();
                            return true;
                        }
                        goto rebuild;
                    }
                }
            }

            uint32_t d;
            uint32_t next_cx = 0;
            const uint8_t* next_states = contexts;
            if constexpr (kNominal) {
                // The next pixel's context but for the pixel being decided: its state's cache
                // line is fetched while the decision is made.
                next_cx = RegisterContext<kTemplate, true>(cur << 1, rows << 1);
                next_states = contexts + next_cx;
                __builtin_prefetch(next_states);
            }
            Decide(r, mq, contexts, cx, state, &d);
            cur = (cur << 1) | d;
            rows <<= 1;
            if constexpr (kSkip) skip_bits <<= 1;
            if constexpr (kNominal) {
                cx = next_cx | (d * kNewestPixelBit<kTemplate, true>);
                // The state read from the pointer formed ahead, so that only the decision
                // is added to it on the way from one state read to the next.
                state = next_states[d * kNewestPixelBit<kTemplate, true>];
            } else {
                for (uint32_t i = 0; i < T::kAtPixels; ++i) at_bits[i] <<= 1;
            }
            --rest;
        }
        StoreDecoded(p0, j, cur, n);
        if (left <= 16) break;
        j += 2;
        k = 0;
        rows = (rows & ~kRowAboveRefill) | uint64_t{(uint32_t{p1[j + 1]} << 8) | p1[j + 2]} << 32;
        if constexpr (T::kThreeRows) rows |= (uint32_t{p2[j + 1]} << 8) | p2[j + 2];
        if constexpr (kSkip) skip_bits = SkipBits(skip_row, j, row_bytes);
        if constexpr (!kNominal) {
            for (uint32_t i = 0; i < T::kAtPixels; ++i) {
                if (at_readers[i].source == kAtFromBuffer)
                    at_bits[i] = AtBits(g->at_row_buffers[i], at_readers[i], j, row_bytes);
            }
        }
    }
    g->column = width;
    save();
    return true;
}

// The pixel loop for a row with USESKIP, kept out of line: inlined beside the plain loops it
// costs them 2 to 4 % (their registers are allocated differently).
template <int kTemplate>
__attribute__((noinline)) bool DecodeSkipPixels(GenericRegionDecoder* g, MqDecoder& mq,
                                                const AtReader* at_readers, bool nominal) {
    return nominal ? DecodePixels<kTemplate, true, true>(g, mq, at_readers)
                   : DecodePixels<kTemplate, false, true>(g, mq, at_readers);
}

// The pixel loop for the row: nominal AT pixels or not, USESKIP or not.
template <int kTemplate>
__attribute__((always_inline)) inline bool DecodeRowPixels(GenericRegionDecoder* g, MqDecoder& mq,
                                                           const AtReader* at_readers,
                                                           bool nominal) {
    if (g->skip != nullptr) [[unlikely]] {
        return DecodeSkipPixels<kTemplate>(g, mq, at_readers, nominal);
    }
    return nominal ? DecodePixels<kTemplate, true, false>(g, mq, at_readers)
                   : DecodePixels<kTemplate, false, false>(g, mq, at_readers);
}

template <int kTemplate>
int32_t DecodeRowsT(GenericRegionDecoder* g, uint32_t* taken, const GenericRowSink& sink) {
    using T = TemplateTraits<kTemplate>;
    // The decoder record itself, not a copy: its window and last byte are for byte input only,
    // so they stay in memory rather than take registers from the pixel loop.
    MqDecoder& mq = *g->decoder;
    const uint8_t* const start = mq.next;
    AtReader at_readers[kMaxAtPixels];
    for (uint32_t i = 0; i < T::kAtPixels; ++i) {
        const int32_t ax = g->at[2 * i];
        const int32_t ay = g->at[2 * i + 1];
        // Row registers hold, at every pixel x, columns x - 8 to x + 8 of their row at bit
        // 23 - (column - x); the decoded-pixel register holds column x - d at bit d - 1 for d up
        // to 16 (a stretch of sixteen pixels reads its AT pixels from buffers before it).
        if (ay == 0 && ax >= -16) {
            at_readers[i].source = kAtFromCurrent;
            at_readers[i].shift = static_cast<uint32_t>(-ax - 1);
        } else if (ay == -1 && ax >= -8 && ax <= 8) {
            at_readers[i].source = kAtFromRow1;
            at_readers[i].shift = static_cast<uint32_t>(23 - ax);
        } else if (T::kThreeRows && ay == -2 && ax >= -8 && ax <= 8) {
            at_readers[i].source = kAtFromRow2;
            at_readers[i].shift = static_cast<uint32_t>(23 - ax);
        } else {
            at_readers[i].source = kAtFromBuffer;
            at_readers[i].shift = 31;
        }
        at_readers[i].byte_offset = ax >> 3;
        at_readers[i].bit_offset = static_cast<uint32_t>(ax) & 7;
    }

    // The nominal AT pixels lie in the row registers: their bits come from fixed shifts.
    const bool nominal = IsNominalAt(kTemplate, g->at);
    int32_t result = DECODE_COMPLETE;
    while (g->row < g->height) {
        if (g->row_start_pending) {
            if (g->tpgdon) {
                const int32_t sltp = MqDecode(&mq, g->sltp_context);
                if (sltp < 0) {
                    result = DECODE_MORE_INPUT;
                    break;
                }
                g->ltp ^= static_cast<uint32_t>(sltp);
            }
            for (uint32_t i = 0; i < g->at_pixels; ++i) {
                const int32_t ay = g->at[2 * i + 1];
                if (ay == 0) {
                    g->at_row_buffers[i] = g->ring[g->row_map[0]];
                } else {
                    const uint64_t h = g->history_rows;
                    g->at_row_buffers[i] = g->history[(uint64_t{g->row} + h + ay) % h];
                }
            }
            g->row_start_pending = 0;
        }
        uint8_t* const current = g->ring[g->row_map[0]];
        if (g->tpgdon && g->ltp) {
            // T.88 6.2.5.7: a typical row repeats the row above.
            std::memcpy(current, g->ring[g->row_map[1]], g->row_bytes);
        } else if ((mq.init_pending && !MqFinishInit(&mq)) ||
                   !DecodeRowPixels<kTemplate>(g, mq, at_readers, nominal)) {
            mq.status = kMqStatusNeedInput;
            result = DECODE_MORE_INPUT;
            break;
        } else {
            mq.status = kMqStatusReady;
        }

        const int32_t delivered = sink.take_row(sink.context, current, g->row);
        if (delivered != 1) {
            g->callback_stopped = 1;
            result = delivered;
            break;
        }
        if (g->history_rows != 0) {
            std::memcpy(g->history[g->row % g->history_rows], current, g->row_bytes);
        }

        ++g->row;
        g->column = 0;
        g->row_start_pending = 1;
        if constexpr (T::kThreeRows) g->row_map[2] = g->row_map[1];
        g->row_map[1] = g->row_map[0];
        g->row_map[0] =
            static_cast<int32_t>((static_cast<uint32_t>(g->row_map[0]) + 1) % T::kParams.rows_held);
    }
    *taken = static_cast<uint32_t>(mq.next - start);
    return result;
}

}  // namespace

uint32_t GenericRowContextBytes(uint8_t gb_template) {
    return kDecodeStatesBytes + kGenericTemplates[gb_template & 3].contexts;
}

int32_t InitGenericRows(GenericRegionDecoder* g, MqDecoder* mq, const Allocator& allocator,
                        const GenericRowParams& parameters, uint8_t* contexts) {
    std::memset(g, 0, sizeof(*g));
    g->decoder = mq;
    g->allocator = allocator;
    if (contexts == nullptr) mq->contexts = nullptr;
    if (parameters.gb_template > 3) return FLT_ERR_UNSUPPORTED;
    const GenericTemplateParams& params = kGenericTemplates[parameters.gb_template];
    g->gb_template = parameters.gb_template;
    g->at_pixels = params.at_pixels;
    std::memcpy(g->at, parameters.at, sizeof(parameters.at));
    // Only AT pixels that name pixels already decoded; the readers keep to them.
    if (FirstNonCausalAtPixel(g->at, g->at_pixels) >= 0) return FLT_ERR_UNSUPPORTED;
    int32_t lowest = 0;
    for (uint32_t i = 0; i < g->at_pixels; ++i) {
        if (g->at[2 * i + 1] < lowest) lowest = g->at[2 * i + 1];
    }
    if (parameters.skip != nullptr) {
        if (parameters.skip->width != parameters.width ||
            parameters.skip->height != parameters.height) {
            return FLT_ERR_UNSUPPORTED;
        }
        g->skip = parameters.skip;
    }

    // The decision table goes just before the context states, in the same block.
    uint8_t* states = contexts;
    if (states == nullptr) {
        states = static_cast<uint8_t*>(Allocate(allocator, kDecodeStatesBytes + kContextCount));
        if (states == nullptr) return FreeGenericRows(g), FLT_ERR_NO_MEMORY;
        std::memset(states + kDecodeStatesBytes, 0, kContextCount);
        g->owns_contexts = 1;
    }
    std::memcpy(states, kDecodeStates.data(), kDecodeStatesBytes);
    mq->contexts = states + kDecodeStatesBytes;

    g->width = parameters.width;
    g->height = parameters.height;
    g->rows_held = params.rows_held;
    // Sizes from a 32-bit width cannot overflow: at most 0x20000009 bytes each.
    g->row_bytes = static_cast<uint32_t>((uint64_t{g->width} + 7) / 8);
    g->buffer_bytes = RowBufferBytes(g->width);
    for (uint32_t i = 0; i < g->rows_held; ++i) {
        g->ring[i] = static_cast<uint8_t*>(Allocate(allocator, g->buffer_bytes));
        if (g->ring[i] == nullptr) return FreeGenericRows(g), FLT_ERR_NO_MEMORY;
        std::memset(g->ring[i], 0, g->buffer_bytes);
    }
    g->history_rows = static_cast<uint32_t>(-lowest);
    for (uint32_t i = 0; i < g->history_rows; ++i) {
        g->history[i] = static_cast<uint8_t*>(Allocate(allocator, g->buffer_bytes));
        if (g->history[i] == nullptr) return FreeGenericRows(g), FLT_ERR_NO_MEMORY;
        std::memset(g->history[i], 0, g->buffer_bytes);
    }

    // Row 0 goes to the last ring buffer; the others, cleared, stand for the rows above.
    if (g->rows_held == 3) {
        g->row_map[0] = 2;
        g->row_map[1] = 1;
        g->row_map[2] = 0;
    } else {
        g->row_map[0] = 1;
        g->row_map[1] = 0;
    }
    // The SLTP context of the region's segment type, where the state order of the decoding
    // loops keeps it.
    const uint32_t sltp = SltpContext(parameters.segment_type, parameters.gb_template);
    g->sltp_context =
        parameters.gb_template == 0 && IsNominalAt(0, g->at) ? NominalSlot0(sltp) : sltp;
    g->tpgdon = parameters.tpgdon ? 1 : 0;
    g->ltp = 0;
    g->row_start_pending = 1;
    return FLT_SUCCESS;
}

int32_t DecodeGenericRows(GenericRegionDecoder* g, uint32_t* taken, const GenericRowSink& sink) {
    switch (g->gb_template) {
        case 0:
            return DecodeRowsT<0>(g, taken, sink);
        case 1:
            return DecodeRowsT<1>(g, taken, sink);
        case 2:
            return DecodeRowsT<2>(g, taken, sink);
        default:
            return DecodeRowsT<3>(g, taken, sink);
    }
}

void FreeGenericRows(GenericRegionDecoder* g) {
    if (g->owns_contexts && g->decoder != nullptr && g->decoder->contexts != nullptr) {
        Release(g->allocator, g->decoder->contexts - kDecodeStatesBytes);
        g->decoder->contexts = nullptr;
    }
    g->owns_contexts = 0;
    for (uint8_t*& buffer : g->ring) {
        Release(g->allocator, buffer);
        buffer = nullptr;
    }
    for (uint8_t*& buffer : g->history) {
        Release(g->allocator, buffer);
        buffer = nullptr;
    }
}

}  // namespace jb2
