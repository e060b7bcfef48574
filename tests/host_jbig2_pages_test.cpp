// The page decoder through the host library and the jb2 command: files of several pages, PDF
// images sharing their /JBIG2Globals, damaged files and the pixel limits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/status.h"
#include "jb2host/documents/pdf_images.h"
#include "jb2host/images/image_files.h"
#include "jb2host/jbig2/jbig2.h"
#include "jb2host/jbig2/jbig2_pages.h"
#include "jb2host/system/files.h"
#include "support/jbig2_segments.h"
#include "support/jbig2_suites.h"
#include "support/temp_dir.h"

namespace {

using jb2host::Image;
using jb2host::Result;
using test_support::TempDir;

Image Pattern(uint32_t width, uint32_t height, uint32_t seed) {
    Image image = std::move(Image::Create(width, height).value());
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) image.set_pixel(x, y, random() % 5 == 0);
    }
    return image;
}

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// A sequential file of one page per image: each image coded by jb2 (file header, page
// information, region, end of page, end of file), its segments renumbered and given to page
// k, with a single end of file segment at the end.
std::vector<uint8_t> MultiPageFile(const std::vector<Image>& images) {
    std::vector<uint8_t> file = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01};
    PutU32(file, uint32_t(images.size()));
    uint32_t number = 0;
    for (size_t k = 0; k < images.size(); ++k) {
        auto coded = jb2host::EncodeJbig2(images[k]);
        EXPECT_TRUE(coded.ok());
        // jb2's segments: 11-byte headers (no referred-to segments, 1-byte page association).
        for (size_t at = 13; at + 11 <= coded->size();) {
            const uint8_t* header = coded->data() + at;
            const uint32_t length = uint32_t(header[7]) << 24 | uint32_t(header[8]) << 16 |
                                    uint32_t(header[9]) << 8 | header[10];
            if ((header[4] & 0x3F) != 51) {
                PutU32(file, number++);
                file.push_back(header[4]);
                file.push_back(0);
                file.push_back(uint8_t(k + 1));
                PutU32(file, length);
                file.insert(file.end(), header + 11, header + 11 + length);
            }
            at += 11 + length;
        }
    }
    PutU32(file, number);
    file.insert(file.end(), {51, 0, 0, 0, 0, 0, 0});
    return file;
}

std::string Write(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    EXPECT_TRUE(jb2host::WriteWholeFile(dir.file(name), bytes).ok());
    return dir.file(name);
}

