// Symbol coding (jb2 encode --symbols): the files it writes decode, in jbig2dec, into exactly
// the pixels of the page, on rendered text, scans and the edge cases of the mark finder; the
// chosen file is never larger than the generic region with --optimize.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "jb2host/documents/documents.h"
#include "jb2host/images/image_files.h"
#include "jb2host/jbig2/filter_library.h"
#include "jb2host/jbig2/jbig2_pages.h"
#include "jb2host/symbols/symbol_coding.h"
#include "jb2host/system/files.h"
#include "support/peer_decoders.h"
#include "support/temp_dir.h"

namespace {

using jb2host::Image;

// The shared folder beside the repository (the suites folder's parent).
const std::string kShared = std::filesystem::path(JB2_SUITES_DIR).parent_path().string();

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

// The check runs before a symbol-coded file is handed out: a check that fails fails the
// encode; the default check (the page decoder) passes, and refuses other pixels.
TEST(SymbolCoding, TheDecodeBackCheckGuardsTheOutput) {
    // One irregular 10 x 10 shape scattered over the page: symbol coding beats the generic
    // region, which must code every copy's pixels again.
    std::vector<std::string> rows(200, std::string(600, ' '));
    bool shape[10][10];
    uint32_t seed = 7;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (auto& line : shape) {
        for (bool& pixel : line) pixel = next() % 5 < 3;
    }
    for (int i = 0; i < 100; ++i) {
        const size_t x = size_t(i % 20) * 30 + next() % 18;
        const size_t y = size_t(i / 20) * 40 + next() % 28;
        for (size_t r = 0; r < 10; ++r) {
            for (size_t c = 0; c < 10; ++c) {
                if (shape[r][c]) rows[y + r][x + c] = '#';
            }
        }
    }
    const Image page = Drawn(600, 200, rows);
    jb2host::SymbolFileCheck refuse = [](std::span<const uint8_t>, std::span<const Image>) {
        return jb2host::Status(jb2host::MakeError("decodes differently"));
    };
    const jb2host::EncodeOptions options;
    jb2host::SymbolCodingStats first;
    auto refused = jb2host::EncodeSymbolJbig2(page, options, Library(), refuse, &first);
    ASSERT_FALSE(refused.ok()) << "the generic region alone was smaller";
    EXPECT_NE(refused.error().message.find("decodes differently"), std::string::npos);
    jb2host::SymbolCodingStats stats;
    auto checked = jb2host::EncodeSymbolJbig2(page, options, Library(), {}, &stats);
    ASSERT_TRUE(checked.ok()) << checked.error().message;
    EXPECT_TRUE(stats.symbols_used);
    EXPECT_TRUE(jb2host::CheckSymbolFile(*checked, std::span<const Image>(&page, 1), false).ok());
    const Image other = Drawn(600, 200, {"#"});
    EXPECT_FALSE(jb2host::CheckSymbolFile(*checked, std::span<const Image>(&other, 1), false).ok());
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
// generic region with --optimize. On the scan some symbols are refinements of others, in the
// page's refinement dictionary.
TEST(SymbolCoding, RenderedTextAndScansDecodeBackExactly) {
    const struct {
        std::string path;
        bool refined_symbols;
    } pages[] = {
        {kShared + "/jbig2-suites/symbol/gs-helv10-300-sym.pbm", false},
        {kShared + "/jbig2-suites/symbol/gs-courier10-200-sym.pbm", false},
        {kShared + "/jbig2-suites/symbol/ccitt2-sym.pbm", false},
        {kShared + "/conformance/page-042.pbm", true},
    };
    for (const auto& [page, refined_symbols] : pages) {
        SCOPED_TRACE(page);
        if (access(page.c_str(), R_OK) != 0) continue;
        auto image = jb2host::ReadPbm(page);
        ASSERT_TRUE(image.ok()) << image.error().message;
        jb2host::SymbolCodingStats stats;
        ExpectJbig2decReadsBack(*image, "page", &stats);
        EXPECT_GT(stats.symbols, 0u);
        if (refined_symbols) {
            EXPECT_GT(stats.refined_symbols, 0u);
        }
        jb2host::SymbolCodingStats chosen;
        auto file = jb2host::EncodeSymbolJbig2(*image, {}, Library(), {}, &chosen);
        ASSERT_TRUE(file.ok()) << file.error().message;
        jb2host::EncodeOptions optimized;
        optimized.optimize = jb2host::Optimize::kFast;
        jb2host::ImageSource source(*image);
        auto generic = jb2host::EncodeJbig2Bytes(source, optimized, Library());
        ASSERT_TRUE(generic.ok());
        EXPECT_LE(file->size(), generic->size());
        std::printf(
            "%s: %u symbols (%u refined), %u instances (%u refined), symbol file %llu "
            "bytes, -O %llu\n",
            page.c_str(), stats.symbols, stats.refined_symbols, stats.instances, stats.refined,
            static_cast<unsigned long long>(stats.symbol_bytes),
            static_cast<unsigned long long>(generic->size()));
    }
}

// The PBM images of a file of concatenated P4 images (jbig2dec's output for several pages).
std::vector<peer_support::Pixels> ReadPbms(const std::string& path) {
    auto bytes = jb2host::ReadWholeFile(path);
    std::vector<peer_support::Pixels> images;
    if (!bytes.ok()) return images;
    size_t at = 0;
    const std::vector<uint8_t>& b = *bytes;
    auto number = [&]() {
        while (at < b.size() && (b[at] == ' ' || b[at] == '\n' || b[at] == '#')) {
            if (b[at] == '#') {
                while (at < b.size() && b[at] != '\n') ++at;
            }
            ++at;
        }
        int32_t value = 0;
        while (at < b.size() && b[at] >= '0' && b[at] <= '9') value = value * 10 + (b[at++] - '0');
        return value;
    };
    while (at + 2 < b.size() && b[at] == 'P' && b[at + 1] == '4') {
        at += 2;
        peer_support::Pixels p;
        p.width = number();
        p.height = number();
        ++at;  // the single white space before the rows
        const size_t size = size_t((p.width + 7) / 8) * size_t(p.height);
        if (at + size > b.size()) break;
        p.rows.assign(b.begin() + static_cast<ptrdiff_t>(at),
                      b.begin() + static_cast<ptrdiff_t>(at + size));
        peer_support::ClearPadding(p);
        images.push_back(std::move(p));
        at += size;
    }
    return images;
}

// jbig2dec's pixels of every page of a multi-page file.
std::vector<peer_support::Pixels> Jbig2decPages(std::span<const uint8_t> file) {
    test_support::TempDir dir;
    if (!jb2host::WriteWholeFile(dir.file("doc.jb2"), file).ok()) return {};
    if (peer_support::RunProgram({peer_support::kJbig2dec, "-q", "-t", "pbm", "-o",
                                  dir.file("doc.pbm"), dir.file("doc.jb2")}) != 0) {
        return {};
    }
    return ReadPbms(dir.file("doc.pbm"));
}

Image Rows(const Image& image, uint32_t first, uint32_t end) {
    auto part = Image::Create(image.width(), end - first);
    for (uint32_t y = first; y < end; ++y) {
        std::memcpy(part->row(y - first).data(), image.row(y).data(), image.row_bytes());
    }
    return std::move(*part);
}

// Several pages in one file: a global dictionary of the symbols pages share, a page that is
// smaller as the generic region alone beside symbol-coded ones; jbig2dec reads every page
// exactly, and two halves of one text page are smaller together than apart.
TEST(SymbolCoding, SeveralPagesShareOneDictionary) {
    if (access(peer_support::kJbig2dec, X_OK) != 0) GTEST_SKIP() << "jbig2dec is not installed";
    const std::string text = kShared + "/jbig2-suites/symbol/gs-helv10-300-sym.pbm";
    std::vector<Image> mixed;
    for (int i = 1; i <= 3; ++i) {
        const std::string path =
            kShared + "/jbig2-suites/symbol/three-pages-globals-page" + std::to_string(i) + ".pbm";
        if (access(path.c_str(), R_OK) != 0 || access(text.c_str(), R_OK) != 0) {
            GTEST_SKIP() << path << " is missing";
        }
        auto image = jb2host::ReadPbm(path);
        ASSERT_TRUE(image.ok());
        mixed.push_back(std::move(*image));
    }
    auto whole = jb2host::ReadPbm(text);
    ASSERT_TRUE(whole.ok());
    std::vector<Image> halves;
    halves.push_back(Rows(*whole, 0, whole->height() / 2));
    halves.push_back(Rows(*whole, whole->height() / 2, whole->height()));
    for (const std::vector<Image>* pages : {&mixed, &halves}) {
        jb2host::SymbolDocumentStats stats;
        auto file = jb2host::EncodeSymbolJbig2Document(*pages, {}, Library(), {}, &stats);
        ASSERT_TRUE(file.ok()) << file.error().message;
        const std::vector<peer_support::Pixels> decoded = Jbig2decPages(*file);
        ASSERT_EQ(decoded.size(), pages->size());
        // Every page records the same resolution (72 dpi for pages that have none), whether
        // symbol coded or the generic region alone.
        auto summary = jb2host::Jbig2Pages::Open(*file, "pages.jb2");
        ASSERT_TRUE(summary.ok()) << summary.error().message;
        for (const jb2host::Jbig2PageSummary& page : summary->pages()) {
            EXPECT_EQ(page.dpi_x, 72u);
            EXPECT_EQ(page.dpi_y, 72u);
        }
        for (size_t i = 0; i < pages->size(); ++i) {
            EXPECT_TRUE(decoded[i] == PixelsOf((*pages)[i])) << "page " << i + 1;
        }
        uint64_t apart = 0;
        for (const Image& page : *pages) {
            auto one = jb2host::EncodeSymbolJbig2(page, {}, Library());
            ASSERT_TRUE(one.ok());
            apart += one->size();
        }
        std::printf("%zu pages: %u shared symbols, %llu bytes together, %llu apart\n",
                    pages->size(), stats.global_symbols,
                    static_cast<unsigned long long>(file->size()),
                    static_cast<unsigned long long>(apart));
        // Pages that share nothing worth a global dictionary are coded alone: never larger.
        EXPECT_LE(file->size(), apart);
        if (pages == &halves) {
            EXPECT_GT(stats.global_symbols, 0u);
            EXPECT_LT(file->size(), apart);
        }
        // As PDF streams too (each page finished after the choice): no more than each page's
        // own stream.
        auto together = jb2host::EncodeSymbolPdfPages(*pages, {}, Library());
        ASSERT_TRUE(together.ok()) << together.error().message;
        uint64_t together_bytes = 0, apart_bytes = 0;
        for (const jb2host::PdfPage& page : *together) together_bytes += page.jbig2_segments.size();
        if ((*together)[0].jbig2_globals) together_bytes += (*together)[0].jbig2_globals->size();
        for (const Image& page : *pages) {
            auto one =
                jb2host::EncodeSymbolPdfPages(std::span<const Image>(&page, 1), {}, Library());
            ASSERT_TRUE(one.ok());
            apart_bytes += (*one)[0].jbig2_segments.size();
        }
        EXPECT_LE(together_bytes, apart_bytes);
    }
    // The halves as a PDF: one /JBIG2Globals stream for both pages, read by poppler.
    if (access("/usr/bin/pdfimages", X_OK) != 0) GTEST_SKIP() << "poppler-utils is missing";
    jb2host::SymbolDocumentStats stats;
    auto pdf_pages = jb2host::EncodeSymbolPdfPages(halves, {}, Library(), &stats);
    ASSERT_TRUE(pdf_pages.ok()) << pdf_pages.error().message;
    ASSERT_EQ(pdf_pages->size(), 2u);
    ASSERT_TRUE((*pdf_pages)[0].jbig2_globals);
    EXPECT_EQ((*pdf_pages)[0].jbig2_globals, (*pdf_pages)[1].jbig2_globals);
    test_support::TempDir dir;
    ASSERT_TRUE(jb2host::WriteJbig2PdfDocument(dir.file("halves.pdf"), *pdf_pages).ok());
    ASSERT_EQ(
        peer_support::RunProgram({"/usr/bin/pdfimages", dir.file("halves.pdf"), dir.file("image")}),
        0);
    for (int i = 0; i < 2; ++i) {
        const std::vector<peer_support::Pixels> image =
            ReadPbms(dir.file("image-00" + std::to_string(i) + ".pbm"));
        ASSERT_EQ(image.size(), 1u);
        EXPECT_TRUE(image[0] == PixelsOf(halves[static_cast<size_t>(i)])) << "page " << i + 1;
    }
}

// Pages as a document's coder reads them, counting the readings; page `bad` (if any) cannot be
// read.
struct CountedPages {
    std::vector<const Image*> pages;
    size_t bad = SIZE_MAX;
    std::atomic<size_t> reads{0};

    jb2host::SymbolPageReader Reader() {
        return [this](size_t p) -> jb2host::Result<std::shared_ptr<const Image>> {
            ++reads;
            if (p == bad)
                return jb2host::MakeError("page " + std::to_string(p + 1) + ": unreadable");
            return std::shared_ptr<const Image>(std::shared_ptr<const Image>(), pages[p]);
        };
    }
};

// Each page is read twice, coded alone with its candidates, then against the shared symbols
// (a PDF page decoded back on that second reading, not read a third time), and the progress
// counts both passes. A page that cannot be read fails the document with its own error,
// whatever the number of workers, and the workers take few pages after it.
TEST(SymbolCoding, DocumentPassesReadEachPageTwiceAndStopAtAFailingPage) {
    const std::string text = kShared + "/jbig2-suites/symbol/gs-helv10-300-sym.pbm";
    if (access(text.c_str(), R_OK) != 0) GTEST_SKIP() << text << " is missing";
    auto whole = jb2host::ReadPbm(text);
    ASSERT_TRUE(whole.ok());
    const uint32_t quarter = whole->height() / 4;
    std::vector<Image> quarters;
    for (uint32_t k = 0; k < 4; ++k)
        quarters.push_back(Rows(*whole, k * quarter, (k + 1) * quarter));
    CountedPages book;
    for (const Image& page : quarters) book.pages.push_back(&page);
    std::vector<std::pair<size_t, size_t>> progress;
    jb2host::SymbolDocumentStats stats;
    auto pdf = jb2host::EncodeSymbolPdfPages(
        book.pages.size(), book.Reader(), {}, Library(), 3, &stats,
        [&](size_t done, size_t total) { progress.emplace_back(done, total); });
    ASSERT_TRUE(pdf.ok()) << pdf.error().message;
    ASSERT_GT(stats.global_symbols, 0u);
    EXPECT_EQ(book.reads, 2 * book.pages.size());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(size_t{8}, size_t{8}));
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1].first, progress[i].first);

    for (unsigned jobs : {1u, 4u}) {
        CountedPages many;
        for (int i = 0; i < 40; ++i) many.pages.push_back(book.pages[i % 4]);
        many.bad = 5;
        auto failed =
            jb2host::EncodeSymbolPdfPages(many.pages.size(), many.Reader(), {}, Library(), jobs);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message, "page 6: unreadable") << "-j " << jobs;
        // The pages before it, those the other workers had started, and no more.
        EXPECT_LE(many.reads, 6 + 2 * size_t{jobs}) << "-j " << jobs;
    }
}

}  // namespace
