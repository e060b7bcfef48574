// PDF documents of JBIG2 pages, read back with qpdf: pages in order, each page's image stream
// the given segments unchanged with its dictionary, the page size from the resolution, object
// streams, /ID and /Producer, the same bytes for the same pages, refusals that leave no file,
// and qpdf's verdict on a real page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <string>
#include <vector>

#include "jb2host/documents/documents.h"
#include "jb2host/system/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using jb2host::PdfPage;
using test_support::TempDir;

// Bytes that look like PDF syntax must not confuse the file: the stream's length decides.
std::vector<uint8_t> Segments(char tag) {
    const std::string text =
        std::string("\x00\x00\x00\x01\x30\x00\x01\nendstream\nendobj\nxref\n%%EOF\n\xFF\xAC", 39) +
        tag;
    return {text.begin(), text.end()};
}

std::string Text(const std::shared_ptr<Buffer>& buffer) {
    return {reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()};
}

struct ReadPage {
    std::string media_box;  // "[ 0 0 612 792 ]"
    std::string content;    // decoded
    std::string image_dict;
    std::vector<uint8_t> image_data;  // as stored
};

// The pages of the PDF at `path` as qpdf reads them.
std::vector<ReadPage> ReadPages(const std::string& path) {
    QPDF pdf;
    pdf.processFile(path.c_str());
    EXPECT_TRUE(pdf.anyWarnings() == false);
    std::vector<ReadPage> pages;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        ReadPage read;
        QPDFObjectHandle object = page.getObjectHandle();
        read.media_box = object.getKey("/MediaBox").unparse();
        read.content = Text(object.getKey("/Contents").getStreamData());
        QPDFObjectHandle image = object.getKey("/Resources").getKey("/XObject").getKey("/Im0");
        QPDFObjectHandle dict = image.getDict();
        dict.removeKey("/Length");
        read.image_dict = dict.unparse();
        const std::string data = Text(image.getRawStreamData());
        read.image_data.assign(data.begin(), data.end());
        pages.push_back(read);
    }
    return pages;
}

struct PageCase {
    const char* name;
    uint32_t width, height;
    uint32_t dpi_x, dpi_y;
    const char* size;  // "W H" in points
};

void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.name;
}

class PdfPageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(PdfPageTest, ImageStreamAndPageSize) {
    const PageCase& c = GetParam();
    TempDir dir;
    const PdfPage page{Segments('a'), c.width, c.height, c.dpi_x, c.dpi_y};
    ASSERT_TRUE(jb2host::WriteJbig2PdfDocument(dir.file("one.pdf"), {&page, 1}).ok());
    const std::vector<ReadPage> pages = ReadPages(dir.file("one.pdf"));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].media_box, std::string("[ 0 0 ") + c.size + " ]");
    // The content stream scales the unit image square to the whole page.
    const std::string size = c.size;
    const std::string w = size.substr(0, size.find(' ')), h = size.substr(size.find(' ') + 1);
    EXPECT_EQ(pages[0].content, "q\n" + w + " 0 0 " + h + " 0 0 cm\n/Im0 Do\nQ\n");
    EXPECT_EQ(pages[0].image_data, page.jbig2_segments);
    // JBIG2Decode already yields 0 = black: an inverting /Decode would show a negative.
    EXPECT_EQ(pages[0].image_dict,
              "<< /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter "
              "/JBIG2Decode /Height " +
                  std::to_string(c.height) + " /Subtype /Image /Type /XObject /Width " +
                  std::to_string(c.width) + " >>");
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PdfPageTest,
    ::testing::Values(PageCase{"NoResolutionIs72Dpi", 1728, 2339, 0, 0, "1728 2339"},
                      PageCase{"Fax200Dpi", 1728, 2339, 200, 200, "622.08 842.04"},
                      PageCase{"DifferentXandY", 100, 50, 300, 150, "24 24"},
                      PageCase{"FractionRoundedToFourDecimals", 1, 1, 7, 7, "10.2857 10.2857"},
                      PageCase{"HugeImageNoExponent", 4294967295u, 1, 1, 72, "309237645240 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PdfDocument, PagesInOrderWithObjectStreamsIdAndProducer) {
    TempDir dir;
    const std::vector<PdfPage> pages = {
        {Segments('1'), 10, 20, 72, 72}, {Segments('2'), 30, 40, 144, 144}, {Segments('3'), 5, 6}};
    ASSERT_TRUE(jb2host::WriteJbig2PdfDocument(dir.file("doc.pdf"), pages).ok());
    const std::vector<ReadPage> read = ReadPages(dir.file("doc.pdf"));
    ASSERT_EQ(read.size(), 3u);
    const char* boxes[] = {"[ 0 0 10 20 ]", "[ 0 0 15 20 ]", "[ 0 0 5 6 ]"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read[i].image_data, pages[i].jbig2_segments) << i;
        EXPECT_EQ(read[i].media_box, boxes[i]) << i;
    }
    QPDF pdf;
    pdf.processFile(dir.file("doc.pdf").c_str());
    EXPECT_GE(pdf.getPDFVersion(), "1.5");
    EXPECT_EQ(pdf.getTrailer().getKey("/ID").getArrayNItems(), 2);
    EXPECT_EQ(pdf.getTrailer().getKey("/Info").getKey("/Producer").getUTF8Value().substr(0, 3),
              "jb2");
    auto bytes = jb2host::ReadWholeFile(dir.file("doc.pdf"));
    ASSERT_TRUE(bytes.ok());
    const std::string file(bytes->begin(), bytes->end());
    EXPECT_NE(file.find("/Type /ObjStm"), std::string::npos);
    EXPECT_NE(file.find("/Type /XRef"), std::string::npos);
}

