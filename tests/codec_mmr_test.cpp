// The codec's MMR decoding (T.6 two-dimensional coding as T.88 6.2.6 uses it): the MMR regions
// of the public test streams against their pixels, T.6 data that libtiff's Group 4 coder wrote
// for images of every kind (noise, long runs past the extended make-up codes, widths of 1 to a
// few thousand) against the images, EOFB present or not, and data cut short or damaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/bitmap.h"
#include "common/malloc_allocator.h"
#include "host/status.h"
#include "mmr/mmr_decoder.h"
#include "support/jbig2_segments.h"

#if JB2_TEST_LIBTIFF
#include <tiffio.h>
#endif

namespace {

constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;

std::string Suite(const std::string& name) {
    return std::string(JB2_TEST_DATA_DIR) + "/jbig2-suites/" + name;
}

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rows;  // (width + 7) / 8 bytes a row, 1 = black
    uint32_t stride() const { return (width + 7) / 8; }
    void Set(uint32_t x, uint32_t y) { rows[size_t{y} * stride() + x / 8] |= 0x80 >> (x % 8); }
};

struct Decoded {
    int32_t status;
    std::vector<uint8_t> rows;
    size_t used;
};

Decoded Decode(const std::vector<uint8_t>& data, uint32_t width, uint32_t height) {
    jb2::Bitmap bitmap{};
    Decoded decoded{};
    decoded.status = jb2::DecodeMmrBitmap(kAllocator, data.data(), data.size(), width, height,
                                          &bitmap, &decoded.used);
    if (decoded.status == FLT_SUCCESS) decoded.rows = jbig2_test::BitmapRows(bitmap);
    EXPECT_TRUE(decoded.status == FLT_SUCCESS || bitmap.data == nullptr);
    jb2::FreeBitmap(kAllocator, &bitmap);
    return decoded;
}

#if JB2_TEST_LIBTIFF
// The T.6 data of libtiff's Group 4 coder for the image: one strip, MinIsWhite.
std::vector<uint8_t> Group4(const Image& image) {
    char path[] = "/tmp/codec_mmr_test.XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    TIFF* tiff = TIFFOpen(path, "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, image.height);
    for (uint32_t y = 0; y < image.height; ++y) {
        std::vector<uint8_t> row(image.rows.begin() + size_t{y} * image.stride(),
                                 image.rows.begin() + size_t{y + 1} * image.stride());
        EXPECT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
    }
    TIFFClose(tiff);
    tiff = TIFFOpen(path, "r");
    std::vector<uint8_t> data(TIFFRawStripSize(tiff, 0));
    EXPECT_EQ(TIFFReadRawStrip(tiff, 0, data.data(), data.size()),
              static_cast<tmsize_t>(data.size()));
    TIFFClose(tiff);
    unlink(path);
    return data;
}

Image Noise(uint32_t width, uint32_t height, uint32_t percent, uint32_t seed) {
    Image image{width, height, std::vector<uint8_t>(size_t{(width + 7) / 8} * height)};
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if (random() % 100 < percent) image.Set(x, y);
    return image;
}

// Rectangles on white: long runs of both colours, vertical edges that move by a few pixels.
Image Shapes(uint32_t width, uint32_t height, uint32_t seed) {
    Image image{width, height, std::vector<uint8_t>(size_t{(width + 7) / 8} * height)};
    std::mt19937 random(seed);
    for (int n = 0; n < 12; ++n) {
        const uint32_t x0 = random() % width, y0 = random() % height;
        const uint32_t w = 1 + random() % width, h = 1 + random() % height;
        for (uint32_t y = y0; y < height && y < y0 + h; ++y) {
            const uint32_t drift = random() % 4;
            for (uint32_t x = x0 + drift; x < width && x < x0 + drift + w; ++x) image.Set(x, y);
        }
    }
    return image;
}

TEST(MmrBitmap, LibtiffGroup4DataDecodeIntoTheImages) {
    std::vector<Image> images;
    for (uint32_t width : {1u, 2u, 7u, 8u, 9u, 31u, 64u, 65u, 200u, 1728u}) {
        images.push_back(Noise(width, 23, 50, width));
        images.push_back(Noise(width, 17, 3, width + 1));
        images.push_back(Shapes(width, 40, width + 2));
    }
    // Runs past 2560 pixels take several make-up codes.
    for (uint32_t width : {2560u, 2561u, 2624u, 6000u}) {
        Image black{width, 3, std::vector<uint8_t>(size_t{(width + 7) / 8} * 3, 0xFF)};
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = width; x < black.stride() * 8; ++x)
                black.rows[size_t{y} * black.stride() + x / 8] &= ~(0x80 >> (x % 8));
        images.push_back(black);
        images.push_back(Shapes(width, 30, width));
    }
    for (const Image& image : images) {
        const std::vector<uint8_t> data = Group4(image);
        const Decoded decoded = Decode(data, image.width, image.height);
        ASSERT_EQ(decoded.status, FLT_SUCCESS) << image.width << "x" << image.height;
        EXPECT_TRUE(decoded.rows == image.rows) << image.width << "x" << image.height;
        // libtiff ends the strip with EOFB and pads to a byte: every byte is taken.
        EXPECT_EQ(decoded.used, data.size()) << image.width;
    }
}