// Runs jb2 with the arguments (none holds a space or a quote); exit status and standard error.
int Jb2(const std::string& args, const TempDir& dir, std::string* err = nullptr) {
    const std::string err_path = dir.file(".stderr");
    const int status = std::system(
        (std::string(JB2_CLI_PATH) + " " + args + " >" + dir.file(".stdout") + " 2>" + err_path)
            .c_str());
    if (err != nullptr) {
        std::ifstream in(err_path);
        std::ostringstream text;
        text << in.rdbuf();
        *err = text.str();
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HostJbig2Pages, SeveralPagesDecodeOneByOneAndOneFileWantsADirectory) {
    TempDir dir;
    const std::vector<Image> images = [] {
        std::vector<Image> made;
        made.push_back(Pattern(70, 40, 1));
        made.push_back(Pattern(33, 90, 2));
        made.push_back(Pattern(128, 9, 3));
        return made;
    }();
    const std::string path = Write(dir, "book.jb2", MultiPageFile(images));

    auto pages = jb2host::Jbig2Pages::OpenFile(path);
    ASSERT_TRUE(pages.ok()) << pages.error().message;
    EXPECT_EQ(pages->organisation(), jb2host::Jbig2Organisation::kSequential);
    EXPECT_EQ(pages->declared_pages(), 3u);
    ASSERT_EQ(pages->pages().size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(pages->pages()[k].number, k + 1);
        EXPECT_EQ(pages->pages()[k].width, images[k].width());
        Result<Image> page = pages->DecodePage(k);
        ASSERT_TRUE(page.ok()) << page.error().message;
        EXPECT_TRUE(page->SamePixels(images[k])) << "page " << k + 1;
    }
    EXPECT_FALSE(pages->DecodePage(3).ok());

    // The one-image API refuses, naming -o DIR; the page option picks one.
    Result<Image> one = jb2host::ReadJbig2(path);
    ASSERT_FALSE(one.ok());
    EXPECT_NE(one.error().message.find("3 pages"), std::string::npos) << one.error().message;
    EXPECT_NE(one.error().message.find("-o DIR"), std::string::npos) << one.error().message;
    jb2host::DecodeOptions second;
    second.page = 2;
    Result<Image> two = jb2host::ReadJbig2(path, second);
    ASSERT_TRUE(two.ok()) << two.error().message;
    EXPECT_TRUE(two->SamePixels(images[1]));

    // jb2: decode IN OUT refuses and writes nothing; -o DIR writes STEM-0001.pbm and on.
    std::string err;
    EXPECT_EQ(Jb2("decode " + path + " " + dir.file("one.pbm"), dir, &err), 1);
    EXPECT_NE(err.find("-o DIR"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("one.pbm")));
    std::filesystem::create_directory(dir.file("out"));
    EXPECT_EQ(Jb2("decode -q -o " + dir.file("out") + " " + path, dir, &err), 0) << err;
    for (size_t k = 0; k < 3; ++k) {
        const std::string name = dir.file("out/book-000" + std::to_string(k + 1) + ".pbm");
        Result<Image> written = jb2host::ReadPbm(name);
        ASSERT_TRUE(written.ok()) << written.error().message;
        EXPECT_TRUE(written->SamePixels(images[k])) << name;
    }
    // The summary counts the file's pages, and its bytes once.
    std::filesystem::create_directory(dir.file("again"));
    EXPECT_EQ(Jb2("decode -o " + dir.file("again") + " " + path, dir, &err), 0) << err;
    std::string bytes_in = std::to_string(std::filesystem::file_size(path));
    for (size_t at = bytes_in.size(); at > 3; at -= 3) bytes_in.insert(at - 3, ",");
    bytes_in += " bytes in";
    EXPECT_NE(err.find("3 pages (0 failed)"), std::string::npos) << err;
    EXPECT_NE(err.find(" " + bytes_in), std::string::npos) << err;
    EXPECT_EQ(Jb2("info " + path, dir), 0);
    const std::string info = Slurp(dir.file(".stdout"));
    EXPECT_NE(info.find("3 pages, sequential organisation; page 1: 70 x 40"), std::string::npos)
        << info;
    EXPECT_NE(info.find("generic region (MQ)"), std::string::npos) << info;
}

TEST(HostJbig2Pages, CutFilesAreRefusedNamingTheFileOrReadWhole) {
    TempDir dir;
    std::vector<Image> images;
    images.push_back(Pattern(60, 30, 7));
    images.push_back(Pattern(50, 20, 8));
    const std::vector<uint8_t> whole = MultiPageFile(images);
    for (size_t cut = 9; cut < whole.size(); cut += 3) {
        SCOPED_TRACE(cut);
        const std::string path =
            Write(dir, "cut.jb2", std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
        auto pages = jb2host::Jbig2Pages::OpenFile(path);
        if (!pages.ok()) {
            EXPECT_NE(pages.error().message.find(path), std::string::npos);
            continue;
        }
        // Never a page "decoded" from data that are not there: a page whose segments are all
        // there reads exactly, and only a file whose end of file segment alone is missing
        // reads whole.
        bool failed = false;
        for (size_t k = 0; k < pages->pages().size(); ++k) {
            Result<Image> page = pages->DecodePage(k);
            if (page.ok()) {
                EXPECT_TRUE(page->SamePixels(images[k]));
            } else {
                failed = true;
                EXPECT_NE(page.error().message.find(path), std::string::npos);
                EXPECT_NE(page.error().message.find("page " + std::to_string(k + 1)),
                          std::string::npos)
                    << page.error().message;
            }
        }
        EXPECT_EQ(failed, cut < whole.size() - 11);
    }
}

// A symbol-coded file as jb2 writes it (page information first) cut inside its dictionary: the
// filter sees a page with no region after it, and the reason given is the page decoder's (the
// data end early), not that the filter does not handle such files.
TEST(HostJbig2Pages, CutSymbolFileGivesThePageDecodersReason) {
    TempDir dir;
    Image page = std::move(Image::Create(400, 120).value());
    for (uint32_t cell = 0; cell < 60; ++cell) {
        const uint32_t left = 12 * (cell % 30) + 10, top = 50 * (cell / 30) + 10;
        for (uint32_t y = 0; y < 9; ++y) {
            for (uint32_t x = 0; x < 7; ++x) page.set_pixel(left + x, top + y, (x + y) % 3 != 0);
        }
    }
    jb2host::EncodeOptions options;
    options.symbols = true;
    auto coded = jb2host::EncodeJbig2(page, options);
    ASSERT_TRUE(coded.ok()) << coded.error().message;
    const std::string path =
        Write(dir, "cut.jb2", std::vector<uint8_t>(coded->begin(), coded->begin() + 70));
    Result<Image> read = jb2host::ReadJbig2(path);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().message.find(path), std::string::npos);
    EXPECT_NE(read.error().message.find("end early"), std::string::npos) << read.error().message;
    EXPECT_EQ(read.error().message.find("does not handle"), std::string::npos)
        << read.error().message;
}

TEST(HostJbig2Pages, LimitsBoundPagesAndDictionaries) {
    TempDir dir;
    std::vector<Image> images;
    images.push_back(Pattern(100, 50, 4));
    const std::string path = Write(dir, "page.jb2", MultiPageFile(images));
    auto pages = jb2host::Jbig2Pages::OpenFile(path);
    ASSERT_TRUE(pages.ok()) << pages.error().message;
    jb2host::Jbig2Limits limits;
    limits.max_pixels = 100 * 50 - 1;
    Result<Image> refused = pages->DecodePage(0, limits);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("--max-pixels"), std::string::npos)
        << refused.error().message;
    limits.max_pixels = 100 * 50;
    EXPECT_TRUE(pages->DecodePage(0, limits).ok());

    const std::string suites = jb2test::SuitesDirectory();
    if (suites.empty()) GTEST_SKIP() << "no jbig2-suites folder";
    auto symbols = jb2host::Jbig2Pages::OpenFile(suites + "/pages/bitmap-symbol.jbig2");
    ASSERT_TRUE(symbols.ok()) << symbols.error().message;
    limits.max_pixels = uint64_t{1} << 30;
    limits.max_dictionary_pixels = 10;
    Result<Image> dictionary = symbols->DecodePage(0, limits);
    ASSERT_FALSE(dictionary.ok());
    for (const char* words : {"symbol dictionary", "pixel limit", "--max-pixels"}) {
        EXPECT_NE(dictionary.error().message.find(words), std::string::npos)
            << dictionary.error().message;
    }
}

