// The jb2 command, run as a program on temporary files: info lines, decode and encode round
// trips, option errors, the pixel limit, no partial output, batches, the TPGDON guard and the
// exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jb2host/documents/documents.h"
#include "jb2host/images/image_files.h"
#include "jb2host/jbig2/jbig2.h"
#include "jb2host/system/files.h"
#include "support/bilevel_tiff.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using jb2host::Image;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/jb2-cli-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string file(const std::string& name) const { return (fs::path(dir_) / name).string(); }

    // Runs jb2 with the arguments; standard output and error are captured, standard input
    // read from `input` when one is named.
    Outcome Jb2(const std::vector<std::string>& args, const std::string& input = "") {
        const std::string out = file(".stdout"), err = file(".stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!input.empty())
            posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> all = {JB2_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        Outcome run;
        if (posix_spawn(&pid, JB2_CLI_PATH, &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        run.out = Slurp(out);
        run.err = Slurp(err);
        fs::remove(out);
        fs::remove(err);
        return run;
    }

    Image Pattern(uint32_t width, uint32_t height, uint32_t seed) {
        Image image = std::move(Image::Create(width, height).value());
        std::mt19937 random(seed);
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) image.set_pixel(x, y, random() % 4 == 0);
        }
        return image;
    }

    std::string WritePbm(const std::string& name, uint32_t width, uint32_t height,
                         uint32_t seed = 1) {
        EXPECT_TRUE(jb2host::WritePbm(file(name), Pattern(width, height, seed)).ok());
        return file(name);
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    bool SamePixels(const std::string& a, const std::string& b) {
        auto first = jb2host::ReadImage(a);
        auto second = jb2host::ReadImage(b);
        return first.ok() && second.ok() && first->SamePixels(*second);
    }

    std::string dir_;
};

// The pages of a PDF as qpdf reads them: MediaBox and the image stream as stored.
struct PdfPageRead {
    std::string media_box;
    std::vector<uint8_t> image;
};

std::vector<PdfPageRead> ReadPdfPages(const std::string& path) {
    QPDF pdf;
    pdf.processFile(path.c_str());
    std::vector<PdfPageRead> pages;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        QPDFObjectHandle object = page.getObjectHandle();
        std::shared_ptr<Buffer> data =
            object.getKey("/Resources").getKey("/XObject").getKey("/Im0").getRawStreamData();
        pages.push_back({object.getKey("/MediaBox").unparse(),
                         {data->getBuffer(), data->getBuffer() + data->getSize()}});
    }
    return pages;
}

// The bare segments a PDF page embeds for the image at `dpi`.
std::vector<uint8_t> PdfSegments(const Image& image, uint32_t dpi) {
    jb2host::EncodeOptions options;
    options.no_file_header = options.no_end_of_page = options.no_end_of_file = true;
    options.dpi_x = options.dpi_y = dpi;
    return jb2host::EncodeJbig2(image, options).value();
}

// A multi-page TIFF of the images, one directory each: CCITT Group 4, MinIsWhite, each image's
// resolution in dots per inch.
void WriteTiff(const std::string& path, const std::vector<Image>& pages) {
    std::vector<const Image*> images;
    for (const Image& page : pages) images.push_back(&page);
    ASSERT_TRUE(test_support::WriteBilevelTiff(path, images));
}

std::string Conformance(const std::string& name) {
    return std::string(JB2_TEST_DATA_DIR) + "/conformance/" + name;
}

TEST_F(CliTest, InfoDescribesEachFileAndNamesRefusals) {
    const Outcome run = Jb2({"info", Conformance("page-042_1.jb2"), Conformance("page-042_8.jb2"),
                             Conformance("page-042_5.jb2"), Conformance("page-042.pbm")});
    EXPECT_EQ(run.status, 1);  // one file refused
    std::istringstream lines(run.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 4u) << run.out;
    const char* expected[] = {
        "page-042_1.jb2: 1728 x 2339, 1 bit per pixel, resolution not recorded, ORVA 1 Bit "
        "Format, GBTEMPLATE 0, AT (3,-1) (-3,-1) (2,-2) (-2,-2), TPGDON off, 46104 coded bytes",
        "page-042_8.jb2: 1728 x 2339, 1 bit per pixel, resolution not recorded, ORVA 1 Bit "
        "Format, GBTEMPLATE 0, AT (3,-1) (-3,-1) (2,-2) (-2,-2), TPGDON on (T.88 SLTP context),",
        "page-042_5.jb2: 1728 x 2339, 1 bit per pixel, resolution not recorded, ORVA 1 Bit "
        "Format, GBTEMPLATE 2, AT (3,-1), TPGDON off,",
        "page-042.pbm: refused: not a JBIG2 file",
    };
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NE(got[i].find(expected[i]), std::string::npos) << got[i];
    }
    EXPECT_NE(got[3].find("FLT_ERR_FORMAT"), std::string::npos);
    EXPECT_EQ(Jb2({"info", Conformance("page-042_1.jb2")}).status, 0);
}