TEST(PdfDocument, SamePagesGiveTheSameBytes) {
    TempDir dir;
    const std::vector<PdfPage> pages = {{Segments('a'), 8, 8, 200, 200}, {Segments('b'), 9, 9}};
    ASSERT_TRUE(jb2host::WriteJbig2PdfDocument(dir.file("a.pdf"), pages).ok());
    ASSERT_TRUE(jb2host::WriteJbig2PdfDocument(dir.file("b.pdf"), pages).ok());
    const std::vector<PdfPage> other = {{Segments('a'), 8, 8, 200, 200}, {Segments('c'), 9, 9}};
    ASSERT_TRUE(jb2host::WriteJbig2PdfDocument(dir.file("c.pdf"), other).ok());
    EXPECT_EQ(*jb2host::ReadWholeFile(dir.file("a.pdf")),
              *jb2host::ReadWholeFile(dir.file("b.pdf")));
    QPDF a, c;
    a.processFile(dir.file("a.pdf").c_str());
    c.processFile(dir.file("c.pdf").c_str());
    EXPECT_NE(a.getTrailer().getKey("/ID").unparse(), c.getTrailer().getKey("/ID").unparse());
}

TEST(PdfDocument, RefusalsNameThePageAndLeaveNoFile) {
    TempDir dir;
    struct Case {
        std::vector<PdfPage> pages;
        const char* words;
    };
    const Case cases[] = {
        {{}, "at least one page"},
        {{{Segments('a'), 8, 8}, {Segments('b'), 0, 8}}, "page 2: a PDF page cannot hold"},
        {{{Segments('a'), 8, 0}}, "page 1: a PDF page cannot hold"},
        {{{{}, 8, 8}}, "page 1: no JBIG2 segments"},
    };
    for (const Case& c : cases) {
        const jb2host::Status written = jb2host::WriteJbig2PdfDocument(dir.file("x.pdf"), c.pages);
        ASSERT_FALSE(written.ok()) << c.words;
        EXPECT_NE(written.error().message.find(c.words), std::string::npos)
            << written.error().message;
    }
    EXPECT_EQ(dir.entries(), 0u);
}

// Runs `program args...` with its output discarded; returns the exit status, or -1.
int RunProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(PdfDocument, QpdfChecksARealPage) {
    if (RunProgram({"qpdf", "--version"}) != 0) GTEST_SKIP() << "qpdf is not installed";
    // A conformance page saved with the file header and end segments; keep the segments PDF
    // embeds: drop the 13-byte file header and the two 11-byte end segments.
    auto file =
        jb2host::ReadWholeFile(std::string(JB2_TEST_DATA_DIR) + "/conformance/page-042_1.jb2");
    ASSERT_TRUE(file.ok());
    ASSERT_GT(file->size(), 13u + 22u);
    const PdfPage page{{file->begin() + 13, file->end() - 22}, 1728, 2339, 200, 200};
    TempDir dir;
    ASSERT_TRUE(jb2host::WriteJbig2PdfDocument(dir.file("page.pdf"), {&page, 1}).ok());
    // 0: no errors and no warnings (2 = errors, 3 = warnings).
    EXPECT_EQ(RunProgram({"qpdf", "--check", dir.file("page.pdf")}), 0);
}

}  // namespace
