// The one-page JBIG2 PDF: object offsets, stream lengths, the embedded bytes, the page size, and
// qpdf's verdict on a real page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "jb2host/pdf.h"

extern char** environ;

namespace {

std::vector<uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// The value after `key` in `dict`, up to the next delimiter.
std::string ValueAfter(std::string_view dict, std::string_view key) {
    size_t at = dict.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    while (at < dict.size() && dict[at] == ' ') ++at;
    // A name value keeps its slash; it ends at the next delimiter.
    size_t end = dict.find_first_of(" />]\n", at + 1);
    return std::string(dict.substr(at, end - at));
}

struct PdfObject {
    std::string dict;
    std::optional<std::string> stream;
};

// Checks the file's frame (header, startxref, xref table, trailer) and returns its objects,
// indexed by number, each read from the offset that the cross-reference table gives.
std::vector<PdfObject> ParsePdf(const std::string& pdf) {
    std::vector<PdfObject> objects;
    EXPECT_TRUE(pdf.starts_with("%PDF-1.")) << pdf.substr(0, 16);
    const std::string eof = "%%EOF\n";
    EXPECT_TRUE(pdf.ends_with(eof));
    const size_t startxref = pdf.rfind("startxref\n");
    if (startxref == std::string::npos) {
        ADD_FAILURE() << "no startxref";
        return objects;
    }
    const size_t xref = std::stoull(pdf.substr(startxref + 10));
    EXPECT_EQ(pdf.size(), startxref + 10 + std::to_string(xref).size() + 1 + eof.size());
    if (pdf.compare(xref, 7, "xref\n0 ") != 0) {
        ADD_FAILURE() << "startxref does not point at the xref table";
        return objects;
    }
    const size_t count = std::stoull(pdf.substr(xref + 7));
    size_t entry = pdf.find('\n', xref + 7) + 1;
    EXPECT_EQ(pdf.substr(entry, 20), "0000000000 65535 f \n");
    objects.resize(count);
    for (size_t number = 1; number < count; ++number) {
        const std::string line = pdf.substr(entry + 20 * number, 20);
        if (line.size() != 20) {
            ADD_FAILURE() << "xref table cut short at entry " << number;
            return {};
        }
        EXPECT_EQ(line.substr(10), " 00000 n \n") << "entry " << number;
        const size_t offset = std::stoull(line.substr(0, 10));
        const std::string head = std::to_string(number) + " 0 obj\n";
        EXPECT_EQ(pdf.compare(offset, head.size(), head), 0)
            << "entry " << number << " points at " << pdf.substr(offset, 12);
        const size_t body = offset + head.size();
        size_t end = pdf.find("\nendobj\n", body);
        if (end == std::string::npos) end = pdf.find("endobj\n", body);
        std::string text = pdf.substr(body, end - body);
        PdfObject& object = objects[number];
        const size_t stream_at = text.find(">>\nstream\n");
        if (stream_at == std::string::npos) {
            object.dict = text;
            continue;
        }
        object.dict = text.substr(0, stream_at + 2);
        const size_t length = std::stoull(ValueAfter(object.dict, "/Length"));
        const size_t data = body + stream_at + 10;
        object.stream = pdf.substr(data, length);
        EXPECT_EQ(pdf.compare(data + length, 11, "\nendstream\n"), 0)
            << "/Length of object " << number << " is wrong";
    }
    const size_t trailer = entry + 20 * count;
    EXPECT_EQ(pdf.compare(trailer, 8, "trailer\n"), 0);
    const std::string trailer_dict = pdf.substr(trailer, startxref - trailer);
    EXPECT_EQ(ValueAfter(trailer_dict, "/Size"), std::to_string(count));
    EXPECT_NE(trailer_dict.find("/Root 1 0 R"), std::string::npos);
    return objects;
}

struct PageCase {
    const char* name;
    uint32_t width, height;
    double dpi_x, dpi_y;
    const char* media_box;
};

void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.name;
}

class PdfPageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(PdfPageTest, FrameObjectsAndPageSize) {
    const PageCase& c = GetParam();
    // Bytes that look like PDF syntax must not confuse the frame: the /Length decides.
    const std::vector<uint8_t> segments = Bytes(
        std::string("\x00\x00\x00\x01\x30\x00\x01\nendstream\nendobj\nxref\n%%EOF\n\xFF\xAC", 39));
    const std::string pdf = jb2host::MakeJbig2Pdf(segments, c.width, c.height, c.dpi_x, c.dpi_y);
    const std::vector<PdfObject> objects = ParsePdf(pdf);
    ASSERT_EQ(objects.size(), 6u);