TEST_F(CliTest, EncodeDecodeRoundTripsPbmAndPng) {
    const std::string pbm = WritePbm("in.pbm", 333, 41);
    ASSERT_TRUE(jb2host::WritePng(file("in.png"), *jb2host::ReadImage(pbm)).ok());
    struct Case {
        std::string input;
        std::vector<std::string> options;
        std::string output;
    };
    const Case cases[] = {
        {"in.pbm", {}, "a.pbm"},
        {"in.png", {"--template", "2"}, "b.png"},
        {"in.pbm", {"--template", "auto", "--dpi", "300,150"}, "c.png"},
        {"in.pbm", {"--template", "0", "--at", "-1,0,-3,-1,2,-2,-2,-2"}, "d.pbm"},
        {"in.png", {"--template", "3", "--at", "-4,0", "--tpgdon", "--quiet"}, "e.pbm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = {"encode", file(c.input), file("x.jb2")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome run = Jb2(args);
        ASSERT_EQ(run.status, 0) << run.err;
        run = Jb2({"decode", file("x.jb2"), file(c.output)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(SamePixels(file(c.output), pbm));
    }
    // The resolution goes through to the PNG.
    auto png = jb2host::ReadImage(file("c.png"));
    EXPECT_EQ(png->dpi_x(), 300u);
    EXPECT_EQ(png->dpi_y(), 150u);
    // "-" writes the PBM to standard output.
    const Outcome run = Jb2({"decode", file("x.jb2"), "-"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Slurp(file("e.pbm")));
}

TEST_F(CliTest, PlainPbmAndThresholdedGreyInput) {
    std::ofstream(file("p1.pbm")) << "P1\n3 2\n1 0 1\n0 1 0\n";
    ASSERT_EQ(Jb2({"encode", file("p1.pbm"), file("p1.jb2")}).status, 0);
    ASSERT_EQ(Jb2({"decode", file("p1.jb2"), file("p1-back.pbm")}).status, 0);
    EXPECT_EQ(Slurp(file("p1-back.pbm")), std::string("P4\n3 2\n") + "\xA0\x40");

    // An 8-bit grey PNG of two pixels, 100 and 150 of 255.
    png_image grey{};
    grey.version = PNG_IMAGE_VERSION;
    grey.width = 2;
    grey.height = 1;
    grey.format = PNG_FORMAT_GRAY;
    const uint8_t pixels[] = {100, 150};
    ASSERT_NE(png_image_write_to_file(&grey, file("grey.png").c_str(), 0, pixels, 0, nullptr), 0);
    struct Case {
        std::vector<std::string> threshold;
        const char* row;
    };
    const Case cases[] = {
        {{}, "\x80"}, {{"--threshold", "70"}, "\xC0"}, {{"--threshold=30"}, "\x00"}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"encode", file("grey.png"), file("grey.jb2")};
        args.insert(args.end(), c.threshold.begin(), c.threshold.end());
        const Outcome run = Jb2(args);
        ASSERT_EQ(run.status, 0);
        // The default threshold is warned of, naming the file; one the user chose is not.
        EXPECT_EQ(run.err.find(file("grey.png") + ": not bi-level") != std::string::npos,
                  c.threshold.empty())
            << run.err;
        ASSERT_EQ(Jb2({"decode", file("grey.jb2"), file("grey.pbm")}).status, 0);
        EXPECT_EQ(Slurp(file("grey.pbm")), std::string("P4\n2 1\n") + std::string(c.row, 1));
    }
    // Grey samples of only black and white lose nothing: no warning.
    const uint8_t black_and_white[] = {0, 255};
    ASSERT_NE(
        png_image_write_to_file(&grey, file("bw.png").c_str(), 0, black_and_white, 0, nullptr), 0);
    Outcome run = Jb2({"encode", file("bw.png"), file("bw.jb2")});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");

    // A TIFF whose second page is 8-bit grey: that page is named, and the summary counts it.
    const Image text = Pattern(16, 4, 3);
    ASSERT_TRUE(test_support::WriteBilevelTiff(file("mixed.tif"), {&text}));
    TIFF* tiff = TIFFOpen(file("mixed.tif").c_str(), "a");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    uint8_t samples[] = {100, 150};
    ASSERT_EQ(TIFFWriteScanline(tiff, samples, 0, 0), 1);
    TIFFClose(tiff);
    run = Jb2({"encode", file("mixed.tif"), file("mixed.pdf")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(file("mixed.tif") + ": page 2: not bi-level"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("page 1:"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("2 pages (0 failed, 1 thresholded)"), std::string::npos) << run.err;

    // A TIFF whose pages have no usable XResolution: the reader takes the YResolution and says
    // so, page by page, whether the pages are coded one by one or together (--symbols), and
    // not with -q.
    tiff = TIFFOpen(file("res.tif").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    for (int page = 0; page < 2; ++page) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 8);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 0.0f);
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0f);
        uint8_t row[] = {0xA5};
        ASSERT_EQ(TIFFWriteScanline(tiff, row, 0, 0), 1);
        ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
    }
    TIFFClose(tiff);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"encode", file("res.tif"), file("res.pdf")},
          std::vector<std::string>{"encode", "--symbols", file("res.tif"), file("res-s.pdf")}}) {
        run = Jb2(args);
        ASSERT_EQ(run.status, 0) << run.err;
        for (const char* page : {"page 1", "page 2"}) {
            EXPECT_NE(run.err.find(std::string("warning: ") + file("res.tif") + " " + page +
                                   ": its XResolution"),
                      std::string::npos)
                << run.err;
        }
        std::vector<std::string> quiet = args;
        quiet.insert(quiet.begin() + 1, "-q");
        run = Jb2(quiet);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(CliTest, OptionErrorsAreUsageErrorsWithAHint) {
    const std::string pbm = WritePbm("in.pbm", 16, 16);
    struct Case {
        std::vector<std::string> args;
        const char* words;
    };
    const Case cases[] = {
        {{"encode", pbm, file("o.jb2"), "--template", "5"}, "--template"},
        {{"encode", pbm, file("o.jb2"), "--at", "0,0"}, "A1 = (0,0)"},
        {{"encode", pbm, file("o.jb2"), "--at", "1,2,3"}, "--at"},
        {{"encode", pbm, file("o.jb2"), "--at", "200,-1"}, "-128 to 127"},
        {{"encode", pbm, file("o.jb2"), "--threshold", "101"}, "--threshold"},
        {{"encode", pbm, file("o.jb2"), "--dpi", "0"}, "--dpi"},
        {{"encode", pbm, file("o.jb2"), "--bogus"}, "unknown option --bogus"},
        {{"encode", pbm, file("o.png")}, "jb2 decode"},
        {{"encode", pbm}, "IN OUT"},
        {{"encode", pbm, file("o.jb2"), "--template"}, "needs a value"},
        {{"decode", pbm, file("o.txt")}, ".pbm, .png or .tif"},
        {{"decode", "-o", pbm, pbm}, "cannot create the directory"},
        {{"decode", "--max-pixels", "lots", pbm, file("o.pbm")}, "whole number"},
        {{"decode", "--format", "bmp", "-o", dir_, pbm}, "pbm, png or tif"},
        {{"encode", "-j0", "-o", dir_, pbm}, "--jobs wants a whole number from 1"},
        {{"encode", pbm, file("o.jb2"), "--optimize=most"}, "--optimize wants fast or max"},
        {{"demo", "extra"}, "jb2 demo --help"},
        {{"frobnicate"}, "unknown command"},
        {{}, "Usage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        const Outcome run = Jb2(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"in.pbm"});
}

// Every spelling of an option: -xVALUE, --name=VALUE, a repeated option (the last counts), the
// optimize levels, and "--" before file names that start with "-".
TEST_F(CliTest, OptionSpellings) {
    const std::string pbm = WritePbm("in.pbm", 40, 20);
    fs::create_directory(file("out"));
    const std::vector<std::vector<std::string>> runs = {
        {"encode", "-j2", "-o" + file("out"), "--template=1", "--template", "2", pbm},
        {"encode", "-O", pbm, file("o1.jb2")},
        {"encode", "-O2", pbm, file("o2.jb2")},
        {"encode", "--optimize=max", "--quiet", pbm, file("o3.jb2")},
        {"encode", "--optimize", "--", pbm, file("-dash.jb2")},
    };
    for (const std::vector<std::string>& args : runs) {
        const Outcome run = Jb2(args);
        EXPECT_EQ(run.status, 0) << args[1] << ": " << run.err;
    }
    EXPECT_NE(Jb2({"info", file("out/in.jb2")}).out.find("GBTEMPLATE 2"), std::string::npos);
    for (const char* name : {"o1.jb2", "o2.jb2", "o3.jb2", "-dash.jb2"}) {
        ASSERT_EQ(Jb2({"decode", "--", file(name), file("back.pbm")}).status, 0) << name;
        EXPECT_TRUE(SamePixels(file("back.pbm"), pbm)) << name;
    }
}

TEST_F(CliTest, FailuresLeaveNoPartialOutput) {
    const std::string pbm = WritePbm("in.pbm", 200, 100);
    ASSERT_EQ(Jb2({"encode", pbm, file("good.jb2")}).status, 0);
    const std::string good = Slurp(file("good.jb2"));
    std::ofstream(file("cut.jb2"), std::ios::binary) << good.substr(0, 150);
    struct Case {
        std::vector<std::string> args;
        const char* words;
    };
    const Case cases[] = {
        {{"decode", file("cut.jb2"), file("out.pbm")}, "ends before the last row"},
        {{"decode", file("cut.jb2"), file("out.png")}, "FLT_ERR_INCOMPLETE"},
        {{"decode", file("good.jb2"), file("out.pbm"), "--max-pixels", "19999"}, "--max-pixels"},
        {{"decode", file("in.pbm"), file("out.pbm")}, "not a JBIG2 file"},
        {{"encode", file("cut.jb2"), file("out.jb2")}, "not a PBM, PNG or TIFF"},
        {{"encode", file("missing.pbm"), file("out.pdf")}, "No such file"},
        {{"encode", pbm, file("out.jb2"), "--max-pixels", "100"}, "--max-pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        const Outcome run = Jb2(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
        EXPECT_EQ(Names(), (std::vector<std::string>{"cut.jb2", "good.jb2", "in.pbm"}));
    }
    // A failed run does not touch an existing output either.
    std::ofstream(file("out.pbm")) << "old";
    EXPECT_EQ(Jb2({"decode", file("cut.jb2"), file("out.pbm")}).status, 1);
    EXPECT_EQ(Slurp(file("out.pbm")), "old");
}

TEST_F(CliTest, MaxPixelsDefaultsToTwoToTheThirtyAndZeroMeansNone) {
    // A JBIG2 file whose page claims 65536 x 16385 pixels (just past 2^30) around an 8 x 8
    // region: refused before decoding by default.
    jb2host::EncodeOptions options;
    ASSERT_TRUE(jb2host::WriteJbig2(file("small.jb2"), Pattern(8, 8, 1), options).ok());
    std::string bytes = Slurp(file("small.jb2"));
    const char width[4] = {0x00, 0x01, 0x00, 0x00};
    const char height[4] = {0x00, 0x00, 0x40, 0x01};
    bytes.replace(24, 4, width, 4);
    bytes.replace(28, 4, height, 4);
    std::ofstream(file("bomb.jb2"), std::ios::binary) << bytes;
    Outcome run = Jb2({"decode", file("bomb.jb2"), file("bomb.pbm")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("1073807360 pixels, more than the limit of 1073741824"),
              std::string::npos)
        << run.err;
    // With no limit the page is decoded: here it is cut inside its region's data, which is
    // what stops it.
    std::ofstream(file("cut.jb2"), std::ios::binary) << bytes.substr(0, bytes.size() - 23);
    run = Jb2({"decode", file("cut.jb2"), file("bomb.pbm"), "--max-pixels", "0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(file("cut.jb2") + ": page 1, segment 2 (generic region, type 39): "
                                             "the segment's data end early"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(file("bomb.pbm")));
}

TEST_F(CliTest, BatchesWithWorkersAndASummary) {
    std::vector<std::string> inputs;
    for (int i = 0; i < 6; ++i)
        inputs.push_back(WritePbm("in" + std::to_string(i) + ".pbm", 50 + i, 30, i));
    fs::create_directory(file("jb2"));
    fs::create_directory(file("png"));
    std::vector<std::string> args = {"encode", "-j", "3", "-o", file("jb2")};
    args.insert(args.end(), inputs.begin(), inputs.end());
    Outcome run = Jb2(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("jb2 encode: 6 files (0 failed)"), std::string::npos) << run.err;
    std::vector<std::string> coded;
    for (int i = 0; i < 6; ++i) coded.push_back(file("jb2/in" + std::to_string(i) + ".jb2"));
    coded.push_back(WritePbm("plain.pbm", 8, 8));  // not JBIG2: fails, the others go on
    args = {"decode", "-j4", "--format", "png", "-o", file("png")};
    args.insert(args.end(), coded.begin(), coded.end());
    run = Jb2(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("7 files (1 failed)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("plain.pbm: refused"), std::string::npos) << run.err;
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(SamePixels(file("png/in" + std::to_string(i) + ".png"), inputs[i]));
    }
    // --quiet drops the summary; two inputs of one name are refused up front.
    args = {"encode", "-q", "-o", file("jb2"), inputs[0]};
    run = Jb2(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    fs::create_directory(file("sub"));
    WritePbm("sub/in0.pbm", 8, 8);
    run = Jb2({"encode", "-o", file("jb2"), inputs[0], file("sub/in0.pbm")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(inputs[0] + " and " + file("sub/in0.pbm") + " would both be written"),
              std::string::npos)
        << run.err;
    run = Jb2({"decode", "-o", file("png"), coded[0], coded[0]});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("would both be written to " + file("png/in0.pbm")), std::string::npos)
        << run.err;
}

TEST_F(CliTest, OptimizeChoosesTheEncodingForEveryOutputAndShowsIt) {
    // A halftone: an ordered dither of period 4, where a moved AT pixel pays.
    Image halftone = std::move(Image::Create(240, 160).value());
    static const int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    for (uint32_t y = 0; y < 160; ++y) {
        for (uint32_t x = 0; x < 240; ++x)
            halftone.set_pixel(x, y, kBayer[y % 4][x % 4] < int(x / 15));
    }
    ASSERT_TRUE(jb2host::WritePbm(file("in.pbm"), halftone).ok());
    ASSERT_EQ(Jb2({"encode", file("in.pbm"), file("plain.jb2")}).status, 0);
    const uint64_t plain = fs::file_size(file("plain.jb2"));
    for (const char* level : {"-O", "--optimize", "-O2", "--optimize=max", "--optimize=fast"}) {
        SCOPED_TRACE(level);
        Outcome run = Jb2({"encode", level, file("in.pbm"), file("x.jb2")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("chosen GBTEMPLATE"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("by default"), std::string::npos) << run.err;
        EXPECT_LT(fs::file_size(file("x.jb2")), plain);
        ASSERT_EQ(Jb2({"decode", file("x.jb2"), file("x.pbm")}).status, 0);
        EXPECT_TRUE(SamePixels(file("x.pbm"), file("in.pbm")));
    }
    // PDF output, a directory of outputs on workers, and --template auto alongside.
    Outcome run = Jb2({"encode", "-O", "--template", "auto", file("in.pbm"), file("x.pdf")});
    ASSERT_EQ(run.status, 0) << run.err;
    fs::create_directory(file("out"));
    ASSERT_TRUE(jb2host::WritePbm(file("text.pbm"), Pattern(300, 200, 3)).ok());
    run = Jb2({"encode", "-O2", "-j", "2", "-o", file("out"), file("in.pbm"), file("text.pbm")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("files"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("chosen GBTEMPLATE"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(file("out/in.jb2")) && fs::exists(file("out/text.jb2")));
    const Outcome help = Jb2({"encode", "--help"});
    EXPECT_NE(help.out.find("--optimize"), std::string::npos);
}

TEST_F(CliTest, TpgdonWarnsForJbig2AndIsRefusedForPdfUnlessForced) {
    const std::string pbm = WritePbm("in.pbm", 64, 64);
    Outcome run = Jb2({"encode", "--tpgdon", pbm, file("t.jb2")});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("warning"), std::string::npos);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    run = Jb2({"encode", "--tpgdon", "--quiet", pbm, file("t.jb2")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    run = Jb2({"encode", "--tpgdon", pbm, file("t.pdf")});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("--force"), std::string::npos);
    EXPECT_FALSE(fs::exists(file("t.pdf")));
    run = Jb2({"encode", "--tpgdon", "--force", pbm, file("t.pdf")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Slurp(file("t.pdf")).substr(0, 5), "%PDF-");
    run = Jb2({"encode", pbm, file("plain.pdf"), "--template", "auto"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    run = Jb2({"info", file("t.jb2")});
    EXPECT_NE(run.out.find("TPGDON on (format SLTP context)"), std::string::npos);
}

TEST_F(CliTest, PdfDocumentOfSeveralInputsInOrderAndTheSameBytesEveryRun) {
    const std::string a = WritePbm("a.pbm", 40, 20, 1), c = WritePbm("c.pbm", 17, 9, 3);
    Image b = Pattern(30, 50, 2);
    b.set_dpi(144, 144);
    ASSERT_TRUE(jb2host::WritePng(file("b.png"), b).ok());
    Outcome run = Jb2({"encode", a, file("b.png"), c, file("doc.pdf")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("jb2 encode: 3 pages (0 failed)"), std::string::npos) << run.err;
    const std::vector<PdfPageRead> pages = ReadPdfPages(file("doc.pdf"));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].media_box, "[ 0 0 40 20 ]");
    EXPECT_EQ(pages[1].media_box, "[ 0 0 15 25 ]");
    EXPECT_EQ(pages[2].media_box, "[ 0 0 17 9 ]");
    EXPECT_EQ(pages[0].image, PdfSegments(*jb2host::ReadImage(a), 72));
    EXPECT_EQ(pages[1].image, PdfSegments(b, 144));
    EXPECT_EQ(pages[2].image, PdfSegments(*jb2host::ReadImage(c), 72));
    // One worker or four, the same bytes.
    run = Jb2({"encode", "-j1", "-q", a, file("b.png"), c, file("again.pdf")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Slurp(file("again.pdf")), Slurp(file("doc.pdf")));
    // The encoding search runs on each page; what it chose is counted in pages.
    run = Jb2({"encode", "-O", a, file("b.png"), c, file("searched.pdf")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("jb2 encode: chosen "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" pages"), std::string::npos) << run.err;
    EXPECT_EQ(ReadPdfPages(file("searched.pdf")).size(), 3u);
    // A page that fails leaves no document: the error names the file.
    run = Jb2({"encode", a, file("missing.pbm"), file("bad.pdf")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("missing.pbm"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(file("bad.pdf")));
}

// A multi-page TIFF: every page into one PDF, a .jb2 file per page with -o, refused to one .jb2
// file; the pixel limit applies to each page; JBIG2 back to TIFF.
TEST_F(CliTest, MultiPageTiffPages) {
    std::vector<Image> pages;
    for (uint32_t i = 0; i < 3; ++i) {
        pages.push_back(Pattern(60 + 8 * i, 30 + i, 10 + i));
        pages.back().set_dpi(100 * (i + 1), 100 * (i + 1));
    }
    WriteTiff(file("book.tif"), pages);
    Outcome run = Jb2({"encode", file("book.tif"), file("book.pdf")});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<PdfPageRead> read = ReadPdfPages(file("book.pdf"));
    ASSERT_EQ(read.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read[i].image, PdfSegments(pages[i], pages[i].dpi_x())) << i;
    }
    EXPECT_EQ(read[1].media_box, "[ 0 0 24.48 11.16 ]");

    run = Jb2({"encode", file("book.tif"), file("book.jb2")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("has 3 pages"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("-o DIR"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(file("book.jb2")));
    // With --symbols the pages go into one file: a JBIG2 file header announcing three pages.
    run = Jb2({"encode", "--symbols", file("book.tif"), file("book.jb2")});
    ASSERT_EQ(run.status, 0) << run.err;
    auto book = jb2host::ReadWholeFile(file("book.jb2"));
    ASSERT_TRUE(book.ok());
    ASSERT_GE(book->size(), 13u);
    EXPECT_EQ(std::vector<uint8_t>(book->begin() + 8, book->begin() + 13),
              (std::vector<uint8_t>{0x01, 0, 0, 0, 3}));
    EXPECT_NE(run.err.find("3 pages"), std::string::npos) << run.err;

    fs::create_directory(file("out"));
    run = Jb2({"encode", "-o", file("out"), file("book.tif")});
    ASSERT_EQ(run.status, 0) << run.err;
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string page = file("out/book-000" + std::to_string(i + 1) + ".jb2");
        auto back = jb2host::ReadJbig2(page);
        ASSERT_TRUE(back.ok()) << page;
        EXPECT_TRUE(back->SamePixels(pages[i])) << page;
    }
    // Its pages' names and a book.pbm's do not clash (book.jb2 beside book-0001.jb2), in encode
    // and in decode; a book-0002.pbm's do, named with the page.
    WritePbm("book.pbm", 20, 10);
    fs::create_directory(file("single"));
    fs::copy_file(file("out/book-0001.jb2"), file("single/book.jb2"));
    const std::vector<std::vector<std::string>> beside = {
        {"encode", "-q", "-o", file("both"), file("book.tif"), file("book.pbm")},
        {"decode", "-q", "-o", file("both"), file("book.jb2"), file("single/book.jb2")},
    };
    for (const std::vector<std::string>& args : beside) {
        run = Jb2(args);
        ASSERT_EQ(run.status, 0) << args[0] << ": " << run.err;
        for (const char* name : {"book", "book-0001", "book-0002", "book-0003"}) {
            EXPECT_TRUE(fs::exists(
                file(std::string("both/") + name + (args[0] == "encode" ? ".jb2" : ".pbm"))))
                << args[0] << " " << name;
        }
    }
    WritePbm("book-0002.pbm", 20, 10);
    run = Jb2({"encode", "-o", file("clash"), file("book.tif"), file("book-0002.pbm")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("book.tif page 2 and " + file("book-0002.pbm") +
                           " would both be written to " + file("clash/book-0002.jb2")),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(file("clash")));

    // Page 3 has 76 x 32 = 2432 pixels.
    run = Jb2({"encode", "--max-pixels", "2431", file("book.tif"), file("big.pdf")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("page 3"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--max-pixels"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(file("big.pdf")));

    // Back to TIFF: one file, and a batch with --format tif.
    ASSERT_EQ(Jb2({"decode", file("out/book-0002.jb2"), file("p2.tif")}).status, 0);
    fs::create_directory(file("tif"));
    run = Jb2({"decode", "-q", "--format", "tif", "-o", file("tif"), file("out/book-0001.jb2"),
               file("out/book-0003.jb2")});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::pair<std::string, size_t> tiffs[] = {
        {file("tif/book-0001.tif"), 0}, {file("p2.tif"), 1}, {file("tif/book-0003.tif"), 2}};
    for (const auto& [path, index] : tiffs) {
        TIFF* tiff = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tiff, nullptr) << path;
        uint16_t compression = 0;
        TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
        EXPECT_EQ(compression, COMPRESSION_CCITTFAX4) << path;
        TIFFClose(tiff);
        auto source = jb2host::OpenPageSource(path, 0);
        ASSERT_TRUE(source.ok()) << source.error().message;
        jb2host::ImageSink sink;
        ASSERT_TRUE(sink.Begin((*source)->shape()).ok());
        std::vector<uint8_t> row(pages[index].row_bytes());
        for (uint32_t y = 0; y < pages[index].height(); ++y) {
            ASSERT_TRUE((*source)->ReadRow(y, row).ok());
            ASSERT_TRUE(sink.PutRow(y, row).ok());
        }
        EXPECT_TRUE(sink.image().SamePixels(pages[index])) << path;
        EXPECT_EQ((*source)->shape().dpi_x, pages[index].dpi_x()) << path;
    }
}

// Pages of "text": lines of glyphs from one alphabet (so that pages share symbols), some with a
// pixel flipped (coded with refinement), and glyphs of the page's own alphabet.
std::vector<Image> TextPages(uint32_t count) {
    constexpr uint32_t kGlyphs = 24, kWidth = 12, kHeight = 16;
    std::mt19937 random(7);
    auto alphabet = [&random](uint32_t glyphs) {
        std::vector<std::vector<bool>> shapes(glyphs, std::vector<bool>(kWidth * kHeight));
        // Each a comb: the top row and a tooth of its own length down from every pixel of it.
        for (std::vector<bool>& shape : shapes) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                const uint32_t tooth = 1 + random() % kHeight;
                for (uint32_t y = 0; y < tooth; ++y) shape[y * kWidth + x] = true;
            }
        }
        return shapes;
    };
    const auto shared = alphabet(kGlyphs);
    std::vector<Image> pages;
    for (uint32_t p = 0; p < count; ++p) {
        const auto own = alphabet(4);
        Image page = std::move(Image::Create(420, 300).value());
        page.set_dpi(300, 300);
        for (uint32_t y = 8; y + kHeight < page.height(); y += kHeight + 5) {
            for (uint32_t x = 6; x + kWidth < page.width(); x += kWidth + 3) {
                const uint32_t pick = random() % (kGlyphs + 2);
                const std::vector<bool>& glyph =
                    pick < kGlyphs ? shared[pick] : own[pick - kGlyphs];
                const uint32_t flipped = random() % 8 == 0 ? random() % (kWidth * kHeight) : ~0u;
                for (uint32_t i = 0; i < glyph.size(); ++i) {
                    page.set_pixel(x + i % kWidth, y + i / kWidth, glyph[i] != (i == flipped));
                }
            }
        }
        pages.push_back(std::move(page));
    }
    return pages;
}

// Symbol coding of several pages gives the same bytes with one worker or many: a .jb2 file with
// a global dictionary, a PDF with /JBIG2Globals, and jb2 optimize --symbols of a PDF.
TEST_F(CliTest, SymbolCodedDocumentsAreTheSameBytesWithAnyNumberOfWorkers) {
    const std::vector<Image> pages = TextPages(6);
    WriteTiff(file("book.tif"), pages);
    ASSERT_EQ(Jb2({"encode", "-q", file("book.tif"), file("book.pdf")}).status, 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;  // the output file is appended
    };
    const Case cases[] = {
        {"sym.jb2", {"encode", "--symbols", file("book.tif")}},
        {"sym.pdf", {"encode", "--symbols", file("book.tif")}},
        {"opt.pdf", {"optimize", "--symbols", file("book.pdf")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string first;
        for (const char* jobs : {"1", "8", "4"}) {
            std::vector<std::string> args = c.args;
            args.insert(args.begin() + 1, {"-j", jobs});
            args.push_back(file(std::string(jobs) + c.name));
            const Outcome run = Jb2(args);
            ASSERT_EQ(run.status, 0) << run.err;
            if (c.args[0] == "encode") {
                EXPECT_NE(run.err.find("6 pages"), std::string::npos) << run.err;
                EXPECT_EQ(run.err.find(" 0 symbols shared"), std::string::npos) << run.err;
            }
            const std::string bytes = Slurp(args.back());
            ASSERT_FALSE(bytes.empty());
            if (first.empty()) first = bytes;
            EXPECT_TRUE(bytes == first) << "-j " << jobs << " gives other bytes than -j 1";
        }
    }
    // The file decodes into the pages.
    ASSERT_EQ(Jb2({"decode", "-q", file("1sym.jb2"), "-o", file("back")}).status, 0);
    for (uint32_t p = 0; p < pages.size(); ++p) {
        auto back = jb2host::ReadImage(file("back/1sym-000" + std::to_string(p + 1) + ".pbm"));
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_TRUE(back->SamePixels(pages[p])) << "page " << p + 1;
    }
}

// A page that cannot be read or is too large fails a --symbols document with its file and
// page named, whatever the workers, and leaves no output: a truncated file among twelve, and
// a page over --max-pixels in a multi-page TIFF.
TEST_F(CliTest, SymbolCodedDocumentsFailAtTheirFirstBadPage) {
    const std::vector<Image> pages = TextPages(12);
    std::vector<std::string> files;
    for (size_t p = 0; p < pages.size(); ++p) {
        files.push_back(file("page" + std::to_string(p + 1) + ".pbm"));
        ASSERT_TRUE(jb2host::WritePbm(files.back(), pages[p]).ok());
    }
    fs::resize_file(files[6], fs::file_size(files[6]) / 2);
    std::vector<Image> book;
    for (size_t p = 0; p < 6; ++p) {
        book.push_back(p == 3 ? Pattern(500, 400, 9) : Pattern(420, 300, static_cast<uint32_t>(p)));
    }
    WriteTiff(file("book.tif"), book);
    struct Case {
        std::vector<std::string> inputs;
        std::string named;  // in the error
    };
    const Case cases[] = {
        {files, "page7.pbm"},
        {{"--max-pixels", "199999", file("book.tif")}, "book.tif page 4"},
    };
    for (const Case& c : cases) {
        for (const char* output : {"out.pdf", "out.jb2"}) {
            for (const char* jobs : {"1", "4"}) {
                SCOPED_TRACE(c.named + " " + output + " -j " + jobs);
                std::vector<std::string> args = {"encode", "--symbols", "-j", jobs};
                args.insert(args.end(), c.inputs.begin(), c.inputs.end());
                args.push_back(file(output));
                const Outcome run = Jb2(args);
                EXPECT_EQ(run.status, 1) << run.err;
                EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
                EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
                EXPECT_FALSE(fs::exists(file(output)));
            }
        }
    }
}

TEST_F(CliTest, HelpVersionAndDemo) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"info", "--help"},
                                                 {"decode", "--help"},
                                                 {"encode", "--help"},
                                                 {"demo", "--help"},
                                                 {"optimize", "--help"}}) {
        const Outcome run = Jb2(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("Usage: jb2"), std::string::npos);
    }
    Outcome run = Jb2({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("libjb2filter.so"), std::string::npos);
    run = Jb2({"demo", "-o", file("demo")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n') >= 8, true);
    EXPECT_EQ(run.out.find("DIFFERENT"), std::string::npos);
    for (const char* name :
         {"sample-page.png", "sample-t0.jb2", "sample-t3.jb2", "sample.pdf", "decoded.png"}) {
        EXPECT_TRUE(fs::exists(file(std::string("demo/") + name))) << name;
    }
    EXPECT_TRUE(SamePixels(file("demo/decoded.png"), file("demo/sample-page.png")));
}

// The filter is loaded for the files of its shape only: a file of the random-access
// organisation decodes with no filter to be found, a file of the filter's shape names the
// missing filter and leaves no output.
TEST_F(CliTest, DecodeLoadsTheFilterOnlyForTheFilesOfItsShape) {
    const std::string suite = std::string(JB2_TEST_DATA_DIR) + "/jbig2-suites/ubc/";
    ASSERT_EQ(Jb2({"encode", WritePbm("page.pbm", 300, 200), file("generic.jb2")}).status, 0);
    const char* saved = std::getenv("JB2_FILTER");
    const std::string previous = saved != nullptr ? saved : "";
    setenv("JB2_FILTER", file("missing/libjb2filter.so").c_str(), 1);
    const Outcome pages = Jb2({"decode", suite + "042_1.jb2", file("042.pbm")});
    const Outcome filter = Jb2({"decode", file("generic.jb2"), file("generic.pbm")});
    if (saved != nullptr) {
        setenv("JB2_FILTER", previous.c_str(), 1);
    } else {
        unsetenv("JB2_FILTER");
    }
    EXPECT_EQ(pages.status, 0) << pages.err;
    EXPECT_TRUE(SamePixels(file("042.pbm"), suite + "042.pbm"));
    EXPECT_EQ(filter.status, 1);
    EXPECT_NE(filter.err.find("JB2_FILTER"), std::string::npos) << filter.err;
    EXPECT_FALSE(fs::exists(file("generic.pbm")));
}

TEST_F(CliTest, PdfInfoDecodeAndOptimize) {
    // jb2 encode writes a one-page PDF around a JBIG2 stream: its image is listed, decoded
    // back exactly, and survives jb2 optimize (kept or recompressed, same pixels).
    const std::string pbm = WritePbm("page.pbm", 301, 97);
    ASSERT_EQ(Jb2({"encode", "-q", pbm, file("doc.pdf")}).status, 0);
    Outcome run = Jb2({"info", file("doc.pdf")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("doc.pdf: page 1, image "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("301 x 97, 1 bit, DeviceGray, JBIG2Decode, "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("decodable"), std::string::npos) << run.out;

    run = Jb2({"decode", "-q", file("doc.pdf"), "-o", file("images")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(SamePixels(file("images/doc-p0001-i1.pbm"), pbm));
    run = Jb2({"decode", file("doc.pdf"), "-o", file("images"), "--format", "jpg"});
    EXPECT_EQ(run.status, 2);

    run = Jb2({"optimize", "-j", "2", file("doc.pdf"), file("small.pdf")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("jb2 optimize: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(": 1 image, 1 recompressed"), std::string::npos) << run.err;
    ASSERT_EQ(Jb2({"decode", "-q", file("small.pdf"), "-o", file("again")}).status, 0);
    EXPECT_TRUE(SamePixels(file("again/small-p0001-i1.pbm"), pbm));

    // Not a PDF: a clear refusal naming the file, and no output.
    run = Jb2({"optimize", "-q", pbm, file("none.pdf")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("page.pbm"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(file("none.pdf")));
    EXPECT_EQ(Jb2({"optimize", file("doc.pdf")}).status, 2);
    EXPECT_EQ(Jb2({"optimize", "--optimize=most", file("doc.pdf"), file("x.pdf")}).status, 2);
}

// "-" is standard input or output for every command, and -o DIR is created when missing.
TEST_F(CliTest, StandardStreamsAndOutputDirectories) {
    const std::string pbm = WritePbm("page.pbm", 301, 97);
    ASSERT_EQ(Jb2({"encode", pbm, file("page.jb2")}).status, 0);
    Outcome run = Jb2({"encode", pbm, "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, Slurp(file("page.jb2")));
    run = Jb2({"decode", "-", file("back.pbm")}, file("page.jb2"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(SamePixels(file("back.pbm"), pbm));
    run = Jb2({"info", "-"}, file("page.jb2"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("standard input: 301 x 97", 0), 0u) << run.out;

    ASSERT_EQ(Jb2({"encode", "-q", pbm, file("doc.pdf")}).status, 0);
    run = Jb2({"optimize", "-q", file("doc.pdf"), "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("%PDF-", 0), 0u);
    run = Jb2({"optimize", "-", file("piped.pdf")}, file("doc.pdf"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("standard input -> "), std::string::npos) << run.err;
    ASSERT_EQ(Jb2({"decode", "-q", file("piped.pdf"), "-o", file("piped")}).status, 0);
    EXPECT_TRUE(SamePixels(file("piped/piped-p0001-i1.pbm"), pbm));

    // Refused: a PDF under another name, a PDF's images into one file, "-" with -o DIR.
    struct Refusal {
        std::vector<std::string> args;
        const char* words;
    };
    const Refusal refusals[] = {
        {{"optimize", file("doc.pdf"), file("out.tif")}, "name the output .pdf"},
        {{"decode", file("doc.pdf"), file("one.pbm")}, "doc.pdf is a PDF"},
        {{"decode", file("doc.pdf"), file("one.pbm")}, "-o DIR"},
        {{"encode", "-o", file("dir"), "-"}, "standard input (-)"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.words);
        run = Jb2(refusal.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(refusal.words), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(file("out.tif")));
    EXPECT_FALSE(fs::exists(file("one.pbm")));

    // Every command creates its -o DIR, parents too.
    ASSERT_EQ(Jb2({"encode", "-q", "-o", file("new/jb2"), pbm}).status, 0);
    EXPECT_TRUE(fs::exists(file("new/jb2/page.jb2")));
    ASSERT_EQ(Jb2({"decode", "-q", "-o", file("new/pbm"), file("page.jb2")}).status, 0);
    EXPECT_TRUE(fs::exists(file("new/pbm/page.pbm")));
    ASSERT_EQ(Jb2({"decode", "-q", "-o", file("new/images"), file("doc.pdf")}).status, 0);
    EXPECT_TRUE(fs::exists(file("new/images/doc-p0001-i1.pbm")));

    // Several PDFs into a directory, and a dry run that writes nothing.
    fs::copy_file(file("doc.pdf"), file("second.pdf"));
    run = Jb2({"optimize", "-o", file("new/pdf"), file("doc.pdf"), file("second.pdf")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(file("new/pdf/doc.pdf")));
    EXPECT_TRUE(fs::exists(file("new/pdf/second.pdf")));
    EXPECT_NE(run.err.find("jb2 optimize: 2 files (0 failed)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" s\n"), std::string::npos) << run.err;  // the elapsed time
    const auto entries = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    run = Jb2({"optimize", "--dry-run", file("doc.pdf"), file("second.pdf")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("doc.pdf (dry run, nothing written)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("dry run, "), std::string::npos) << run.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), entries);
}

// A run that writes nothing into an -o DIR it created (a failure, a dry run) leaves no
// directory behind, nor its parents; a directory that was there, or holds a file, stays.
TEST_F(CliTest, OutputDirectoriesWrittenNothingIntoGoAgain) {
    const std::string pbm = WritePbm("page.pbm", 120, 40);
    ASSERT_EQ(Jb2({"encode", "-q", pbm, file("page.jb2")}).status, 0);
    ASSERT_EQ(Jb2({"encode", "-q", pbm, file("doc.pdf")}).status, 0);
    std::ofstream(file("cut.jb2"), std::ios::binary) << Slurp(file("page.jb2")).substr(0, 60);
    std::ofstream(file("bad.pdf")) << "%PDF-1.4 nothing else";
    fs::create_directory(file("old"));
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"decode", "-q", "-o", file("new/a/b"), file("cut.jb2")}, 1},
        {{"decode", "-q", "-o", file("new/pdf/"), file("bad.pdf")}, 1},
        {{"encode", "-q", "-o", file("new/enc"), file("missing.pbm")}, 1},
        {{"encode", "-q", "-o", file("new/enc"), pbm, file("page.pbm")}, 2},  // the same output
        {{"optimize", "-q", "-o", file("new/opt"), file("bad.pdf")}, 1},
        {{"optimize", "-q", "--dry-run", "-o", file("new/dry"), file("doc.pdf")}, 0},
        {{"decode", "-q", "-o", file("old/sub"), file("cut.jb2")}, 1},
    };
    const std::vector<std::string> before = Names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[3]);
        EXPECT_EQ(Jb2(c.args).status, c.status);
        EXPECT_EQ(Names(), before);
        EXPECT_TRUE(fs::is_empty(file("old")));
    }
    // One file of two decoded: the directory holds it and stays.
    EXPECT_EQ(
        Jb2({"decode", "-q", "-o", file("new/some"), file("cut.jb2"), file("page.jb2")}).status, 1);
    EXPECT_TRUE(fs::exists(file("new/some/page.pbm")));
    EXPECT_FALSE(fs::exists(file("new/some/cut.pbm")));
}

// The summaries count one of a thing in the singular; the ratio of bytes in to bytes out is an
// encode's (a decode's output, PNG or TIFF, is compressed itself), and shown only when both
// are known.
TEST_F(CliTest, SummaryLinesSayWhatTheyCount) {
    const std::string pbm = WritePbm("page.pbm", 120, 40);
    ASSERT_EQ(Jb2({"encode", "-q", pbm, file("page.jb2")}).status, 0);
    ASSERT_EQ(Jb2({"encode", "-q", pbm, file("doc.pdf")}).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* shown;
        const char* left_out;
    };
    const Case cases[] = {
        {{"encode", "-o", file("a"), pbm}, 0, " bytes out, ratio ", "1 files"},
        {{"encode", "-o", file("b"), file("missing.pbm")}, 1, "1 file (1 failed)", "ratio"},
        {{"decode", "-o", file("c"), file("page.jb2")},
         0,
         "jb2 decode: 1 file (0 failed), ",
         "ratio"},
        {{"decode", "-o", file("d"), file("doc.pdf")}, 0, ": 1 image decoded into", "images"},
        {{"optimize", "-o", file("e"), file("doc.pdf")}, 0, ": 1 image, ", "images"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const Outcome run = Jb2(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(c.left_out), std::string::npos) << run.err;
    }
}

// An -o DIR that cannot be made (here under a regular file) fails the run, exit 1, naming it:
// the command was right, the system refused.
TEST_F(CliTest, AnOutputDirectoryThatCannotBeMadeFailsTheRun) {
    const std::string pbm = WritePbm("page.pbm", 120, 40);
    ASSERT_EQ(Jb2({"encode", "-q", pbm, file("page.jb2")}).status, 0);
    ASSERT_EQ(Jb2({"encode", "-q", pbm, file("doc.pdf")}).status, 0);
    const std::string dir = file("page.pbm/sub");
    const std::vector<std::vector<std::string>> runs = {
        {"encode", "-o", dir, pbm},
        {"decode", "-o", dir, file("page.jb2")},
        {"decode", "-o", dir, file("doc.pdf")},
        {"optimize", "-o", dir, file("doc.pdf")},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args[0] + " " + args[3]);
        const Outcome run = Jb2(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("jb2: " + dir + ": cannot create the directory: Not a directory"),
                  std::string::npos)
            << run.err;
    }
}

// The resolution survives the round trip through a PDF, which keeps it as the page's size:
// TIFF tags and PNG pHYs of the decoded images.
TEST_F(CliTest, ResolutionSurvivesThePdfRoundTrip) {
    Image page = Pattern(64, 40, 9);
    page.set_dpi(200, 100);
    ASSERT_TRUE(test_support::WriteBilevelTiff(file("page.tif"), {&page}));
    ASSERT_EQ(Jb2({"encode", "-q", file("page.tif"), file("page.jb2")}).status, 0);
    // The values as recorded, and what they mean to T.88 readers.
    Outcome run = Jb2({"info", file("page.jb2")});
    EXPECT_NE(run.out.find("200 x 100 dpi (as recorded; T.88 readers take it as pixels per metre)"),
              std::string::npos)
        << run.out;
    ASSERT_EQ(Jb2({"encode", "-q", file("page.tif"), file("page.pdf")}).status, 0);
    run = Jb2({"info", file("page.pdf")});
    EXPECT_NE(run.out.find("shown at 200 x 100 dpi"), std::string::npos) << run.out;
    for (const char* format : {"tif", "png"}) {
        SCOPED_TRACE(format);
        run = Jb2(
            {"decode", "-q", "--all", "--format", format, file("page.pdf"), "-o", file("back")});
        ASSERT_EQ(run.status, 0) << run.err;
        auto source = jb2host::OpenPageSource(file("back/page-p0001-i1.") + format, 0);
        ASSERT_TRUE(source.ok()) << source.error().message;
        EXPECT_EQ((*source)->shape().dpi_x, 200u);
        EXPECT_EQ((*source)->shape().dpi_y, 100u);
    }
}

// jb2 encode may leave out the end of page and end of file segments (and the marker): what it
// writes so, with every structure present before it complete, jb2 decodes and describes. What
// is really cut short stays refused, naming the reason, with no output left behind.
TEST_F(CliTest, FilesWithoutTheirEndSegmentsDecodeAndCutFilesAreRefused) {
    const std::string page = WritePbm("page.pbm", 37, 23, 5);
    const std::vector<std::vector<std::string>> settings = {
        {"--no-end-of-page"},
        {"--no-end-of-file"},
        {"--no-end-of-page", "--no-end-of-file"},
        {"--no-marker", "--no-end-of-page", "--no-end-of-file"},
        {"--template", "2", "--no-end-of-page", "--no-end-of-file"},
        {"--symbols", "--no-end-of-page", "--no-end-of-file"},
    };
    for (const std::vector<std::string>& options : settings) {
        std::vector<std::string> args = {"encode", "-q"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {page, file("open.jb2")});
        SCOPED_TRACE(args[2] + " ... " + options.back());
        ASSERT_EQ(Jb2(args).status, 0);
        const Outcome run = Jb2({"decode", file("open.jb2"), file("open.pbm")});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(SamePixels(file("open.pbm"), page));
        EXPECT_EQ(Jb2({"info", file("open.jb2")}).status, 0);
    }

    // Header, page information (bytes 13 to 42), the region: no end of page, no end of file.
    ASSERT_EQ(
        Jb2({"encode", "--no-end-of-page", "--no-end-of-file", page, file("open.jb2")}).status, 0);
    const std::string open = Slurp(file("open.jb2"));
    const std::string coded_length = open.substr(43 + 7, 4);
    const uint32_t region_bytes =
        uint32_t(uint8_t(coded_length[0])) << 24 | uint32_t(uint8_t(coded_length[1])) << 16 |
        uint32_t(uint8_t(coded_length[2])) << 8 | uint8_t(coded_length[3]);
    ASSERT_GT(region_bytes, 27u + 20u);
    ASSERT_EQ(open.size(), 43 + 11 + region_bytes);
    // The region's data length made to agree with coded data cut by 20 bytes.
    std::string short_region = open.substr(0, open.size() - 20);
    const uint32_t shorter = region_bytes - 20;
    const char length[4] = {char(shorter >> 24), char(shorter >> 16), char(shorter >> 8),
                            char(shorter)};
    short_region.replace(43 + 7, 4, length, 4);
    // A striped page of unknown height: its height 0xFFFFFFFF, stripes of up to 23 rows, and
    // an end of stripe segment (number 2, type 50) after the region, at row 22.
    std::string striped = open;
    striped.replace(13 + 11 + 4, 4, "\xFF\xFF\xFF\xFF", 4);
    striped.replace(13 + 11 + 17, 2, "\x80\x17", 2);
    striped += std::string("\0\0\0\x02\x32\x00\x01\0\0\0\x04\0\0\0\x16", 15);
    const std::string end_of_page("\0\0\0\x03\x31\x00\x01\0\0\0\0", 11);

    struct Case {
        const char* name;
        std::string bytes;
        const char* words;  // null: decodes into the page
    };
    const std::vector<Case> cases = {
        {"striped, its end of page there", striped + end_of_page, nullptr},
        {"cut inside the region's header", open.substr(0, 43 + 5),
         "the data end inside a segment header"},
        {"page information alone", open.substr(0, 43),
         "the page has no region and no end of page segment: the file is cut short"},
        {"coded data short, the length agreeing", short_region,
         "the coded data end before the region's last row"},
        {"striped, no end of page", striped,
         "the page of unknown height has no end of page segment: the file is cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file("case.jb2"), std::ios::binary) << c.bytes;
        const Outcome run = Jb2({"decode", file("case.jb2"), file("case.pbm")});
        if (c.words == nullptr) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(SamePixels(file("case.pbm"), page));
            fs::remove(file("case.pbm"));
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(file("case.jb2") + ": "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(file("case.pbm")));
    }
}

// A stream without the file header, as a PDF embeds it, carries no ID string: jb2 refuses it
// as a file, saying what it is and how to read it; other files keep their refusal.
TEST_F(CliTest, AStreamWithoutTheFileHeaderIsRefusedSayingWhatItIs) {
    const std::string page = WritePbm("page.pbm", 37, 23, 5);
    for (const char* ends : {"--no-marker", "--no-end-of-file"}) {
        SCOPED_TRACE(ends);
        ASSERT_EQ(Jb2({"encode", "--no-file-header", ends, page, file("stream.jb2")}).status, 0);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"decode", file("stream.jb2"), file("out.pbm")},
              std::vector<std::string>{"info", file("stream.jb2")}}) {
            const Outcome run = Jb2(args);
            const std::string said = run.out + run.err;  // info reports on standard output
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(said.find(file("stream.jb2") +
                                ": a JBIG2 stream without the file header (segments as a PDF "
                                "embeds them), which is not read as a file"),
                      std::string::npos)
                << said;
            EXPECT_NE(said.find("jb2 decode IN.pdf -o DIR"), std::string::npos) << said;
            EXPECT_NE(said.find("jb2.decode(data)"), std::string::npos) << said;
            EXPECT_FALSE(fs::exists(file("out.pbm")));
        }
    }
    // A PBM whose fifth byte reads as a page information segment's type is no stream.
    std::ofstream(file("wide.pbm")) << "P1\n10 1\n0 0 0 0 0 0 0 0 0 0\n";
    const Outcome run = Jb2({"decode", file("wide.pbm"), file("out.pbm")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("not a JBIG2 file"), std::string::npos) << run.err;
}

}  // namespace