// A file whose region has the extended template (12 AT pixels, at their nominal places here)
// is not of the filter's shape: jb2 info names the template, and jb2 reads it with the page
// decoder into the pixels of the same page coded with template 0.
TEST(HostJbig2Pages, ExtendedTemplateIsNamedAndRead) {
    const std::string suites = jb2test::SuitesDirectory();
    if (suites.empty()) GTEST_SKIP() << "no jbig2-suites folder";
    const std::vector<uint8_t> bytes = jbig2_test::WithExtendedTemplate(
        jbig2_test::ReadFile(suites + "/pages/bitmap-tpgdon.jbig2"));
    ASSERT_FALSE(bytes.empty());
    auto library = jb2host::FilterLibrary::Shared();
    ASSERT_TRUE(library.ok()) << library.error().message;
    auto info = jb2host::InspectJbig2Bytes(bytes, "extended.jb2", **library);
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_TRUE(info->page_decoder);
    EXPECT_NE(info->contents.find("generic region (MQ, template 0, extended)"), std::string::npos)
        << info->contents;
    TempDir dir;
    Result<Image> read = jb2host::ReadJbig2(Write(dir, "extended.jb2", bytes));
    ASSERT_TRUE(read.ok()) << read.error().message;
    Result<Image> expected = jb2host::ReadPbm(suites + "/pages/bitmap.pbm");
    ASSERT_TRUE(expected.ok());
    EXPECT_TRUE(read->SamePixels(*expected));

    // A page as jb2 writes it, rewritten so, with the file header not saying so: the filter,
    // which does not know the template, must not read it (it would take A1 to A4 for template
    // 0's and the other AT bytes for coded data).
    const Image page = Pattern(90, 33, 7);
    auto coded = jb2host::EncodeJbig2(page);
    ASSERT_TRUE(coded.ok()) << coded.error().message;
    const std::vector<uint8_t> undeclared = jbig2_test::WithExtendedTemplate(*coded, false);
    ASSERT_FALSE(undeclared.empty());
    Result<Image> undeclared_read = jb2host::ReadJbig2(Write(dir, "undeclared.jb2", undeclared));
    ASSERT_TRUE(undeclared_read.ok()) << undeclared_read.error().message;
    EXPECT_TRUE(undeclared_read->SamePixels(page));
}

