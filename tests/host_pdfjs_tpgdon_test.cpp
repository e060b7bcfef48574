// Random type-38 regions with TPGDON on whose coded data are full of 0xFF and marker bytes:
// there jbig2dec is known to depart from T.88's BYTEIN and pdf.js is not, so pdf.js settles
// them. Each file is wrapped in a one-page PDF and read through pdf.js (tests/interop, installed
// by tests/interop/install_pdfjs.sh); fltLoad must give pdf.js's pixels on every one. The files
// on which jbig2dec gives other pixels, or refuses, are recorded in the test output and as the
// test's "jbig2dec_departures" property, not dropped.
//
// The AT pixels are the nominal ones: pdf.js orders the template pixels by their place in the
// image, which is T.88's order of Figures 3 to 6 only while each AT pixel is where the figure
// draws it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "jb2host/documents/documents.h"
#include "support/encode_support.h"
#include "support/peer_decoders.h"

namespace {

using encode_support::TempPath;
using encode_support::WriteFileBytes;
using peer_support::Pixels;

const std::string kInteropDir = std::string(JB2_SOURCE_DIR) + "/tests/interop";

// Skips the test on a developer machine; in CI (CI=true) every tool is installed first, so a
// missing one is a failure there.
#define SKIP_OR_FAIL(message)                                                \
    do {                                                                     \
        const char* ci = std::getenv("CI");                                  \
        if (ci != nullptr && std::string(ci) == "true") FAIL() << (message); \
        GTEST_SKIP() << (message);                                           \
    } while (false)

// The files of the generator below (seed 0xFFAC) on which jbig2dec gives other pixels than
// pdf.js and fltLoad, as recorded in tests/interop/tpgdon_exceptions.txt. Should jbig2dec ever
// decode one of them as pdf.js does, or depart on another, the test fails so that the record is
// looked at again.
const std::vector<int> kRecordedDepartures = {22, 72, 126, 127, 150};

// pdf.js reads every file on which jbig2dec departs, and every 20th of the others.
constexpr int kFiles = 240;
constexpr int kSpotCheckEvery = 20;

TEST(PdfjsTpgdonTest, SettlesType38RegionsFullOfMarkersAsThisFilterReadsThem) {
    if (access(peer_support::kJbig2dec, X_OK) != 0) SKIP_OR_FAIL("jbig2dec is not installed");
    if (peer_support::RunProgram({"node", "--version"}) != 0) {
        SKIP_OR_FAIL("node is not installed (Debian package nodejs)");
    }
    if (peer_support::RunProgram({"bash", kInteropDir + "/install_pdfjs.sh"}) != 0) {
        SKIP_OR_FAIL("pdfjs-dist cannot be installed (npm ci in tests/interop failed)");
    }
    const std::string input = TempPath("markers.jb2"), decoded = TempPath("markers-peer.pbm"),
                      pdf = TempPath("markers.pdf"), ours_pbm = TempPath("markers-ours.pbm");
    const int8_t kNominalAt[4][8] = {{3, -1, -3, -1, 2, -2, -2, -2}, {3, -1}, {2, -1}, {2, -1}};
    std::mt19937 random(0xFFAC);
    std::vector<int> departed;
    int settled = 0;
    for (int index = 0; index < kFiles; ++index) {
        const int t = index * 4 / kFiles;
        peer_support::RandomRegion region;
        region.gb_template = static_cast<uint8_t>(t);
        std::copy(std::begin(kNominalAt[t]), std::end(kNominalAt[t]), region.at);
        region.width = 8 + random() % 57;
        region.height = 4 + random() % 45;
        region.coded = peer_support::RandomCodedBytes(random, 20 + random() % 300, true);
        const std::string name = "file " + std::to_string(index) + " (GBTEMPLATE " +
                                 std::to_string(t) + ", " + std::to_string(region.width) + " x " +
                                 std::to_string(region.height) + ", " +
                                 std::to_string(region.coded.size()) + " coded bytes)";
        SCOPED_TRACE(name);
        const std::vector<uint8_t> file = peer_support::Type38File(region);
        WriteFileBytes(input, file);
        const auto ours = peer_support::FilterPixels(input, static_cast<int32_t>(region.width));
        ASSERT_TRUE(ours.has_value());
        const auto peer = peer_support::Jbig2decPixels(input, decoded);
        const bool departs = !peer || !(*peer == *ours);
        if (departs) {
            departed.push_back(index);
            std::printf("recorded: %s: jbig2dec %s\n", name.c_str(),
                        peer ? "gives other pixels" : "refuses the file");
        } else if (index % kSpotCheckEvery != 0) {
            continue;
        }

        // pdf.js: exit status 0 for fltLoad's pixels, 1 for others, 2 for no image.
        const jb2host::PdfPage page{peer_support::EmbeddedStream(file), region.width, region.height,
                                    72, 72};
        ASSERT_TRUE(jb2host::WriteJbig2PdfDocument(pdf, {&page, 1}).ok());
        encode_support::WritePbm(ours_pbm, ours->width, ours->height, ours->rows);
        EXPECT_EQ(
            peer_support::RunProgram({"node", kInteropDir + "/pdfjs_pixels.mjs", pdf, ours_pbm}), 0)
            << "pdf.js decodes the file into other pixels than fltLoad";
        ++settled;
    }
    std::printf("jbig2dec departs from fltLoad on %zu of %d files; pdf.js read %d files\n",
                departed.size(), kFiles, settled);
    std::string list;
    for (int index : departed) list += (list.empty() ? "" : " ") + std::to_string(index);
    RecordProperty("jbig2dec_departures", list.empty() ? "none" : list);
    EXPECT_EQ(departed, kRecordedDepartures);
    for (const std::string& path : {input, decoded, pdf, ours_pbm}) std::remove(path.c_str());
}

}  // namespace
