// PBM and PNG files of the host library: round trips, P1, thresholds, resolution, padding bits,
// refusals with a reason, and the mapped row source.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "jb2host/images/image_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using jb2host::Image;
using jb2host::Result;

using test_support::TempDir;

// Writes small PBM and PNG files into a fresh temporary directory and reads them back, as whole
// images and row by row, comparing packed pixels, resolution and error texts. Inputs come from
// three helpers: literal bytes, a seeded random image, and libpng for grey and colour. Later tests
// drive the writing side: row sinks over a stream the test opens and closes, then output files
// that exist under their final name only after a commit. Directory entry counts show whether
// temporary files were left behind. The last test needs no files and checks kinds and unit
// conversions.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The standard fixes the output of std::mt19937, so a seed gives the same image on every platform
// and a failure can be repeated. About one pixel in three is black, which makes swapped colours
// show up as well as shifted bits. A dpi of 0 stands for no resolution.
Image RandomImage(uint32_t width, uint32_t height, uint32_t seed, uint32_t dpi = 0) {
    Result<Image> made = Image::Create(width, height, dpi, dpi);
    EXPECT_TRUE(made.ok());
    Image image = std::move(made).value();
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) image.set_pixel(x, y, random() % 3 == 0);
    }
    return image;
}

// An 8-bit grey or RGBA PNG of one row, written with libpng's simplified API.
void WriteTestPng(const std::string& path, uint32_t format, const std::vector<uint8_t>& pixels,
                  uint32_t width) {
    // The simplified API needs the version set and the other fields zeroed before the call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = 1;
    image.format = format;
    // The zero stride tells libpng that the rows are tightly packed, and the null pointer that
    // there is no colour map. A failed ASSERT returns from this helper only, so the calling test
    // would go on and fail when it reads the file.
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr), 0);
}