// One document, its pages decoded on several threads at once (the shared dictionaries of page 0
// decoded once, by whichever thread comes first).
TEST(HostJbig2Pages, PagesDecodeConcurrently) {
    const std::string suites = jb2test::SuitesDirectory();
    if (suites.empty()) GTEST_SKIP() << "no jbig2-suites folder";
    auto pages = jb2host::Jbig2Pages::OpenFile(suites + "/pages/annex-h.jbig2");
    ASSERT_TRUE(pages.ok()) << pages.error().message;
    std::vector<Image> expected;
    for (size_t k = 0; k < 3; ++k) {
        auto page = jb2host::Jbig2Pages(*pages).DecodePage(k);
        ASSERT_TRUE(page.ok()) << page.error().message;
        expected.push_back(std::move(*page));
    }
    auto fresh = jb2host::Jbig2Pages::OpenFile(suites + "/pages/annex-h.jbig2");
    ASSERT_TRUE(fresh.ok());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                const size_t k = size_t(t + round) % 3;
                auto page = fresh->DecodePage(k);
                if (!page.ok() || !page->SamePixels(expected[k])) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The symbol dictionaries of T.88's Annex H example, as its segments define them: two shared
// (page 0) and one on each page, with their symbol counts and coded sizes.
TEST(HostJbig2Pages, SymbolDictionariesAreListedWithTheirCountsAndSizes) {
    const std::string suites = jb2test::SuitesDirectory();
    if (suites.empty()) GTEST_SKIP() << "no jbig2-suites folder";
    auto pages = jb2host::Jbig2Pages::OpenFile(suites + "/pages/annex-h.jbig2");
    ASSERT_TRUE(pages.ok()) << pages.error().message;
    auto counts = [](const std::vector<jb2host::Jbig2DictionarySummary>& dictionaries) {
        std::vector<std::vector<uint64_t>> listed;
        for (const auto& d : dictionaries)
            listed.push_back({d.segment, d.new_symbols, d.exported, d.bytes});
        return listed;
    };
    using Rows = std::vector<std::vector<uint64_t>>;
    EXPECT_EQ(counts(pages->shared_dictionaries()), (Rows{{0, 1, 1, 24}, {16, 1, 1, 22}}));
    ASSERT_EQ(pages->pages().size(), 3u);
    EXPECT_EQ(counts(pages->pages()[0].dictionaries), (Rows{{2, 2, 2, 28}}));
    EXPECT_EQ(counts(pages->pages()[2].dictionaries), (Rows{{17, 2, 3, 32}}));
    const std::string line = jb2host::DescribeJbig2Pages(*pages);
    EXPECT_NE(line.find("shared symbol dictionary 0: 1 symbol, 1 exported, 24 bytes"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("symbol dictionary 17: 2 symbols, 3 exported, 32 bytes"), std::string::npos)
        << line;
}

// The three-page PDF whose images share one symbol dictionary in /JBIG2Globals, page by page
// through the C++ API and jb2 decode -o DIR.
TEST(HostJbig2Pages, PdfImagesWithGlobalsDecodePageByPage) {
    const std::string suites = jb2test::SuitesDirectory();
    if (suites.empty()) GTEST_SKIP() << "no jbig2-suites folder";
    const std::string pdf = suites + "/symbol/three-pages-globals.pdf";
    auto listed = jb2host::ListPdfImages(pdf);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), 3u);
    for (const auto& image : *listed) {
        SCOPED_TRACE(image.page);
        EXPECT_TRUE(image.decodable) << image.reason;
        Result<Image> decoded = jb2host::ReadPdfImage(pdf, image.object_id, image.generation);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        const std::string expected =
            suites + "/symbol/three-pages-globals-page" + std::to_string(image.page) + ".pbm";
        Result<Image> pixels = jb2host::ReadPbm(expected);
        ASSERT_TRUE(pixels.ok()) << pixels.error().message;
        EXPECT_TRUE(decoded->SamePixels(*pixels));
    }
    TempDir dir;
    std::string err;
    EXPECT_EQ(Jb2("decode -q " + pdf + " -o " + dir.file(""), dir, &err), 0) << err;
    for (int page = 1; page <= 3; ++page) {
        const std::string name = "three-pages-globals-p000" + std::to_string(page) + "-i1.pbm";
        EXPECT_EQ(Slurp(dir.file(name)), Slurp(suites + "/symbol/three-pages-globals-page" +
                                               std::to_string(page) + ".pbm"))
            << name;
    }
}

}  // namespace
