// The codec's bitmap: combining one bitmap into another at any offset, with every operator,
// against a pixel-by-pixel reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/bitmap.h"
#include "common/malloc_allocator.h"
#include "host/status.h"

namespace {

// Checks bitmap creation and composition with randomised and exhaustive cases. The two composition
// tests fill a destination and a source with random pixels, snapshot the destination, compose in
// place, then compare each destination pixel with a one-pixel model of the operator, or with the
// snapshot where the source does not reach. The remaining tests look at raw bytes, covering zeroed
// storage, allocation failure and the padding bits at the end of a row. Bitmaps are freed through
// the same allocator that created them.
constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;

// Both inputs must be 0 or 1, and the result then is too. XNOR is written as 1 ^ old ^ new because
// a bitwise complement would also set the upper 31 bits: for 1 and 1 it gives 1, for 1 and 0 it
// gives 0. Replace lands in the default branch and ignores the old pixel.
uint32_t Reference(uint32_t old_pixel, uint32_t new_pixel, jb2::CombinationOperator op) {
    switch (op) {
        case jb2::kCombineOr:
            return old_pixel | new_pixel;
        case jb2::kCombineAnd:
            return old_pixel & new_pixel;
        case jb2::kCombineXor:
            return old_pixel ^ new_pixel;
        case jb2::kCombineXnor:
            return 1 ^ old_pixel ^ new_pixel;
        default:
            return new_pixel;
    }
}

// Writes only pixels within the width, so the padding bits keep whatever creation left there,
// which the tail check in the first composition test depends on.
void FillRandom(jb2::Bitmap* bitmap, std::mt19937* random) {
    for (uint32_t y = 0; y < bitmap->height; ++y)
        for (uint32_t x = 0; x < bitmap->width; ++x) jb2::SetPixel(bitmap, x, y, (*random)() & 1);
}

TEST(CodecBitmap, ComposeMatchesPixelReferenceAtEveryOffsetAndOperator) {
    // The fixed seed lets a failing trial number be reproduced by running the test again.
    std::mt19937 random(7);
    for (int trial = 0; trial < 800; ++trial) {
        // Five operators and two scales share no factor, so each operator meets both scales, 80
        // trials per pairing.
        const auto op = static_cast<jb2::CombinationOperator>(trial % 5);
        // Half the trials wide enough for whole source bytes inside the destination rows.
        const uint32_t scale = trial % 2 ? 5 : 1;
        jb2::Bitmap page{}, symbol{};
        ASSERT_EQ(
            jb2::CreateBitmap(kAllocator, 1 + random() % (40 * scale), 1 + random() % 9, 0, &page),
            FLT_SUCCESS);
        ASSERT_EQ(jb2::CreateBitmap(kAllocator, 1 + random() % (30 * scale), 1 + random() % 9, 0,
                                    &symbol),
                  FLT_SUCCESS);
        FillRandom(&page, &random);
        FillRandom(&symbol, &random);
        // At scale 1 this spans -35 to 44 while symbols are at most 30 wide and pages at most 40,
        // so the symbol may be clipped at either side or miss the page completely. The arithmetic
        // is signed 64-bit to allow negative offsets.
        const int64_t x = int64_t(random() % (80 * scale)) - 35 * scale;
        const int64_t y = int64_t(random() % 20) - 10;
        jb2::Bitmap before{};
        ASSERT_EQ(jb2::CreateBitmap(kAllocator, page.width, page.height, 0, &before), FLT_SUCCESS);
        // The snapshot has to be taken before the next call, which overwrites the page in place.
        jb2::ComposeBitmap(&before, page, 0, 0, jb2::kCombineReplace);
        jb2::ComposeBitmap(&page, symbol, x, y, op);
        for (uint32_t row = 0; row < page.height; ++row) {
            for (uint32_t column = 0; column < page.width; ++column) {
                // Maps a page pixel back to symbol coordinates. With x = -3, page column 0 reads
                // symbol column 3; a negative result means the pixel lies left of or above the
                // symbol.
                const int64_t sx = column - x, sy = row - y;
                const bool inside = sx >= 0 && sy >= 0 && sx < symbol.width && sy < symbol.height;
                const uint32_t old_pixel = jb2::GetPixel(before, column, row);
                const uint32_t expected =
                    inside ? Reference(old_pixel, jb2::GetPixel(symbol, sx, sy), op) : old_pixel;
                ASSERT_EQ(jb2::GetPixel(page, column, row), expected)
                    << "trial " << trial << " at " << column << "," << row;
            }
            // The bits past the width stay 0.
            const uint32_t tail = page.width & 7;
            if (tail != 0) {
                // The leftmost pixel is the high bit, so padding sits in the low bits of the last
                // byte. A width of 13 gives tail 5 and mask 0x07.
                ASSERT_EQ(jb2::BitmapRow(page, row)[page.stride - 1] & (0xFFu >> tail), 0u);
            }
        }
        jb2::FreeBitmap(kAllocator, &page);
        jb2::FreeBitmap(kAllocator, &symbol);
        jb2::FreeBitmap(kAllocator, &before);
    }
}

// OR and XOR of sources inside the destination's columns go in seven bytes at a time, byte by
// byte again near the end of either block: every width and shift, with the source's last row at
// the end of its block and the destination's too.
TEST(CodecBitmap, ComposeInsideMatchesReferenceUpToTheEndOfEitherBlock) {
    std::mt19937 random(11);
    for (const auto op : {jb2::kCombineOr, jb2::kCombineXor}) {
        for (uint32_t width = 1; width <= 140; ++width) {
            for (uint32_t shift = 0; shift < 8; ++shift) {
                const uint32_t height = 1 + width % 3;
                jb2::Bitmap page{}, symbol{}, before{};
                // The extra width % 9 columns vary the room to the right of the source. At widths
                // divisible by 9 there is none, so the source ends exactly at the page's right
                // edge.
                ASSERT_EQ(
                    jb2::CreateBitmap(kAllocator, width + shift + width % 9, height, 0, &page),
                    FLT_SUCCESS);
                ASSERT_EQ(jb2::CreateBitmap(kAllocator, width, height, 0, &symbol), FLT_SUCCESS);
                FillRandom(&page, &random);
                FillRandom(&symbol, &random);
                ASSERT_EQ(jb2::CreateBitmap(kAllocator, page.width, height, 0, &before),
                          FLT_SUCCESS);
                jb2::ComposeBitmap(&before, page, 0, 0, jb2::kCombineReplace);
                jb2::ComposeBitmap(&page, symbol, shift, 0, op);
                for (uint32_t row = 0; row < height; ++row) {
                    for (uint32_t column = 0; column < page.width; ++column) {
                        // Rows need no test, as both bitmaps have the same height and the vertical
                        // offset is 0. Checking column >= shift first also keeps the unsigned
                        // column - shift below from wrapping.
                        const bool inside = column >= shift && column < shift + width;
                        const uint32_t old_pixel = jb2::GetPixel(before, column, row);
                        const uint32_t expected =
                            inside ? Reference(old_pixel,
                                               jb2::GetPixel(symbol, column - shift, row), op)
                                   : old_pixel;
                        ASSERT_EQ(jb2::GetPixel(page, column, row), expected)
                            << "width " << width << " shift " << shift << " at " << column << ","
                            << row;
                    }
                }
                jb2::FreeBitmap(kAllocator, &page);
                jb2::FreeBitmap(kAllocator, &symbol);
                jb2::FreeBitmap(kAllocator, &before);
            }
        }
    }
}

// A white bitmap is all 0 whether the allocator clears blocks itself (calloc) or not (its
// blocks then cleared after allocation).
TEST(CodecBitmap, CreateGivesWhiteBitmapsFromEitherAllocator) {
    // Filling each block with 0xA5 makes any byte that creation fails to clear show up as nonzero,
    // which fresh memory from malloc might hide.
    const jb2::Allocator dirty{[](void*, size_t bytes) -> void* {
                                   void* block = std::malloc(bytes);
                                   if (block != nullptr) std::memset(block, 0xA5, bytes);
                                   return block;
                               },
                               jb2::MallocRelease, nullptr, nullptr, nullptr};
    for (const jb2::Allocator* allocator : {&kAllocator, &dirty}) {
        jb2::Bitmap bitmap{};
        ASSERT_EQ(jb2::CreateBitmap(*allocator, 300, 1000, 0, &bitmap), FLT_SUCCESS);
        const size_t bytes = jb2::BitmapBytes(300, 1000);
        // Counts over the whole block rather than through GetPixel, so padding bits are covered as
        // well; 300 is not a multiple of 8, so each row has some.
        EXPECT_EQ(std::count(bitmap.data, bitmap.data + bytes, uint8_t{0}), ptrdiff_t(bytes));
        jb2::FreeBitmap(*allocator, &bitmap);
    }
}

TEST(CodecBitmap, CreateRefusesSizesBeyondMemoryAndFillsKeepTheTailClear) {
    jb2::Bitmap bitmap{};
    // Always returns null, so creation has to report the failure and leave the data pointer null,
    // however the huge size is handled.
    const jb2::Allocator refusing{[](void*, size_t) -> void* { return nullptr; },
                                  jb2::MallocRelease, nullptr, nullptr, nullptr};
    EXPECT_EQ(jb2::CreateBitmap(refusing, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, &bitmap), FLT_ERR_NO_MEMORY);
    EXPECT_EQ(bitmap.data, nullptr);
    ASSERT_EQ(jb2::CreateBitmap(kAllocator, 13, 2, 1, &bitmap), FLT_SUCCESS);
    EXPECT_EQ(jb2::BitmapRow(bitmap, 1)[0], 0xFF);
    // Columns 8 to 12 fill the top five bits, giving 0xF8; the three padding bits stay 0 even
    // though the fill value is 1.
    EXPECT_EQ(jb2::BitmapRow(bitmap, 1)[1], 0xF8);
    jb2::FreeBitmap(kAllocator, &bitmap);
    EXPECT_EQ(bitmap.data, nullptr);
}

}  // namespace