TEST(HostImageFiles, PbmAndPngRoundTripsKeepEveryPixel) {
    TempDir dir;
    struct Case {
        uint32_t width, height;
    };
    // Most widths sit on either side of a byte boundary, where packing mistakes show: 7, 8 and 9
    // pixels need 1, 1 and 2 bytes. 1357 pixels make 169 full bytes and 5 bits in the last one.
    for (const Case c : {Case{1, 1}, Case{7, 3}, Case{8, 2}, Case{9, 5}, Case{31, 4}, Case{33, 7},
                         Case{1357, 3}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Image image = RandomImage(c.width, c.height, c.width * 31 + c.height, 300);
        ASSERT_TRUE(jb2host::WritePbm(dir.file("a.pbm"), image).ok());
        ASSERT_TRUE(jb2host::WritePng(dir.file("a.png"), image).ok());
        // ReadImage serves both formats here. Each round overwrites the same two names, which is
        // why exactly two entries are expected after the loop.
        Result<Image> pbm = jb2host::ReadImage(dir.file("a.pbm"));
        Result<Image> png = jb2host::ReadImage(dir.file("a.png"));
        ASSERT_TRUE(pbm.ok()) << pbm.error().message;
        ASSERT_TRUE(png.ok()) << png.error().message;
        EXPECT_TRUE(pbm->SamePixels(image));
        EXPECT_TRUE(png->SamePixels(image));
        EXPECT_EQ(png->dpi_x(), 300u);  // through pHYs and back
        EXPECT_EQ(pbm->dpi_x(), 0u);    // PBM carries none
    }
    EXPECT_EQ(dir.entries(), 2u);  // no temporary files left
}

// libpng drops an ancillary chunk whose CRC fails with only a warning: for the resolution that
// would silently give the page another size, so it is an error; a damaged chunk jb2 does not
// read (a comment) changes nothing and is let be, as viewers let it be.
TEST(HostImageFiles, ADamagedPngResolutionIsAnErrorOtherAncillaryDamageIsNot) {
    TempDir dir;
    const Image image = RandomImage(9, 5, 3, 300);
    ASSERT_TRUE(jb2host::WritePng(dir.file("a.png"), image).ok());
    std::ifstream file(dir.file("a.png"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    const size_t phys = bytes.find("pHYs");
    ASSERT_NE(phys, std::string::npos);

    std::string damaged = bytes;
    // The chunk type takes 4 bytes, so phys + 4 starts the big-endian count across and phys + 5 is
    // its second byte. 300 dpi is 11811 pixels per metre, or 00 00 2E 23; the flipped bit would
    // turn that into 77347.
    damaged[phys + 5] ^= 0x01;  // in the pixels per unit across: the CRC no longer matches
    WriteText(dir.file("resolution.png"), damaged);
    Result<Image> refused = jb2host::ReadImage(dir.file("resolution.png"));
    ASSERT_FALSE(refused.ok());
    // The message must name both the file and the damaged chunk, so a user can tell what to
    // repair.
    EXPECT_NE(refused.error().message.find(dir.file("resolution.png") + ": "), std::string::npos);
    EXPECT_NE(refused.error().message.find("pHYs"), std::string::npos) << refused.error().message;

    // A tEXt chunk with a wrong CRC before the resolution.
    const std::string comment = std::string("\0\0\0\x05tEXta\0bcd", 13) + "\x01\x02\x03\x04";
    // A PNG chunk starts with a 4-byte length before its type, so the cut is made at phys - 4.
    // Cutting at phys would split the resolution chunk and damage more than the comment.
    WriteText(dir.file("comment.png"),
              bytes.substr(0, phys - 4) + comment + bytes.substr(phys - 4));
    Result<Image> read = jb2host::ReadImage(dir.file("comment.png"));
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_TRUE(read->SamePixels(image));
    EXPECT_EQ(read->dpi_x(), 300u);
}

TEST(HostImageFiles, PlainPbmWithCommentsAndPackedDigits) {
    TempDir dir;
    WriteText(dir.file("p1.pbm"), "P1\n# a comment\n5 2 # another\n1 0 1 0 1\n01110\n");
    // Plain PBM digits may be separated by spaces or run together, and a comment may follow a
    // value on its line. The first row's digits 1 0 1 0 1 become the top five bits of one byte,
    // leftmost pixel highest, with the three unused bits zero.
    Result<Image> image = jb2host::ReadPbm(dir.file("p1.pbm"));
    ASSERT_TRUE(image.ok()) << image.error().message;
    ASSERT_EQ(image->width(), 5u);
    ASSERT_EQ(image->height(), 2u);
    EXPECT_EQ(image->row(0)[0], 0b10101000);
    EXPECT_EQ(image->row(1)[0], 0b01110000);
}

TEST(HostImageFiles, RawPbmPaddingBitsAreCleared) {
    TempDir dir;
    // Three pixels use only the top three bits of each row byte; the file sets the other five on
    // purpose. 0xFF must come back as 0xE0, and 0xBF, whose top bits are 101, as 0xA0.
    WriteText(dir.file("p4.pbm"), std::string("P4\n3 2\n") + "\xFF\xBF");
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped source" : "whole image");
        std::vector<uint8_t> rows(2);
        if (mapped) {
            auto source = jb2host::OpenRowSource(dir.file("p4.pbm"));
            ASSERT_TRUE(source.ok()) << source.error().message;
            ASSERT_TRUE((*source)->ReadRow(0, {rows.data(), 1}).ok());
            ASSERT_TRUE((*source)->ReadRow(1, {rows.data() + 1, 1}).ok());
            // The image has two rows, so row 2 is one past the end and must give an error.
            EXPECT_FALSE((*source)->ReadRow(2, {rows.data(), 1}).ok());
        } else {
            Result<Image> image = jb2host::ReadPbm(dir.file("p4.pbm"));
            ASSERT_TRUE(image.ok());
            rows = {image->row(0)[0], image->row(1)[0]};
        }
        EXPECT_EQ(rows[0], 0xE0);
        EXPECT_EQ(rows[1], 0xA0);
    }
}

TEST(HostImageFiles, RefusalsSayWhatIsWrong) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string contents;
        const char* reason;
    };
    // Each reason is only a fragment of the message, so wording around it may change. For "raw cut
    // short", 16 pixels take 2 bytes a row and three rows need 6, but only 3 follow the header.
    const Case cases[] = {
        {"empty", "", "not a PBM, PNG or TIFF"},
        {"grey netpbm", "P5\n2 2\n255\n....", "P5"},
        {"no height", "P4\n3\n", "width and height"},
        {"width 0", "P4\n0 2\n", "width 0"},
        {"raw cut short", "P4\n16 3\n\x01\x02\x03", "cut short"},
        {"plain cut short", "P1\n2 2\n1 0 1", "cut short"},
        {"plain bad digit", "P1\n2 1\n1 2", "only 0 and 1"},
        {"huge", "P4\n99999999999 1\n", "too large"},
        // netpbm's form of several images in one file: the first alone would be read.
        {"two raw images", "P4\n8 1\n\xF0\nP4\n8 1\n\x0F", "more than one netpbm image"},
        {"two plain images", "P1\n2 1\n1 0\nP1 2 1 0 1\n", "more than one netpbm image"},
        {"raw, then a grey image", "P4\n8 1\n\xF0P5\n1 1\n255\n.", "more than one netpbm image"},
        {"png cut short", "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", "PNG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(dir.file("bad"), c.contents);
        // The name "bad" has no extension, so the contents alone must decide how the file is read.
        Result<Image> image = jb2host::ReadImage(dir.file("bad"));
        ASSERT_FALSE(image.ok());
        EXPECT_NE(image.error().message.find(dir.file("bad")), std::string::npos);
        EXPECT_NE(image.error().message.find(c.reason), std::string::npos) << image.error().message;
    }
    // The rows streamed from a mapped PBM are refused the same way.
    WriteText(dir.file("two.pbm"), "P4\n8 1\n\xF0\nP4\n8 1\n\x0F");
    auto source = jb2host::OpenRowSource(dir.file("two.pbm"));
    ASSERT_FALSE(source.ok());
    EXPECT_NE(source.error().message.find("more than one netpbm image"), std::string::npos);
    // Bytes after the image that start no other one are left alone, as netpbm leaves them.
    WriteText(dir.file("trailing.pbm"), "P4\n8 1\n\xF0\n\nmore text\n");
    EXPECT_TRUE(jb2host::ReadImage(dir.file("trailing.pbm")).ok());
    Result<Image> missing = jb2host::ReadImage(dir.file("missing.png"));
    ASSERT_FALSE(missing.ok());
    // This is the system's own text for a file that does not exist, so the cause has to reach the
    // message.
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos);
}

