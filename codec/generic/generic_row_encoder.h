// The pixel loop of generic region encoding (T.88 6.2.5, MQ coding, no MMR), shared by the
// filter, which codes rows fetched from the host, and the codec, which codes bitmaps held in
// memory (symbol bitmaps and whole regions). It codes one row at a time from row buffers with
// kRowMargin zero bytes on either side, into any byte sink of the MQ encoder.
#pragma once

#include <cstdint>
#include <cstring>

#include "format/templates.h"
#include "mq/mq_encoder.h"

namespace jb2 {
namespace row_coding {
// Every row buffer has kRowMargin zero bytes before its first pixel and after its
// width / 8 + 10 bytes, so that the 64-bit windows below may reach any AT column (-128 to 127)
// and the columns left of the image without a range test: those bytes are never written with a
// pixel, and the right margin is cleared with every fetch.
inline constexpr uint32_t kRowMargin = 24;

// 64 pixels of a row starting at byte `byte` (which may lie in the margins), leftmost pixel in
// the most significant bit.
inline uint64_t Load64(const uint8_t* row, int32_t byte) {
    uint64_t word;
    std::memcpy(&word, row + byte, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// Far right of every column: what NextDiffering gives for a row white from `from` on.
inline constexpr int64_t kFarRight = int64_t{1} << 40;

// The first pixel at column `from` or right of it that is black (kColour 0) or white
// (kColour 1), eight bytes per step. Columns left of the image and from the width on are
// white: for kColour 0 a row without a black pixel from `from` on gives kFarRight, for
// kColour 1 the width is the first white column at the latest. Positions are 64-bit so that no
// sum with an AT offset or a span can overflow.
template <uint32_t kColour>
inline int64_t NextDiffering(const uint8_t* row, int64_t from, int64_t width) {
    constexpr uint64_t kFlip = kColour != 0 ? ~uint64_t{0} : 0;
    if (from < 0) {
        if constexpr (kColour != 0) return from;
        from = 0;
    }
    if (from >= width) return kColour != 0 ? from : kFarRight;
    const int64_t last_byte = (width - 1) >> 3;
    int64_t byte = from >> 3;
    uint64_t word =
        (Load64(row, static_cast<int32_t>(byte)) ^ kFlip) & (~uint64_t{0} >> (from & 7));
    while (word == 0) {
        byte += 8;
        // Every pixel up to the width is of kColour.
        if (byte > last_byte) return kColour != 0 ? width : kFarRight;
        word = Load64(row, static_cast<int32_t>(byte)) ^ kFlip;
    }
    const int64_t found = byte * 8 + __builtin_clzll(word);
    // Bits past the width are clear: a white one found there stands for the width.
    return found < width ? found : width;
}

// The next pixel of the other colour in one row from a column on, remembered while the
// queries move right: a query at or left of the pixel found last gives it again.
template <uint32_t kColour>
struct RunScan {
    const uint8_t* row;
    int64_t next;  // first differing pixel at or right of the last query; kNoScan at first
    int64_t At(int64_t from, int64_t width) {
        if (from > next) next = NextDiffering<kColour>(row, from, width);
        return next;
    }
};

// Left of every query (the leftmost is column -4 - 128).
inline constexpr int64_t kNoScan = -(int64_t{1} << 40);

// What a row source adds to pixel x's context, as the columns x + low to x + high of its row.
struct Span {
    int32_t low, high;
};

// Per template: the columns of each fixed row in the context (T.88 6.2.5.3 with the format's
// numbering: the newest window pixel, in bit 0, is column x + lookahead - 1 of row y-1, that
// plus the start column of row y-2, and x - 1 of the current row).
template <int T>
struct TemplateSpans {
    static constexpr GenericTemplateParams p = kGenericTemplates[T];
    static constexpr int32_t Bits(uint32_t mask) {
        int32_t n = 0;
        while (mask != 0) {
            n += static_cast<int32_t>(mask & 1);
            mask >>= 1;
        }
        return n;
    }
    static constexpr int32_t kHigh1 = p.lookahead - 1;
    static constexpr int32_t kHigh2 = p.lookahead - 1 + p.row2_start;
    static constexpr Span row0 = {-Bits(p.mask[0]), -1};
    static constexpr Span row1 = {kHigh1 - Bits(p.mask[1]) + 1, kHigh1};
    static constexpr Span row2 = {kHigh2 - Bits(p.mask[2]) + 1, kHigh2};
};

// Columns x + low to x + 7 + high of a window whose bit 39 is column x.
constexpr uint64_t AheadMask(Span span) {
    return ((uint64_t{1} << (span.high - span.low + 8)) - 1) << (32 - span.high);
}

// Bit b of a byte moved to bit 4b: eight pixels' AT bits spread one to a nibble.
constexpr uint32_t SpreadBits(uint32_t byte) {
    uint32_t spread = 0;
    for (int b = 0; b < 8; ++b) spread |= ((byte >> b) & 1) << (4 * b);
    return spread;
}
struct SpreadTable {
    uint32_t bits[256];
};
constexpr SpreadTable MakeSpreadTable() {
    SpreadTable table{};
    for (uint32_t i = 0; i < 256; ++i) table.bits[i] = SpreadBits(i);
    return table;
}
inline constexpr SpreadTable kSpreadTable = MakeSpreadTable();
inline constexpr const uint32_t* kSpreadBits = kSpreadTable.bits;

// The state index's Qe of a context state byte.
inline uint32_t qe_of(uint8_t state) {
    return kMqQe[state & 0x7F];
}

// The scans of every row that a context reads, for runs of one colour (kColour 0 white,
// 1 black).
template <int kAt, uint32_t kColour>
struct RowScans {
    RunScan<kColour> row0, row1, row2, at[4];
    RowScans(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, uint8_t* const* at_rows)
        : row0{r0, kNoScan}, row1{r1, kNoScan}, row2{r2, kNoScan} {
        for (int j = 0; j < 4; ++j) at[j] = {j < kAt ? at_rows[j] : nullptr, kNoScan};
    }

    // Pixel x and its context are all of kColour, the context's MPS is kColour and its Qe is
    // qe. While A - j * Qe stays at 0x8000 or above, each MPS decision of the run only takes
    // Qe from A and adds it to C, so the decisions up to the first pixel whose context or value
    // differs are made at once, as many as A allows. Returns how many were made (0: none).
    template <typename S>
    int64_t Steps(MqEncoder& e, uint32_t qe, int64_t x, int64_t w, const int64_t* at_dx) {
        constexpr bool kThreeRows = S::p.rows_held == 3;
        int64_t n = w - x;
        int64_t m = row0.At(x, w) - x;
        if (m < n) n = m;
        m = row1.At(x + S::row1.low, w) - x - S::row1.high;
        if (m < n) n = m;
        if constexpr (kThreeRows) {
            m = row2.At(x + S::row2.low, w) - x - S::row2.high;
            if (m < n) n = m;
        }
        for (int j = 0; j < kAt; ++j) {
            m = at[j].At(x + at_dx[j], w) - x - at_dx[j];
            if (m < n) n = m;
        }
        if (n <= 0) return 0;
        const uint32_t room = e.a - 0x8000;
        uint64_t steps = static_cast<uint64_t>(n);
        if (steps * qe > room) steps = room / qe;
        e.a -= static_cast<uint32_t>(steps) * qe;
        e.c += static_cast<uint32_t>(steps) * qe;
        return static_cast<int64_t>(steps);
    }
};

// Codes the pixels of one row with template T (T.88 6.2.5.3, numbered as the format fixes it),
// up to sixteen pixels per chunk. Each row, the current one included, is read through a 64-bit
// window loaded once per chunk from byte k - 3, so that pixel x = 8k + i takes columns x + low
// to x + high of it with one shift and mask; each AT pixel has a window of its own AT row at
// its column offset. The encoder knows the whole current row, so no context waits for a
// decision.
//
// Runs: where the context is 0 (every template and AT pixel white) with MPS 0 and the pixel is
// white, or the context has every pixel black with MPS 1 and the pixel is black, each decision
// is "A -= Qe, C += Qe" with no state change as long as A stays at 0x8000 or above, so k such
// decisions are made at once: A -= k * Qe, C += k * Qe. The span is found with word-wide scans
// of each row for the next pixel of the other colour; the coded bytes are those of one decision
// at a time.
template <int T, typename Sink>
inline void CodeRowPixels(MqEncoder& e, Sink& out, const uint8_t* row0, const uint8_t* row1,
                          const uint8_t* row2, uint8_t* const* at_rows, const int8_t* at,
                          uint32_t width) {
    using S = TemplateSpans<T>;
    constexpr GenericTemplateParams p = S::p;
    constexpr bool kThreeRows = p.rows_held == 3;
    constexpr int kAt = p.at_pixels;
    constexpr int32_t kShift0 = 39 - S::row0.high;
    constexpr int32_t kShift1 = 39 - S::row1.high;
    constexpr int32_t kShift2 = 39 - S::row2.high;
    constexpr uint32_t kFull = p.contexts - 1;  // every template pixel black
    // The window bits of the pixels that the contexts of pixels x to x + 7 read from the fixed
    // rows, pixel x at bit 39 (none of row y-2 with two rows held).
    constexpr uint64_t kAhead0 = uint64_t{0xFF} << 32;
    constexpr uint64_t kAhead1 = AheadMask(S::row1);
    constexpr uint64_t kAhead2 = kThreeRows ? AheadMask(S::row2) : 0;
    const int64_t w = width;

    int32_t at_byte[4] = {};   // byte offset of each AT window from byte k - 3
    int32_t at_align[4] = {};  // shift that brings the AT pixel of pixel 8k to bit 39
    int64_t at_dx[4] = {};
    for (int j = 0; j < kAt; ++j) {
        at_dx[j] = at[2 * j];
        at_byte[j] = (at[2 * j] >> 3) - 3;  // arithmetic shift: floor(dx / 8)
        at_align[j] = at[2 * j] & 7;
    }
    RowScans<kAt, 0> white = {row0, row1, row2, at_rows};
    RowScans<kAt, 1> black = {row0, row1, row2, at_rows};
    // The coder's registers in this frame, so that they stay in machine registers.
    MqEncoder coder = e;
    uint8_t* const contexts = coder.contexts;

    constexpr int32_t kChunk = 16;
    int64_t x = 0;
    while (x < w) {
        // The windows of the chunk holding x, shifted on by one pixel per decision: pixel x
        // is always bit 39 of w0, its AT pixels bit 39 of their windows.
        const int32_t k = static_cast<int32_t>(x >> 3);
        const int64_t x0 = int64_t{k} * 8;
        int32_t i = static_cast<int32_t>(x - x0);
        uint64_t w0 = Load64(row0, k - 3) << i;
        uint64_t w1 = Load64(row1, k - 3) << i;
        uint64_t w2 = kThreeRows ? Load64(row2, k - 3) << i : 0;
        uint64_t wa[4] = {};
        for (int j = 0; j < kAt; ++j) {
            wa[j] = Load64(at_rows[j], k + at_byte[j]) << (at_align[j] + i);
        }
        // With four AT pixels, their bits for the next sixteen pixels as nibbles, A1 highest,
        // the next pixel's nibble in bits 60 to 63: one shift per decision instead of four.
        uint64_t at_bits = 0;
        if constexpr (kAt == 4) {
            for (int j = 0; j < 4; ++j) {
                const uint64_t first = kSpreadBits[static_cast<uint32_t>(wa[j] >> 32) & 0xFF];
                const uint64_t second = kSpreadBits[static_cast<uint32_t>(wa[j] >> 24) & 0xFF];
                at_bits |= ((first << 32) | second) << (3 - j);
            }
        }
        // Up to sixteen pixels from one set of windows: pixel 8k + 15 still has every column
        // its context reads (up to 8k + 17, and 8k + 24 for the look ahead of runs) inside them.
        const int32_t count = w - x0 < kChunk ? static_cast<int32_t>(w - x0) : kChunk;
        // The context of the pixel at bit 39, and the step to the next pixel.
        auto context_now = [&]() {
            // Each field shifted straight to its place in the context number, then masked.
            uint32_t context =
                static_cast<uint32_t>(w0 >> (kShift0 - p.shift[0])) & (p.mask[0] << p.shift[0]);
            context |=
                static_cast<uint32_t>(w1 >> (kShift1 - p.shift[1])) & (p.mask[1] << p.shift[1]);
            if constexpr (kThreeRows) {
                context |=
                    static_cast<uint32_t>(w2 >> (kShift2 - p.shift[2])) & (p.mask[2] << p.shift[2]);
            }
            if constexpr (kAt == 4) {
                context |= static_cast<uint32_t>(at_bits >> 60);
            } else {
                context |= static_cast<uint32_t>(wa[0] >> 39) & 1;
            }
            return context;
        };
        auto next_pixel = [&]() {
            w0 <<= 1;
            w1 <<= 1;
            if constexpr (kThreeRows) w2 <<= 1;
            if constexpr (kAt == 4) {
                at_bits <<= 4;
            } else {
                wa[0] <<= 1;
            }
        };
        // A run is tried only where the fixed pixels show that it reaches eight pixels: a
        // shorter one would cost more in scans than it saves. A chunk that starts with no such
        // run is coded without looking for one (a run starting inside it waits for the next).
        auto white_ahead = [&]() {
            return ((w0 & kAhead0) | (w1 & kAhead1) | (w2 & kAhead2)) == 0;
        };
        auto black_ahead = [&]() {
            return ((~w0 & kAhead0) | (~w1 & kAhead1) | (~w2 & kAhead2)) == 0;
        };
        if (!white_ahead() && !black_ahead()) {
            for (; i < count; ++i) {
                MqEncode(coder, context_now(), static_cast<uint32_t>(w0 >> 39) & 1, out);
                next_pixel();
            }
            x = x0 + count;
            continue;
        }
        for (; i < count; ++i) {
            const uint32_t context = context_now();
            const uint32_t bit = static_cast<uint32_t>(w0 >> 39) & 1;
            // A run: the pixel white in context 0 or black in the all-black context, that
            // value the context's MPS.
            int64_t steps = 0;
            if ((context | bit) == 0 && white_ahead() && contexts[0] < 0x80) {
                steps = white.template Steps<S>(coder, qe_of(contexts[0]), x0 + i, w, at_dx);
            } else if (context == kFull && bit == 1 && black_ahead() && contexts[kFull] >= 0x80) {
                steps = black.template Steps<S>(coder, qe_of(contexts[kFull]), x0 + i, w, at_dx);
            }
            if (steps != 0) {
                x = x0 + i + steps;
                break;
            }
            MqEncode(coder, context, bit, out);
            next_pixel();
        }
        if (i == count) x = x0 + count;
    }
    e = coder;
}

}  // namespace row_coding
}  // namespace jb2
