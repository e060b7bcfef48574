// The page decoder over the public JBIG2 test streams: every page of every file against the
// pixels it must decode to. Prints one line per file (pass, fail, not yet supported); a file
// the expected-to-fail table does not list must pass, and no file may ever decode "successfully"
// into other pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/malloc_allocator.h"
#include "host/status.h"
#include "page/jbig2_document.h"
#include "page/page_decoder.h"
#include "support/jbig2_suites.h"

namespace {

constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;
constexpr jb2::DecodeLimits kLimits{uint64_t{1} << 30, uint64_t{1} << 30};

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
    int32_t status = FLT_SUCCESS;
    jb2::DecodeError error{};
    jb2::Bitmap bitmap{};
};

Outcome DecodePage(const std::vector<uint8_t>& bytes, uint32_t page,
                   const jb2::DecodeLimits& limits = kLimits,
                   const jb2::Allocator& allocator = kAllocator) {
    Outcome outcome;
    jb2::Jbig2Document document;
    outcome.status = jb2::OpenJbig2Document(allocator, bytes.data(), bytes.size(), false, &document,
                                            &outcome.error);
    if (outcome.status != FLT_SUCCESS) return outcome;
    outcome.status = jb2::DecodeSharedSegments(&document, limits, &outcome.error);
    if (outcome.status == FLT_SUCCESS) {
        outcome.status =
            jb2::DecodeJbig2Page(document, page - 1, limits, &outcome.bitmap, &outcome.error);
    }
    jb2::CloseJbig2Document(&document);
    return outcome;
}

// Whether the bitmap equals the expected pixels from (x0, y0) on (the expected image cropped
// to the bitmap's size).
bool SamePixels(const jb2::Bitmap& bitmap, uint32_t width, uint32_t height,
                const std::vector<uint8_t>& rows, uint32_t x0, uint32_t y0) {
    if (bitmap.width + x0 > width || bitmap.height + y0 > height) return false;
    if (x0 == 0 && y0 == 0 && (bitmap.width != width || bitmap.height != height)) return false;
    const size_t stride = (size_t(width) + 7) / 8;
    for (uint32_t y = 0; y < bitmap.height; ++y) {
        for (uint32_t x = 0; x < bitmap.width; ++x) {
            const uint32_t expected =
                (rows[(y + y0) * stride + (x + x0) / 8] >> (7 - ((x + x0) & 7))) & 1;
            if (jb2::GetPixel(bitmap, x, y) != expected) return false;
        }
    }
    return true;
}

std::string ErrorText(const jb2::DecodeError& error) {
    std::string text = error.reason != nullptr ? error.reason : "(no reason)";
    if (error.has_segment) {
        text += " (page " + std::to_string(error.page) + ", segment " +
                std::to_string(error.segment) + ", type " + std::to_string(error.segment_type) +
                ")";
    }
    return text;
}