TEST(HostImageFiles, GreyAndColourAreThresholded) {
    TempDir dir;
    // Grey values 0, 127, 128, 200, 255.
    WriteTestPng(dir.file("grey.png"), PNG_FORMAT_GRAY, {0, 127, 128, 200, 255}, 5);
    // RGBA: opaque black, transparent black (white over white), opaque mid grey, red.
    WriteTestPng(dir.file("rgba.png"), PNG_FORMAT_RGBA,
                 {0, 0, 0, 255, 0, 0, 0, 0, 127, 127, 127, 255, 255, 0, 0, 255}, 4);
    struct Case {
        const char* file;
        int threshold;
        uint8_t row;
    };
    // A pixel is black when strictly darker than the threshold. At 50 percent, 127 of 255 is 49.8
    // and black, while 128 is 50.2 and white; at 60, 128 turns black too. At 0 even value 0 stays
    // white, and at 100 only 255 does.
    const Case cases[] =
        {
            {"grey.png", 50, 0b11000000}, {"grey.png", 60, 0b11100000},
            {"grey.png", 0, 0b00000000},  {"grey.png", 100, 0b11110000},
            {"rgba.png", 50, 0b10110000},  // red is dark: luminance about 54
        };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.threshold));
        jb2host::ReadOptions options;
        options.threshold_percent = c.threshold;
        Result<Image> image = jb2host::ReadPng(dir.file(c.file), options);
        ASSERT_TRUE(image.ok()) << image.error().message;
        EXPECT_EQ(image->row(0)[0], c.row);
    }
}

TEST(HostImageFiles, PixelLimitIsCheckedBeforeReading) {
    TempDir dir;
    const Image image = RandomImage(100, 50, 1);
    ASSERT_TRUE(jb2host::WritePbm(dir.file("a.pbm"), image).ok());
    ASSERT_TRUE(jb2host::WritePng(dir.file("a.png"), image).ok());
    for (const char* name : {"a.pbm", "a.png"}) {
        jb2host::ReadOptions options;
        // 100 x 50 is 5000 pixels, so 4999 must refuse the file and 5000 must accept it: the limit
        // itself is allowed.
        options.max_pixels = 4999;
        auto source = jb2host::OpenRowSource(dir.file(name), options);
        ASSERT_FALSE(source.ok());
        EXPECT_NE(source.error().message.find("--max-pixels"), std::string::npos);
        options.max_pixels = 5000;
        EXPECT_TRUE(jb2host::OpenRowSource(dir.file(name), options).ok());
    }
}