    EXPECT_NE(objects[1].dict.find("/Type /Catalog"), std::string::npos);
    EXPECT_EQ(ValueAfter(objects[1].dict, "/Pages"), "2");
    EXPECT_NE(objects[2].dict.find("/Kids [3 0 R]"), std::string::npos);
    EXPECT_EQ(ValueAfter(objects[2].dict, "/Count"), "1");
    const std::string& page = objects[3].dict;
    EXPECT_NE(page.find("/Type /Page "), std::string::npos);
    EXPECT_NE(page.find(std::string("/MediaBox [") + c.media_box + "]"), std::string::npos) << page;
    EXPECT_NE(page.find("/Im0 5 0 R"), std::string::npos);
    EXPECT_EQ(ValueAfter(page, "/Contents"), "4");

    // The content stream scales the unit image square to the whole MediaBox.
    std::string box = c.media_box;
    box = box.substr(4);  // drop "0 0 "
    const std::string w = box.substr(0, box.find(' ')), h = box.substr(box.find(' ') + 1);
    ASSERT_TRUE(objects[4].stream.has_value());
    EXPECT_EQ(*objects[4].stream, "q\n" + w + " 0 0 " + h + " 0 0 cm\n/Im0 Do\nQ");

    const PdfObject& image = objects[5];
    ASSERT_TRUE(image.stream.has_value());
    EXPECT_EQ(Bytes(*image.stream), segments);
    EXPECT_EQ(ValueAfter(image.dict, "/Subtype"), "/Image");
    EXPECT_EQ(ValueAfter(image.dict, "/Width"), std::to_string(c.width));
    EXPECT_EQ(ValueAfter(image.dict, "/Height"), std::to_string(c.height));
    EXPECT_EQ(ValueAfter(image.dict, "/ColorSpace"), "/DeviceGray");
    EXPECT_EQ(ValueAfter(image.dict, "/BitsPerComponent"), "1");
    EXPECT_EQ(ValueAfter(image.dict, "/Filter"), "/JBIG2Decode");
    // JBIG2Decode already yields 0 = black: an inverting /Decode would show a negative.
    EXPECT_EQ(image.dict.find("/Decode"), std::string::npos);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Pages, PdfPageTest,
    ::testing::Values(PageCase{"NoResolutionIs72Dpi", 1728, 2339, 0, 0, "0 0 1728 2339"},
                      PageCase{"Fax200Dpi", 1728, 2339, 200, 200, "0 0 622.08 842.04"},
                      PageCase{"DifferentXandY", 100, 50, 300, 150, "0 0 24 24"},
                      PageCase{"FractionRoundedToFourDecimals", 1, 1, 7, 7, "0 0 10.2857 10.2857"},
                      PageCase{"BadResolutionsAre72Dpi", 3, 7, -5, kNaN, "0 0 3 7"},
                      PageCase{"InfiniteResolutionIs72Dpi", 5, 9, kInf, 72, "0 0 5 9"},
                      PageCase{"HugeImageNoExponent", 4294967295u, 1, 1, 72, "0 0 309237645240 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PdfWriterTest, RefusesAnImageWithoutPixelsOrData) {
    const std::vector<uint8_t> data = Bytes("x");
    EXPECT_THROW(jb2host::MakeJbig2Pdf(data, 0, 10, 72, 72), std::invalid_argument);
    EXPECT_THROW(jb2host::MakeJbig2Pdf(data, 10, 0, 72, 72), std::invalid_argument);
    EXPECT_THROW(jb2host::MakeJbig2Pdf({}, 10, 10, 72, 72), std::invalid_argument);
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

TEST(PdfWriterTest, QpdfAcceptsARealPage) {
    if (RunProgram({"qpdf", "--version"}) != 0) GTEST_SKIP() << "qpdf is not installed";
    // A conformance page saved with the file header and end segments; keep the segments PDF
    // embeds: drop the 13-byte file header and the two 11-byte end segments.
    std::ifstream in(std::string(JB2_TEST_DATA_DIR) + "/conformance/page-042_1.jb2",
                     std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(file.size(), 13u + 22u);
    const std::vector<uint8_t> segments(file.begin() + 13, file.end() - 22);

    const std::string path =
        ::testing::TempDir() + "host_pdf_test_" + std::to_string(getpid()) + ".pdf";
    {
        std::ofstream out(path, std::ios::binary);
        out << jb2host::MakeJbig2Pdf(segments, 1728, 2339, 200, 200);
        ASSERT_TRUE(out.good());
    }
    // 0: no errors and no warnings (2 = errors, 3 = warnings).
    EXPECT_EQ(RunProgram({"qpdf", "--check", path}), 0);
    std::remove(path.c_str());
}

}  // namespace