#endif  // JB2_TEST_LIBTIFF

// The suites' MMR regions: a generic region of the feature streams and UBC's 042_3.
TEST(MmrBitmap, SuiteRegionsDecodeIntoTheirPixels) {
    for (const auto& [file, expected] : {std::pair{"pages/bitmap-mmr.jbig2", "pages/bitmap.pbm"},
                                         std::pair{"ubc/042_3.jb2", "ubc/042.pbm"}}) {
        std::vector<jbig2_test::Segment> segments;
        ASSERT_TRUE(jbig2_test::ReadSegments(jbig2_test::ReadFile(Suite(file)), &segments));
        jbig2_test::Pbm pbm;
        ASSERT_TRUE(jbig2_test::ReadPbm(Suite(expected), &pbm));
        int regions = 0;
        for (const jbig2_test::Segment& segment : segments) {
            if (segment.type != 38 && segment.type != 39) continue;
            jbig2_test::GenericRegion region;
            ASSERT_TRUE(jbig2_test::ParseGenericRegion(segment, &region));
            ASSERT_TRUE(region.mmr);
            ASSERT_EQ(region.width, pbm.width);
            ASSERT_EQ(region.height, pbm.height);
            const Decoded decoded = Decode(region.coded, region.width, region.height);
            ASSERT_EQ(decoded.status, FLT_SUCCESS) << file;
            EXPECT_TRUE(decoded.rows == pbm.rows) << file;
            EXPECT_LE(decoded.used, region.coded.size());
            ++regions;
        }
        EXPECT_EQ(regions, 1) << file;
    }
}

#if JB2_TEST_LIBTIFF
// Without EOFB the rows end where the data do; with EOFB it is taken; bytes after the rows are
// left for what follows them; data cut short or bits that start no code are errors.
TEST(MmrBitmap, EndsAndErrors) {
    const Image image = Shapes(100, 20, 7);
    std::vector<uint8_t> data = Group4(image);
    // Without the EOFB (24 bits, here at the end after padding).
    const Decoded whole = Decode(data, 100, 20);
    ASSERT_EQ(whole.status, FLT_SUCCESS);

    // Followed by other bytes: the rows and the EOFB are taken, nothing more.
    std::vector<uint8_t> more = data;
    more.insert(more.end(), {0xAB, 0xCD});
    const Decoded followed = Decode(more, 100, 20);
    ASSERT_EQ(followed.status, FLT_SUCCESS);
    EXPECT_TRUE(followed.rows == image.rows);
    EXPECT_EQ(followed.used, data.size());

    // Fewer rows than coded: the first ones, and `used` stops after them (no EOFB there).
    const Decoded top = Decode(data, 100, 5);
    ASSERT_EQ(top.status, FLT_SUCCESS);
    EXPECT_TRUE(std::equal(top.rows.begin(), top.rows.end(), image.rows.begin()));
    EXPECT_LT(top.used, data.size());

    // More rows than coded: EOFB ends the data early, the rows after it are white.
    const Decoded taller = Decode(data, 100, 25);
    ASSERT_EQ(taller.status, FLT_SUCCESS);
    EXPECT_TRUE(std::equal(image.rows.begin(), image.rows.end(), taller.rows.begin()));
    EXPECT_TRUE(std::all_of(taller.rows.begin() + image.rows.size(), taller.rows.end(),
                            [](uint8_t b) { return b == 0; }));

    // Cut short: an error, never rows made up from bits that are not there.
    for (size_t keep : {size_t{0}, size_t{1}, data.size() / 2, data.size() - 4}) {
        const std::vector<uint8_t> cut(data.begin(), data.begin() + keep);
        const Decoded decoded = Decode(cut, 100, 20);
        EXPECT_EQ(decoded.status, FLT_ERR_INCOMPLETE) << keep;
    }
    // Damaged data well before their end (each followed by bytes of V0 codes): an extension
    // code (0000001xxx), seven zero bits inside a row, VL3 left of the start of a white row,
    // horizontal mode (001) with a white run of 11 (01000) and a black run of 0 in a row of 10.
    const std::vector<uint8_t> filler(8, 0xFF);
    for (const auto& [bytes, width, height] :
         {std::tuple{std::vector<uint8_t>{0x02, 0x00}, 100u, 1u},
          std::tuple{std::vector<uint8_t>{0x80, 0x00}, 100u, 2u},
          std::tuple{std::vector<uint8_t>{0x04}, 100u, 1u},
          std::tuple{std::vector<uint8_t>{0x28, 0x0D, 0xC0}, 10u, 1u}}) {
        std::vector<uint8_t> damaged = bytes;
        damaged.insert(damaged.end(), filler.begin(), filler.end());
        EXPECT_EQ(Decode(damaged, width, height).status, FLT_ERR_UNSUPPORTED) << int{bytes[0]};
    }
}

#endif  // JB2_TEST_LIBTIFF

}  // namespace