TEST(HostImageFiles, StreamedPbmAndPngSinksWriteRowsAsTheyCome) {
    TempDir dir;
    const Image image = RandomImage(45, 6, 9, 200);
    // Row by row (stride 0), or a page in memory through PutRows: rows packed (the PBM sink's
    // single write) or padded to a longer stride (row by row again).
    struct Case {
        const char* name;
        size_t stride;
    };
    const size_t row_bytes = image.row_bytes();
    for (const Case& c : {Case{"s.pbm", 0}, Case{"s.png", 0}, Case{"whole.pbm", row_bytes},
                          Case{"padded.pbm", row_bytes + 3}, Case{"whole.png", row_bytes}}) {
        const char* name = c.name;
        SCOPED_TRACE(name);
        std::FILE* stream = std::fopen(dir.file(name).c_str(), "wb");
        ASSERT_NE(stream, nullptr);
        std::unique_ptr<jb2host::RowSink> sink;
        if (jb2host::KindFromExtension(name) == jb2host::FileKind::kPng) {
            sink = std::make_unique<jb2host::PngSink>(stream, name);
        } else {
            sink = std::make_unique<jb2host::PbmSink>(stream, name);
        }
        ASSERT_TRUE(sink->Begin({45, 6, 200, 200}).ok());
        if (c.stride == 0) {
            for (uint32_t y = 0; y < 6; ++y) ASSERT_TRUE(sink->PutRow(y, image.row(y)).ok());
        } else {
            // The filler is not zero, so a sink that took the gap between padded rows for pixels
            // would give a different image.
            std::vector<uint8_t> page(6 * c.stride, 0xA5);
            for (uint32_t y = 0; y < 6; ++y) {
                std::memcpy(page.data() + y * c.stride, image.row(y).data(), row_bytes);
            }
            ASSERT_TRUE(sink->PutRows(0, 6, page.data(), c.stride).ok());
        }
        ASSERT_TRUE(sink->Finish().ok());
        sink.reset();
        // The stream stays the caller's to close after Finish. Closing it also flushes buffered
        // bytes, so it must come before the file is read back.
        std::fclose(stream);
        Result<Image> back = jb2host::ReadImage(dir.file(name));
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_TRUE(back->SamePixels(image));
    }
    std::FILE* stream = std::fopen(dir.file("empty.png").c_str(), "wb");
    jb2host::PngSink sink(stream, "empty.png");
    // PNG does not allow a height of 0, so Begin must refuse it, and the message must point to PBM
    // instead.
    jb2host::Status status = sink.Begin({10, 0, 0, 0});
    std::fclose(stream);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find(".pbm"), std::string::npos);
}

TEST(HostImageFiles, MappedSourceServesRowsAgainAfterHandingPagesBack) {
    TempDir dir;
    // 1 KB rows, 12 MB: the source hands back pages behind the rows it serves.
    const uint32_t width = 8192, height = 12000;
    {
        std::ofstream out(dir.file("tall.pbm"), std::ios::binary);
        out << "P4\n" << width << " " << height << "\n";
        std::vector<char> row(width / 8);
        for (uint32_t y = 0; y < height; ++y) {
            // Each byte depends on its row and column, so a row served from the wrong offset is
            // noticed. Since 7 is odd, the first byte repeats only every 256 rows. The width fills
            // whole bytes, so no padding bits are cleared and the bytes compare exactly.
            for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<char>(y * 7 + i);
            out.write(row.data(), static_cast<std::streamsize>(row.size()));
        }
    }
    auto source = jb2host::OpenRowSource(dir.file("tall.pbm"));
    ASSERT_TRUE(source.ok());
    std::vector<uint8_t> row(width / 8);
    auto expect_row = [&](uint32_t y) {
        ASSERT_TRUE((*source)->ReadRow(y, row).ok());
        EXPECT_EQ(row[0], static_cast<uint8_t>(y * 7));
        EXPECT_EQ(row[1000], static_cast<uint8_t>(y * 7 + 1000));
    };
    for (uint32_t y = 0; y < height; ++y) expect_row(y);
    // Going back after the full pass touches pages already handed back; they must read with the
    // same contents as before.
    expect_row(0);
    expect_row(5000);
}

