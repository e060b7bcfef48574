// What qpdf holds whole to read a document is bounded by the run's memory budget, for listing,
// decoding and optimizing alike: the cross-reference streams qpdf decodes while it opens the
// file (checked before it does), and the object streams it decodes when it first reads an
// object in them. The PDFs are made by hand, so that each carries just the fault it shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "jb2host/documents/pdf_images.h"
#include "jb2host/images/rows.h"
#include "support/deflate.h"
#include "support/temp_dir.h"

namespace {

using test_support::Deflate;

// A document of an empty page tree, as a PDF 1.5 writer lays it out: the catalog (object 1), an
// object stream (4) holding the page tree (2), and a cross-reference stream (3), Flate all.
struct HandMadePdf {
    std::string junk;          // before the header
    std::string xref_extra;    // more of the cross-reference stream's dictionary
    std::string xref_tail;     // decoded bytes after its entries
    std::string older_xref;    // when not empty: an older section (5, its /Prev) with this
    bool hybrid = false;       // a table at startxref whose trailer names the stream (/XRefStm)
    std::string objstm_extra;  // more of the object stream's dictionary
    std::string pages_tail;    // more of the page tree's dictionary

    std::string Write() const {
        std::string pdf = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
        auto place = [&](const std::string& object) {
            const size_t at = pdf.size();
            pdf += object;
            return at;
        };
        auto stream = [](int number, const std::string& dict, const std::string& data) {
            return std::to_string(number) + " 0 obj\n<< " + dict + " /Length " +
                   std::to_string(data.size()) + " /Filter /FlateDecode >>\nstream\n" + data +
                   "\nendstream\nendobj\n";
        };
        const size_t catalog = place("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
        const std::string pages = "2 0 << /Type /Pages /Kids [] /Count 0" + pages_tail + " >>";
        const size_t objstm =
            place(stream(4, "/Type /ObjStm /N 1 /First 4 " + objstm_extra, Deflate(pages)));
        // W [1 4 2]: type, offset or object stream, generation or index.
        auto entries = [&](size_t xref, size_t older) {
            std::string bytes;
            auto entry = [&](uint8_t type, uint32_t field, uint16_t last) {
                bytes += static_cast<char>(type);
                for (int shift = 24; shift >= 0; shift -= 8)
                    bytes += static_cast<char>(field >> shift);
                bytes += static_cast<char>(last >> 8);
                bytes += static_cast<char>(last);
            };
            entry(0, 0, 0xFFFF);
            entry(1, static_cast<uint32_t>(catalog), 0);
            entry(2, 4, 0);
            entry(1, static_cast<uint32_t>(xref), 0);
            entry(1, static_cast<uint32_t>(objstm), 0);
            entry(older != 0 ? 1 : 0, static_cast<uint32_t>(older), 0);
            return bytes;
        };
        const std::string xref_dict = "/Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R ";
        size_t older = 0;
        if (!older_xref.empty()) {
            older = pdf.size();
            place(stream(5, xref_dict + older_xref, Deflate(entries(0, older))));
        }
        const size_t xref = pdf.size();
        const std::string prev = older != 0 ? "/Prev " + std::to_string(older) + " " : "";
        place(stream(3, xref_dict + prev + xref_extra, Deflate(entries(xref, older) + xref_tail)));
        size_t start = xref;
        if (hybrid) {
            start = place("xref\n0 2\n0000000000 65535 f \n" + Offset(catalog) +
                          " 00000 n \ntrailer\n<< /Size 6 /Root 1 0 R /XRefStm " +
                          std::to_string(xref) + " >>\n");
        }
        return junk + pdf + "startxref\n" + std::to_string(start) + "\n%%EOF\n";
    }

    static std::string Offset(size_t offset) {
        char text[16];
        std::snprintf(text, sizeof text, "%010zu", offset);
        return text;
    }
};

class PdfMemoryTest : public ::testing::Test {
  protected:
    void Write(const HandMadePdf& pdf) { std::ofstream(in, std::ios::binary) << pdf.Write(); }

    // Listing, decoding and optimizing all refuse the document with `expected`, the file and the
    // budget named, and leave no output.
    void ExpectRefused(uint64_t budget, const std::string& expected) {
        jb2host::PdfReadOptions read;
        read.memory_budget = budget;
        jb2host::PdfOptimizeOptions optimize;
        optimize.memory_budget = budget;
        const std::string mib = std::to_string(budget >> 20) + " MiB";
        auto listed = jb2host::ListPdfImages(in, read);
        auto decoded = jb2host::DecodePdfImages(in, {}, {}, read);
        auto optimized = jb2host::OptimizePdf(in, out, optimize);
        for (const jb2host::Error& error :
             {listed.ok() ? jb2host::Error{} : listed.error(),
              decoded.ok() ? jb2host::Error{} : decoded.error(),
              optimized.ok() ? jb2host::Error{} : optimized.error()}) {
            EXPECT_EQ(error.message.rfind(in + ": ", 0), 0u) << error.message;
            EXPECT_NE(error.message.find(expected), std::string::npos) << error.message;
            if (expected.find("indirect") != std::string::npos) continue;
            EXPECT_NE(error.message.find("memory budget of " + mib), std::string::npos)
                << error.message;
            EXPECT_NE(error.message.find("--memory"), std::string::npos) << error.message;
        }
        EXPECT_FALSE(std::filesystem::exists(out));
    }