TEST(CodecPageSuites, EveryStreamDecodesIntoItsPixelsOrIsAnExpectedFailure) {
    const std::string dir = jb2test::SuitesDirectory();
    if (dir.empty()) GTEST_SKIP() << "no jbig2-suites folder at " << JB2_SUITES_DIR;
    int passed = 0, failed = 0, not_yet = 0;
    for (const auto& c : jb2test::SuiteCases()) {
        const std::vector<uint8_t> bytes = ReadFile(dir + "/" + c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> rows;
        Outcome reference;
        if (c.expected.empty()) {
            // Annex H: page 2 holds the pixels pages 1 and 3 are compared with.
            reference = DecodePage(bytes, 2);
            if (reference.status == FLT_SUCCESS) {
                width = reference.bitmap.width;
                height = reference.bitmap.height;
                rows.assign(reference.bitmap.data,
                            reference.bitmap.data + size_t(reference.bitmap.stride) * height);
            }
        } else {
            ASSERT_TRUE(jb2test::ReadPbm(dir + "/" + c.expected, &width, &height, &rows))
                << c.expected;
        }
        Outcome outcome = DecodePage(bytes, c.page);
        const bool expected_to_fail = jb2test::ExpectedToFailForNow(c.file);
        const std::string name = c.file + (c.page > 1 ? " page " + std::to_string(c.page) : "");
        const bool annex_h_has_reference = !c.expected.empty() || reference.status == FLT_SUCCESS;
        if (outcome.status == FLT_SUCCESS) {
            const bool same = annex_h_has_reference &&
                              SamePixels(outcome.bitmap, width, height, rows, c.crop_x, c.crop_y);
            if (c.expected.empty() && c.page == 2 && same) {
                // Page 2 against itself proves nothing; annex-h's pages are 64 x 56 and 37 x 8.
                EXPECT_EQ(outcome.bitmap.width, 64u);
                EXPECT_EQ(outcome.bitmap.height, 56u);
            }
            if (c.expected.empty() && c.page == 3) {
                EXPECT_EQ(outcome.bitmap.width, 37u);
                EXPECT_EQ(outcome.bitmap.height, 8u);
            }
            std::printf(
                "%-60s %s%s\n", name.c_str(), same ? "pass" : "FAIL: other pixels",
                same && expected_to_fail ? " (listed as expected to fail: update the table)" : "");
            // Never success with pixels that were not decoded, whatever the table says.
            EXPECT_TRUE(same) << name << ": decoded into other pixels than " << c.expected;
            same ? ++passed : ++failed;
        } else {
            const bool unsupported = outcome.error.not_supported != 0;
            std::printf("%-60s %s: %s\n", name.c_str(), unsupported ? "not yet supported" : "fail",
                        ErrorText(outcome.error).c_str());
            unsupported ? ++not_yet : ++failed;
            if (!expected_to_fail && !c.may_refuse) {
                ADD_FAILURE() << name << ": " << ErrorText(outcome.error);
            }
        }
        jb2::FreeBitmap(kAllocator, &outcome.bitmap);
        jb2::FreeBitmap(kAllocator, &reference.bitmap);
    }
    std::printf("%d passed, %d failed, %d not yet supported\n", passed, failed, not_yet);
}

// Limits of 0 stand for none (`--max-pixels 0`): every stream decodes as under the limits above,
// symbols, patterns, text and halftone regions included; so it does with an allocator that
// cannot reallocate, whose pages of unknown height grow by copying into a new block.
TEST(CodecPageSuites, NoLimitAndNoReallocationDecodeAsTheLimitsDo) {
    const std::string dir = jb2test::SuitesDirectory();
    if (dir.empty()) GTEST_SKIP() << "no jbig2-suites folder at " << JB2_SUITES_DIR;
    jb2::Allocator copying = kAllocator;
    copying.reallocate = nullptr;
    for (const auto& c : jb2test::SuiteCases()) {
        SCOPED_TRACE(c.file + " page " + std::to_string(c.page));
        const std::vector<uint8_t> bytes = ReadFile(dir + "/" + c.file);
        Outcome limited = DecodePage(bytes, c.page, kLimits, copying);
        Outcome unlimited = DecodePage(bytes, c.page, jb2::DecodeLimits{0, 0});
        EXPECT_EQ(unlimited.status, limited.status) << ErrorText(unlimited.error);
        if (limited.status == FLT_SUCCESS && unlimited.status == FLT_SUCCESS) {
            const size_t bytes_of = size_t(limited.bitmap.stride) * limited.bitmap.height;
            EXPECT_EQ(unlimited.bitmap.width, limited.bitmap.width);
            EXPECT_EQ(unlimited.bitmap.height, limited.bitmap.height);
            EXPECT_TRUE(bytes_of == 0 || unlimited.bitmap.height != limited.bitmap.height ||
                        std::memcmp(unlimited.bitmap.data, limited.bitmap.data, bytes_of) == 0);
        }
        jb2::FreeBitmap(kAllocator, &limited.bitmap);
        jb2::FreeBitmap(kAllocator, &unlimited.bitmap);
    }
}

}  // namespace