TEST(HostImageFiles, AtomicOutputAppearsOnlyWhenCommitted) {
    TempDir dir;
    {
        auto output = jb2host::AtomicOutput::Create(dir.file("out.pbm"));
        ASSERT_TRUE(output.ok());
        // Nothing is committed in this block, so leaving it destroys the output and must remove
        // the temporary file.
        std::fputs("partial", *output->stream());
        EXPECT_EQ(dir.entries(), 1u);  // the temporary file only
        EXPECT_FALSE(fs::exists(dir.file("out.pbm")));
    }
    EXPECT_EQ(dir.entries(), 0u);  // dropped without Commit
    auto output = jb2host::AtomicOutput::Create(dir.file("out.pbm"));
    ASSERT_TRUE(output.ok());
    std::fputs("whole", *output->stream());
    ASSERT_TRUE(output->Commit().ok());
    EXPECT_EQ(dir.entries(), 1u);
    // What a signal handler calls: every open temporary file goes (a TemporaryFile's too),
    // committed files stay.
    auto interrupted = jb2host::AtomicOutput::Create(dir.file("other.pbm"));
    ASSERT_TRUE(interrupted.ok());
    auto spare = jb2host::TemporaryFile::Create(dir.file("spare-XXXXXX.pdf"), 4);
    ASSERT_TRUE(spare.ok());
    EXPECT_EQ(dir.entries(), 3u);
    // The three entries before this call are the committed out.pbm and two open temporary files;
    // only the first may remain.
    jb2host::RemoveTemporaryFilesNow();
    EXPECT_EQ(dir.entries(), 1u);
    // The temporary file is gone, so a late Commit has to report failure.
    EXPECT_FALSE(interrupted->Commit().ok());
    EXPECT_TRUE(fs::exists(dir.file("out.pbm")));
    // A missing directory is reported at Create, before any output has been produced.
    EXPECT_FALSE(jb2host::AtomicOutput::Create(dir.file("missing-dir/out.pbm")).ok());
}

TEST(HostImageFiles, TemporaryFileGoesWhenDropped) {
    TempDir dir;
    jb2host::TemporaryFile kept;
    {
        // The 4 is the length of the ".pdf" that follows the X's, so that the unique part is
        // filled in before the extension. The call further down has no suffix and passes 0.
        auto file = jb2host::TemporaryFile::Create(dir.file("run-XXXXXX.pdf"), 4);
        ASSERT_TRUE(file.ok());
        EXPECT_TRUE(fs::is_regular_file(file->path()));
        EXPECT_EQ(fs::path(file->path()).extension(), ".pdf");
        EXPECT_EQ(file->path().find("XXXXXX"), std::string::npos);
        kept = std::move(*file);  // the moved-from one removes nothing
    }
    EXPECT_EQ(dir.entries(), 1u);
    // Assigning an empty object must delete the file that kept was holding, as its destructor
    // would.
    kept = jb2host::TemporaryFile();
    EXPECT_EQ(dir.entries(), 0u);
    auto missing = jb2host::TemporaryFile::Create(dir.file("missing-dir/run-XXXXXX"), 0);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("missing-dir"), std::string::npos);
}

TEST(HostImageFiles, KindsByNameAndContents) {
    EXPECT_EQ(jb2host::KindFromExtension("a/b.PNG"), jb2host::FileKind::kPng);
    EXPECT_EQ(jb2host::KindFromExtension("x.jbig2"), jb2host::FileKind::kJbig2);
    // The dot belongs to a directory name, so the file itself has no extension.
    EXPECT_EQ(jb2host::KindFromExtension("dir.pdf/x"), jb2host::FileKind::kUnknown);
    const uint8_t jbig2[] = {0x97, 'J', 'B', '2', '\r', '\n', 0x1A, '\n'};
    EXPECT_EQ(jb2host::KindFromContents(jbig2), jb2host::FileKind::kJbig2);
    // 300 / 0.0254 is 11811.02, stored as 11811, which converts back to 299.9994. The way back
    // must round to nearest, since cutting off the fraction would give 299.
    EXPECT_EQ(jb2host::DpiFromPixelsPerMetre(jb2host::PixelsPerMetreFromDpi(300)), 300u);
    EXPECT_EQ(jb2host::PixelsPerMetreFromDpi(200), 7874u);
}

}  // namespace