    test_support::TempDir dir;
    std::string in = dir.file("in.pdf");
    std::string out = dir.file("out.pdf");
};

constexpr uint64_t kDefaultBudget = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;
const std::string kHugeRows = "/DecodeParms << /Predictor 12 /Columns 4294967295 >>";

TEST_F(PdfMemoryTest, TheHandMadeDocumentOpensWithinTheBudget) {
    for (bool hybrid : {false, true}) {
        HandMadePdf pdf;
        pdf.hybrid = hybrid;
        pdf.older_xref = "/Note (older)";
        Write(pdf);
        jb2host::PdfReadOptions read;
        read.memory_budget = kMiB;
        auto listed = jb2host::ListPdfImages(in, read);
        ASSERT_TRUE(listed.ok()) << listed.error().message;
        EXPECT_TRUE(listed->empty());
        EXPECT_TRUE(jb2host::OptimizePdf(in, out).ok());
    }
}

// Each cross-reference stream qpdf would decode while opening the file, wherever the file puts
// it, is checked before qpdf decodes it: its predictor rows (which qpdf holds whatever the data
// are), its data and the table of its entries.
TEST_F(PdfMemoryTest, CrossReferenceStreamsAreCheckedBeforeQpdfOpensTheFile) {
    struct Case {
        const char* name;
        HandMadePdf pdf;
        uint64_t budget;
        const char* expected;
    };
    auto with = [](auto change) {
        HandMadePdf pdf;
        change(pdf);
        return pdf;
    };
    const Case cases[] = {
        {"columns", with([](HandMadePdf& p) { p.xref_extra = kHugeRows; }), kDefaultBudget,
         "cross-reference stream at offset"},
        {"colours", with([](HandMadePdf& p) {
             p.xref_extra = "/DecodeParms << /Predictor 2 /Columns 7 /Colors 2147483647 >>";
         }),
         kDefaultBudget, "its predictor rows of 15032385529 bytes"},
        {"bits", with([](HandMadePdf& p) {
             p.xref_extra =
                 "/DecodeParms << /Predictor 10 /Columns 7 /BitsPerComponent "
                 "99999999999 >>";
         }),
         kDefaultBudget, "its predictor rows of"},
        {"parameter array",
         with([](HandMadePdf& p) { p.xref_extra = "/DecodeParms [" + kHugeRows.substr(13) + "]"; }),
         kDefaultBudget, "its predictor rows of"},
        {"data", with([](HandMadePdf& p) { p.xref_tail = std::string(2 * kMiB, '\0'); }), kMiB,
         "its data, expanded, exceed"},
        {"entries", with([](HandMadePdf& p) { p.xref_tail = std::string(kMiB / 2, '\0'); }), kMiB,
         "its 74904 entries exceed"},
        {"older section", with([](HandMadePdf& p) { p.older_xref = kHugeRows; }), kDefaultBudget,
         "its predictor rows of"},
        {"hybrid", with([](HandMadePdf& p) {
             p.hybrid = true;
             p.xref_extra = kHugeRows;
         }),
         kDefaultBudget, "its predictor rows of"},
        {"junk before the header", with([](HandMadePdf& p) {
             p.junk = "junk before the header\n";
             p.xref_extra = kHugeRows;
         }),
         kDefaultBudget, "its predictor rows of"},
        {"indirect parameters", with([](HandMadePdf& p) { p.xref_extra = "/DecodeParms 1 0 R"; }),
         kDefaultBudget, "gives /DecodeParms as an indirect object, which PDF does not allow"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Write(test.pdf);
        ExpectRefused(test.budget, test.expected);
    }
}

// Object streams count together (qpdf keeps every object it parsed from them), each object at
// what qpdf takes for it, and their predictor rows too.
TEST_F(PdfMemoryTest, ObjectStreamsAreCheckedBeforeAnyObjectInThemIsRead) {
    HandMadePdf bomb;
    bomb.pages_tail = " /Note (" + std::string(2 * kMiB, 'a') + ")";
    Write(bomb);
    ExpectRefused(kMiB, "object stream 4: its data and the objects parsed from them exceed");
    jb2host::PdfReadOptions roomy;
    roomy.memory_budget = 4 * kMiB;
    EXPECT_TRUE(jb2host::ListPdfImages(in, roomy).ok());

    // 16 KiB of small objects cost qpdf far more than a 16 KiB string.
    HandMadePdf objects;
    std::string zeros;
    for (int i = 0; i < 8192; ++i) zeros += "0 ";
    objects.pages_tail = " /Note [" + zeros + "]";
    Write(objects);
    ExpectRefused(kMiB, "object stream 4: its data and the objects parsed from them exceed");
    HandMadePdf string;
    string.pages_tail = " /Note (" + zeros + ")";
    Write(string);
    jb2host::PdfReadOptions tight;
    tight.memory_budget = kMiB;
    EXPECT_TRUE(jb2host::ListPdfImages(in, tight).ok());

    HandMadePdf rows;
    rows.objstm_extra = kHugeRows;
    Write(rows);
    ExpectRefused(kDefaultBudget, "object stream 4: its predictor rows of");
}

}  // namespace
