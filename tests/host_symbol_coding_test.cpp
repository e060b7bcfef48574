// Symbol coding (jb2 encode --symbols): the files it writes decode, in jbig2dec, into exactly
// the pixels of the page, on rendered text, scans and the edge cases of the mark finder; the
// chosen file is never larger than the generic region with --optimize.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "jb2host/images/image_files.h"
#include "jb2host/jbig2/filter_library.h"
#include "jb2host/symbols/symbol_coding.h"
#include "jb2host/system/files.h"
#include "support/peer_decoders.h"
#include "support/temp_dir.h"

namespace {

using jb2host::Image;

const std::string kShared = "/work/shared";

jb2host::FilterLibrary& Library() {
    static auto library = jb2host::FilterLibrary::LoadFrom(JB2_FILTER_PATH);
    return *library;
}

peer_support::Pixels PixelsOf(const Image& image) {
    peer_support::Pixels p{
        static_cast<int32_t>(image.width()), static_cast<int32_t>(image.height()), {}};
    for (uint32_t y = 0; y < image.height(); ++y) {
        auto row = image.row(y);
        p.rows.insert(p.rows.end(), row.begin(), row.end());
    }
    peer_support::ClearPadding(p);
    return p;
}

// Encodes the symbol-coded file alone and checks jbig2dec reads it into the image's pixels.
void ExpectJbig2decReadsBack(const Image& image, const std::string& name,
                             jb2host::SymbolCodingStats* stats = nullptr) {
    if (access(peer_support::kJbig2dec, X_OK) != 0) GTEST_SKIP() << "jbig2dec is not installed";
    test_support::TempDir dir;
    auto file = jb2host::EncodeSymbolCodedFile(image, {}, Library(), stats);
    ASSERT_TRUE(file.ok()) << file.error().message;
    const std::string path = dir.file(name + ".jb2");
    ASSERT_TRUE(jb2host::WriteWholeFile(path, *file).ok());
    auto decoded = peer_support::Jbig2decPixels(path, dir.file(name + ".pbm"));
    ASSERT_TRUE(decoded.has_value()) << name << ": jbig2dec refused the file";
    EXPECT_TRUE(*decoded == PixelsOf(image)) << name << ": other pixels";
}

Image Drawn(uint32_t width, uint32_t height, const std::vector<std::string>& rows) {
    auto image = Image::Create(width, height);
    for (uint32_t y = 0; y < rows.size(); ++y) {
        for (uint32_t x = 0; x < rows[y].size(); ++x) {
            if (rows[y][x] == '#') image->set_pixel(x, y, true);
        }
    }
    return std::move(*image);
}

// Small pages that exercise the mark finder and the coding: diagonal joins (8-connected),
// identical and nearly identical marks, marks too large for a symbol, a blank page.
TEST(SymbolCoding, SmallPagesDecodeBackExactly) {
    struct Case {
        const char* name;
        uint32_t width, height;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"blank", 16, 4, {}},
        {"one-pixel", 9, 3, {"", "    #"}},
        {"diagonal", 8, 4, {"#", " #", "  #", "   #"}},
        {"same-and-near",
         40,
         6,
         {" ###    ###    ###    ####   #", "#   #  #   #  #   #  #   #   #",
          "#   #  #   #  #   #  #   #   #", " ###    ###    ## #   ###    #"}},
        {"edges", 17, 3, {"#               #", "                 ", "#               #"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectJbig2decReadsBack(Drawn(c.width, c.height, c.rows), c.name);
    }
}

// A large mark (beyond the symbol size) goes to the residue region beside symbols.
TEST(SymbolCoding, LargeMarksGoToTheResidue) {
    auto image = Image::Create(700, 320);
    for (uint32_t x = 10; x < 690; ++x) image->set_pixel(x, 5, true);  // a rule
    for (uint32_t i = 0; i < 40; ++i) {
        for (uint32_t y = 0; y < 9; ++y) {
            for (uint32_t x = 0; x < 6; ++x) {
                if ((x + y + i % 3) % 4 != 0)
                    image->set_pixel(20 + i * 16 + x, 100 + y + i % 2, true);
            }
        }
    }
    jb2host::SymbolCodingStats stats;
    ExpectJbig2decReadsBack(*image, "residue", &stats);
    EXPECT_GT(stats.residue_bytes, 0u);
    EXPECT_GT(stats.symbols, 0u);
}

// Rendered text and scans decode back exactly; the chosen file is never larger than the
// generic region with --optimize.
TEST(SymbolCoding, RenderedTextAndScansDecodeBackExactly) {
    const std::string pages[] = {
        kShared + "/jbig2-suites/symbol/gs-helv10-300-sym.pbm",
        kShared + "/jbig2-suites/symbol/gs-courier10-200-sym.pbm",
        kShared + "/jbig2-suites/symbol/ccitt2-sym.pbm",
        kShared + "/conformance/page-042.pbm",
    };
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        if (access(page.c_str(), R_OK) != 0) continue;
        auto image = jb2host::ReadPbm(page);
        ASSERT_TRUE(image.ok()) << image.error().message;
        jb2host::SymbolCodingStats stats;
        ExpectJbig2decReadsBack(*image, "page", &stats);
        EXPECT_GT(stats.symbols, 0u);
        jb2host::SymbolCodingStats chosen;
        auto file = jb2host::EncodeSymbolJbig2(*image, {}, Library(), {}, &chosen);
        ASSERT_TRUE(file.ok()) << file.error().message;
        EXPECT_LE(file->size(), chosen.generic_file_bytes);
        std::printf("%s: %u symbols, %u instances (%u refined), symbol file %llu bytes, -O %llu\n",
                    page.c_str(), stats.symbols, stats.instances, stats.refined,
                    static_cast<unsigned long long>(stats.symbol_file_bytes),
                    static_cast<unsigned long long>(chosen.generic_file_bytes));
    }
}

}  // namespace
