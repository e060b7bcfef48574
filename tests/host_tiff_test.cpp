// TIFF pages in and bi-level TIFF out: multi-page files of every compression and sample layout
// read back into their pixels, the Group 4 output read by libtiff's own tools, and hostile
// files (cut short, huge sizes, directory loops, absurd page counts) refused with a reason.
// The fixtures are written in the tests with libtiff itself.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "jb2host/documents/documents.h"
#include "jb2host/images/image_files.h"
#include "jb2host/system/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using jb2host::Image;
using jb2host::ImageShape;
using jb2host::Result;
using jb2host::RowSource;
using jb2host::Status;
using test_support::TempDir;

// An empty `part` is found in any text, so an expectation of "no message" has to be compared with
// == instead of going through here.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs of black and white, some rows all white, so every codec has something to do.
Image PatternImage(uint32_t width, uint32_t height, uint32_t seed) {
    Result<Image> made = Image::Create(width, height);
    EXPECT_TRUE(made.ok());
    Image image = std::move(made).value();
    // A fixed seed and plain % in place of a library distribution give the same picture on every
    // platform, so a failure can be repeated from the seed alone.
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y) {
        // Rows 4, 9, 14 and so on keep the white that Image::Create gave them. They draw no random
        // numbers either, so the sequence simply carries on in the next row.
        if (y % 5 == 4) continue;
        bool black = random() % 2 == 0;
        for (uint32_t x = 0; x < width; ++x) {
            // The colour flips one time in six on average, which makes runs of about six pixels:
            // long enough for run-length codes, short enough to cross byte boundaries in many
            // places.
            if (random() % 6 == 0) black = !black;
            image.set_pixel(x, y, black);
        }
    }
    return image;
}

// How a test TIFF stores its pixels: the sample values of a black and of a white pixel.
struct Samples {
    const char* name;
    uint16_t bits;
    uint16_t photometric;
    // The length of `black` is also the page's SamplesPerPixel, alpha included, and `white` must
    // be as long, since SampleRow indexes both with the same counter.
    std::vector<uint32_t> black;  // one value a sample
    std::vector<uint32_t> white;
    uint16_t extra = EXTRASAMPLE_UNSPECIFIED;  // the alpha's kind, with one more sample
};

// At the default threshold (50%: black below 127.5 of 255) each black is just below it and
// each white just above, where the scale allows.
const Samples kMinIsWhite1{"miniswhite", 1, PHOTOMETRIC_MINISWHITE, {1}, {0}};
const Samples kMinIsBlack1{"minisblack", 1, PHOTOMETRIC_MINISBLACK, {0}, {1}};
// On the 0 to 255 scale 7 of 15 is 7 x 17 = 119 and 8 of 15 is 136, the two 4-bit levels nearest
// 127.5 from either side.
const Samples kGrey4{"grey4", 4, PHOTOMETRIC_MINISBLACK, {7}, {8}};
const Samples kGrey8{"grey8", 8, PHOTOMETRIC_MINISBLACK, {127}, {128}};
// MinIsWhite turns the scale round: a stored 128 means 255 - 128 = 127, black, and a stored 127
// means 128, white. A reader that forgot to invert would swap the two colours.
const Samples kGrey8MinIsWhite{"grey8white", 8, PHOTOMETRIC_MINISWHITE, {128}, {127}};
// 0x7FFF is 32767 / 257 = 127.498 on the 8-bit scale and 0x8000 is 127.502, so the two differ only
// in the last step of the 16 bits and still fall on different sides of 127.5.
const Samples kGrey16{"grey16", 16, PHOTOMETRIC_MINISBLACK, {0x7FFF}, {0x8000}};
// Palettes: see Colormap.
const Samples kPalette2{"palette2", 2, PHOTOMETRIC_PALETTE, {1}, {3}};
// The samples are indices into the grey ramp of SetColormap, where entry 127 is grey 127 and entry
// 128 grey 128. The page therefore needs its colour map to come out right.
const Samples kPalette8{"palette8", 8, PHOTOMETRIC_PALETTE, {127}, {128}};
// Dark red is black, bright green white (brightness weighs green most).
const Samples kRgb8{"rgb8", 8, PHOTOMETRIC_RGB, {200, 0, 0}, {0, 255, 0}};
// Both pixels have the colour 0, 0, 0 and differ in alpha alone. The transparent one has to come
// out white, so a reader that dropped the alpha would give an all-black page.
const Samples kRgba8{
    "rgba8", 8, PHOTOMETRIC_RGB, {0, 0, 0, 255}, {0, 0, 0, 0}, EXTRASAMPLE_UNASSALPHA};
// Read through libtiff's RGBA interface: 127 and 128 of 255 left after the black ink.
const Samples kCmyk8{"cmyk8", 8, PHOTOMETRIC_SEPARATED, {0, 0, 0, 128}, {0, 0, 0, 127}};
// The same alpha case with one grey sample. With associated alpha the colour is already multiplied
// by the alpha, so a fully transparent pixel can only store 0.
const Samples kGreyAlpha8{"greyalpha8", 8,      PHOTOMETRIC_MINISBLACK,
                          {0, 255},     {0, 0}, EXTRASAMPLE_ASSOCALPHA};

// Palette 2-bit: white, dark red, black, bright green; 8-bit: a grey ramp.
void SetColormap(TIFF* tiff, uint16_t bits) {
    // A TIFF colour map has 2 to the power of `bits` entries in each of its three channels: 4 for
    // 2-bit pages, 256 for 8-bit ones.
    const size_t size = size_t{1} << bits;
    std::vector<uint16_t> red(size), green(size), blue(size);
    if (bits == 2) {
        // Entries are 16 bits wide, and multiplying by 257 stretches an 8-bit level over them: 255
        // x 257 = 65535. Index 1 is then red 200 and index 3 full green, the colours of kRgb8 and
        // the two indices kPalette2 uses.
        red = {65535, 200 * 257, 0, 0};
        green = {65535, 0, 0, 65535};
        blue = {65535, 0, 0, 0};
    } else {
        for (size_t i = 0; i < size; ++i)
            red[i] = green[i] = blue[i] = static_cast<uint16_t>(i * 257);
    }
    // libtiff copies the three arrays during this call. It has to, because the vectors are gone
    // before TIFFWriteDirectory puts the tag into the file.
    TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
}

// The samples of row y of `image`, `width` pixels wide (beyond the image: white).
std::vector<uint8_t> SampleRow(const Image& image, uint32_t y, uint32_t width,
                               const Samples& samples) {
    const size_t per_pixel = samples.black.size();
    // Rounded up to whole bytes: 37 one-bit pixels take (37 + 7) / 8 = 5 bytes, 37 four-bit ones
    // (148 + 7) / 8 = 19. The bytes start at zero, which the |= for small samples below relies on.
    std::vector<uint8_t> row((width * per_pixel * samples.bits + 7) / 8);
    for (uint32_t x = 0; x < width; ++x) {
        // The width test comes first and keeps pixel() from being asked for a column outside the
        // image when a row is padded out to whole tiles.
        const bool black = x < image.width() && image.pixel(x, y);
        const std::vector<uint32_t>& values = black ? samples.black : samples.white;
        for (size_t s = 0; s < per_pixel; ++s) {
            const size_t index = x * per_pixel + s;
            if (samples.bits == 16) {
                const uint16_t value = static_cast<uint16_t>(values[s]);
                // libtiff takes 16-bit samples in the host's byte order and swaps them itself
                // where the file's order differs, so the value is copied as it lies in memory.
                std::memcpy(row.data() + index * 2, &value, 2);
            } else if (samples.bits == 8) {
                row[index] = static_cast<uint8_t>(values[s]);
            } else {
                const size_t bit = index * samples.bits;
                // Samples are packed from the high bit down. With 1-bit samples, index 10 is bit
                // 10: byte 1, shifted left by 8 - 1 - 2 = 5. This holds only for depths that
                // divide 8, so no sample straddles two bytes. The layout's fill order plays no
                // part here.
                row[bit / 8] |= static_cast<uint8_t>(values[s] << (8 - samples.bits - bit % 8));
            }
        }
    }
    return row;
}

// One way of storing a page, together with the resolution a reader should report for it. The
// defaults describe the common case, so a table row need only go as far as its last unusual
// member.
struct Layout {
    const char* name;
    uint16_t compression;
    // A reference, so the Samples must outlive the Layout. The tables below pass the constants at
    // the top of the namespace.
    const Samples& samples;
    uint16_t fill_order = FILLORDER_MSB2LSB;
    uint32_t rows_per_strip = 8;  // 0: tiles of 32 x 16
    // Counted in `unit`, not always in dpi: 118.11 to the centimetre is 118.11 x 2.54 = 299.9994
    // to the inch, for which dpi_x expects 300.
    float res_x = 300, res_y = 300;
    uint16_t unit = RESUNIT_INCH;       // 0: no resolution tags
    uint32_t dpi_x = 300, dpi_y = 300;  // what the reader should make of them
    uint32_t group3_options = 0;
    uint16_t planar = PLANARCONFIG_CONTIG;  // separate: 8-bit strips only
};

// TIFF wants tile sides that are multiples of 16. Different values for width and length show up
// any mix-up of the two.
constexpr uint32_t kTileWidth = 32, kTileLength = 16;

// Writes one page and closes its directory, leaving `tiff` ready for the next one. The ASSERTs
// return from this function only: the caller carries on, and the test is marked as failed.
void WritePage(TIFF* tiff, const Image& image, const Layout& layout) {
    const Samples& samples = layout.samples;
    const uint32_t width = image.width(), height = image.height();
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, samples.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(samples.black.size()));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, layout.planar);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
    TIFFSetField(tiff, TIFFTAG_FILLORDER, layout.fill_order);
    // A tag that belongs to the codec: libtiff knows it only once COMPRESSION has chosen the fax
    // codec, so it cannot move above that line.
    if (layout.group3_options != 0)
        TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, layout.group3_options);
    // The tag takes a count and a pointer. SAMPLESPERPIXEL must be set before it, because libtiff
    // refuses more extra samples than the pixel has samples.
    if (samples.extra != EXTRASAMPLE_UNSPECIFIED) {
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &samples.extra);
    }
    // Must follow BITSPERSAMPLE, from which libtiff works out how many entries to copy out of the
    // three arrays.
    if (samples.photometric == PHOTOMETRIC_PALETTE) SetColormap(tiff, samples.bits);
    // RESUNIT_NONE is not 0, so such a page does get its resolution tags. They then give only the
    // shape of a pixel, and the layout expects 0 dpi from them.
    if (layout.unit != 0) {
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, layout.res_x);
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, layout.res_y);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, layout.unit);
    }
    // Each colour goes into strips of its own. The plane loop is the outer one because scanlines
    // have to reach a compressed strip in order: taking the planes in turn for each row would mean
    // going back to strips already left.
    if (layout.planar == PLANARCONFIG_SEPARATE) {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, layout.rows_per_strip);
        const size_t planes = samples.black.size();
        for (uint16_t plane = 0; plane < planes; ++plane) {
            for (uint32_t y = 0; y < height; ++y) {
                const std::vector<uint8_t> row = SampleRow(image, y, width, samples);
                std::vector<uint8_t> samples_of_plane(width);
                for (uint32_t x = 0; x < width; ++x) {
                    // SampleRow interleaves the colours, so plane 1 of pixel 2 in an RGB row is
                    // byte 2 x 3 + 1 = 7. The indexing counts bytes, hence 8-bit samples only.
                    samples_of_plane[x] = row[x * planes + plane];
                }
                ASSERT_EQ(TIFFWriteScanline(tiff, samples_of_plane.data(), y, plane), 1);
            }
        }
    } else if (layout.rows_per_strip != 0) {
        // A value above the page height, such as 1000, puts the whole page into one strip. With 8,
        // a page of 23 rows gets strips of 8, 8 and 7 rows, the last one short.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, layout.rows_per_strip);
        for (uint32_t y = 0; y < height; ++y) {
            std::vector<uint8_t> row = SampleRow(image, y, width, samples);
            ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
        }
    } else {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kTileWidth);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, kTileLength);
        // Width rounded up to whole tiles: 37 becomes (37 + 31) / 32 x 32 = 64, 130 becomes 160,
        // and 64 stays as it is.
        const uint32_t padded = (width + kTileWidth - 1) / kTileWidth * kTileWidth;
        for (uint32_t top = 0; top < height; top += kTileLength) {
            std::vector<std::vector<uint8_t>> rows;
            for (uint32_t y = top; y < top + kTileLength; ++y) {
                // Tiles are stored at full size even where they hang over the page. Below the last
                // row that row is repeated, and to the right SampleRow fills in white; the reader
                // has to crop both.
                rows.push_back(SampleRow(image, std::min(y, height - 1), padded, samples));
            }
            // Bytes in one row of one tile. A 64-pixel row of 1-bit samples is 8 bytes over two
            // tiles, 4 each. The division is exact because 32 pixels fill whole bytes at the
            // depths used here.
            const size_t tile_row = rows[0].size() / (padded / kTileWidth);
            for (uint32_t left = 0; left < width; left += kTileWidth) {
                std::vector<uint8_t> tile;
                for (const auto& row : rows) {
                    // The division comes first and gives the tile's column: left = 32 is column 1,
                    // which starts tile_row bytes into the row.
                    const auto start = row.begin() + left / kTileWidth * tile_row;
                    tile.insert(tile.end(), start, start + tile_row);
                }
                ASSERT_GE(TIFFWriteTile(tiff, tile.data(), left, top, 0, 0), 0);
            }
        }
    }
    // Ends this page and starts an empty directory, so the tags set above do not carry over to the
    // next page and have to be set afresh.
    ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
}

void WriteTiff(const std::string& path, std::span<const Image> pages, const Layout& layout) {
    // "w" empties a file that is already there, so tests may write one path again and again. It
    // also picks the classic format in the host's byte order.
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    for (const Image& page : pages) WritePage(tiff, page, layout);
    TIFFClose(tiff);
}

// Three sizes that cannot be mistaken for one another. Only the width of 64 fills whole bytes, and
// only the height of 40 is a multiple of the default 8-row strip; none of the heights is a
// multiple of the 16-row tile.
std::vector<Image> ThreePages() {
    std::vector<Image> pages;
    pages.push_back(PatternImage(37, 23, 1));
    pages.push_back(PatternImage(64, 40, 2));
    pages.push_back(PatternImage(130, 19, 3));
    return pages;
}

// Reads every row of `source` in the order given, comparing each with `expected`.
void ExpectRows(RowSource& source, const Image& expected, const std::vector<uint32_t>& order) {
    // One byte longer than a row, so ReadRow is also tried with more room than it needs. The 0xAA
    // filling shows up pixels that were never written, since neither colour would leave that
    // pattern.
    std::vector<uint8_t> row(jb2host::RowBytes(expected.width()) + 1, 0xAA);
    for (uint32_t y : order) {
        Status status = source.ReadRow(y, row);
        ASSERT_TRUE(status.ok()) << status.error().message;
        const auto want = expected.row(y);
        // Bytes are compared whole, not pixel by pixel, so any spare bits after the last pixel
        // must match those of the expected image as well.
        ASSERT_TRUE(std::equal(want.begin(), want.end(), row.begin())) << "row " << y;
    }
}

std::vector<uint32_t> TopToBottom(uint32_t height) {
    std::vector<uint32_t> order(height);
    for (uint32_t y = 0; y < height; ++y) order[y] = y;
    return order;
}

// Backwards, then jumping about: each read that goes back makes the reader restart its strip.
std::vector<uint32_t> AnyOrder(uint32_t height) {
    std::vector<uint32_t> order = TopToBottom(height);
    std::reverse(order.begin(), order.end());
    std::mt19937 random(height);
    // Twenty more rows drawn at random. Repeats can occur, so a reader must also be able to return
    // a row it has already given. The height seeds the draw, which keeps the order the same from
    // run to run.
    for (int i = 0; i < 20; ++i) order.push_back(random() % height);
    return order;
}

// Every layout goes through the whole way in: written by libtiff, counted, each page opened by its
// index, its shape checked, then its rows read twice in different orders.
TEST(HostTiff, MultiPageFilesOfEveryLayoutReadBackIntoTheirPixels) {
    // The values are matched to Layout's members by position, so a new member belongs at its end.
    // In the fifth place, 0 asks for tiles and 1000 for a single strip.
    const Layout layouts[] = {
        {"g4", COMPRESSION_CCITTFAX4, kMinIsWhite1},
        {"g4-minisblack", COMPRESSION_CCITTFAX4, kMinIsBlack1},
        {"g4-fillorder2", COMPRESSION_CCITTFAX4, kMinIsWhite1, FILLORDER_LSB2MSB},
        {"g4-tiles", COMPRESSION_CCITTFAX4, kMinIsWhite1, FILLORDER_MSB2LSB, 0},
        {"g4-one-strip", COMPRESSION_CCITTFAX4, kMinIsWhite1, FILLORDER_MSB2LSB, 1000},
        {"g3-fax", COMPRESSION_CCITTFAX3, kMinIsWhite1, FILLORDER_MSB2LSB, 8, 204, 196,
         RESUNIT_INCH, 204, 196},
        {"g3-2d-fillorder2", COMPRESSION_CCITTFAX3, kMinIsWhite1, FILLORDER_LSB2MSB, 8, 300, 300,
         RESUNIT_INCH, 300, 300, GROUP3OPT_2DENCODING},
        {"ccitt-rle", COMPRESSION_CCITTRLE, kMinIsWhite1},
        {"lzw-minisblack-cm", COMPRESSION_LZW, kMinIsBlack1, FILLORDER_MSB2LSB, 8, 118.11f, 78.74f,
         RESUNIT_CENTIMETER, 300, 200},
        {"deflate-no-unit", COMPRESSION_ADOBE_DEFLATE, kMinIsWhite1, FILLORDER_MSB2LSB, 8, 300, 300,
         RESUNIT_NONE, 0, 0},
        {"packbits-no-resolution", COMPRESSION_PACKBITS, kMinIsWhite1, FILLORDER_MSB2LSB, 8, 0, 0,
         0, 0, 0},
        {"none-fillorder2", COMPRESSION_NONE, kMinIsWhite1, FILLORDER_LSB2MSB},
        {"none-one-strip", COMPRESSION_NONE, kMinIsBlack1, FILLORDER_MSB2LSB, 1000},
        {"none-tiles", COMPRESSION_NONE, kMinIsBlack1, FILLORDER_MSB2LSB, 0},
        {"grey4-packbits", COMPRESSION_PACKBITS, kGrey4},
        {"grey8-lzw", COMPRESSION_LZW, kGrey8},
        {"grey8-lzw-tiles", COMPRESSION_LZW, kGrey8, FILLORDER_MSB2LSB, 0},
        {"grey8-miniswhite-deflate", COMPRESSION_ADOBE_DEFLATE, kGrey8MinIsWhite},
        {"grey16-none", COMPRESSION_NONE, kGrey16},
        {"palette2-lzw", COMPRESSION_LZW, kPalette2},
        {"palette8-deflate", COMPRESSION_ADOBE_DEFLATE, kPalette8},
        {"rgb8-lzw", COMPRESSION_LZW, kRgb8, FILLORDER_MSB2LSB, 8, 600, 1200, RESUNIT_INCH, 600,
         1200},
        {"rgba8-deflate", COMPRESSION_ADOBE_DEFLATE, kRgba8},
        {"greyalpha8-none", COMPRESSION_NONE, kGreyAlpha8},
        {"cmyk8-lzw", COMPRESSION_LZW, kCmyk8},
        {"cmyk8-lzw-tiles", COMPRESSION_LZW, kCmyk8, FILLORDER_MSB2LSB, 0},
        {"cmyk8-one-strip", COMPRESSION_NONE, kCmyk8, FILLORDER_MSB2LSB, 1000},
        {"rgb8-separate-planes", COMPRESSION_LZW, kRgb8, FILLORDER_MSB2LSB, 8, 300, 300,
         RESUNIT_INCH, 300, 300, 0, PLANARCONFIG_SEPARATE},
    };
    const std::vector<Image> pages = ThreePages();
    TempDir dir;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(std::string(layout.name) + " " + layout.samples.name);
        const std::string path = dir.file(std::string(layout.name) + ".tif");
        WriteTiff(path, pages, layout);
        Result<uint32_t> count = jb2host::CountPages(path);
        ASSERT_TRUE(count.ok()) << count.error().message;
        ASSERT_EQ(*count, pages.size());
        for (uint32_t page = 0; page < pages.size(); ++page) {
            SCOPED_TRACE("page " + std::to_string(page + 1));
            // Pages are numbered from 0 in the call but from 1 in names and messages, hence the +
            // 1 in the check of name() below.
            auto source = jb2host::OpenPageSource(path, page);
            ASSERT_TRUE(source.ok()) << source.error().message;
            const ImageShape shape = (*source)->shape();
            EXPECT_EQ(shape.width, pages[page].width());
            EXPECT_EQ(shape.height, pages[page].height());
            EXPECT_EQ(shape.dpi_x, layout.dpi_x);
            EXPECT_EQ(shape.dpi_y, layout.dpi_y);
            EXPECT_EQ((*source)->name(), path + " page " + std::to_string(page + 1));
            ExpectRows(**source, pages[page], TopToBottom(shape.height));
            // Uses the source that has just delivered its last row. The first read asks for that
            // row again and the next ones step backwards, so a reader that can only go forwards
            // would fail here.
            ExpectRows(**source, pages[page], AnyOrder(shape.height));
        }
    }
}

// The pages are found by one walk of the directory chain when they are counted; each page then
// opens at its own directory, in classic and BigTIFF files of either byte order, and a file
// rewritten after the count is walked anew.
TEST(HostTiff, PagesOpenAtTheirDirectoryInEveryByteOrderAndSize) {
    const std::vector<Image> pages = ThreePages();
    TempDir dir;
    const std::string path = dir.file("pages.tif");
    // The letter l or b chooses little- or big-endian and an 8 chooses BigTIFF, whose header and
    // directories have wider fields. One of the two byte orders differs from the host's, whichever
    // that is.
    for (const char* mode : {"wl", "wb", "wl8", "wb8"}) {
        SCOPED_TRACE(mode);
        TIFF* tiff = TIFFOpen(path.c_str(), mode);
        ASSERT_NE(tiff, nullptr);
        for (const Image& page : pages)
            WritePage(tiff, page, {"g4", COMPRESSION_CCITTFAX4, kMinIsWhite1});
        TIFFClose(tiff);
        Result<uint32_t> count = jb2host::CountPages(path);
        ASSERT_TRUE(count.ok()) << count.error().message;
        ASSERT_EQ(*count, 3u);
        // The last page comes first, so opening a page cannot depend on an earlier one having been
        // opened before it.
        for (uint32_t page : {2u, 0u, 1u}) {
            SCOPED_TRACE("page " + std::to_string(page + 1));
            auto source = jb2host::OpenPageSource(path, page);
            ASSERT_TRUE(source.ok()) << source.error().message;
            ASSERT_EQ((*source)->shape().width, pages[page].width());
            ExpectRows(**source, pages[page], TopToBottom(pages[page].height()));
        }
    }
    // Counted, then rewritten with its pages in another order.
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    // Counts 2, 1, 0: the test looks at the value before the decrement, which lets an unsigned
    // index stop after 0 without wrapping round.
    for (size_t page = pages.size(); page-- > 0;) {
        WritePage(tiff, pages[page], {"none", COMPRESSION_NONE, kMinIsWhite1});
    }
    TIFFClose(tiff);
    // There is no new CountPages in between. Index 2 held the 130-pixel page when the file was
    // last counted and holds pages[0] now, so a directory position remembered from that count
    // would bring up the wrong page or none.
    auto source = jb2host::OpenPageSource(path, 2);
    ASSERT_TRUE(source.ok()) << source.error().message;
    ExpectRows(**source, pages[0], TopToBottom(pages[0].height()));
}

// Colour scans are often JPEG in YCbCr; squares of whole JPEG blocks come back exactly.
TEST(HostTiff, JpegYcbcrPagesAreReadAsRgb) {
    TempDir dir;
    const std::string path = dir.file("scan.tif");
    Result<Image> made = Image::Create(64, 32);
    ASSERT_TRUE(made.ok());
    Image squares = std::move(made).value();
    for (uint32_t y = 0; y < 32; ++y) {
        // Squares of 16 x 16 match the block of a JPEG with colour halved in both directions,
        // libtiff's default for YCbCr. Each block is one flat colour, so no edge inside a block
        // can ring or bleed.
        for (uint32_t x = 0; x < 64; ++x) squares.set_pixel(x, y, (x / 16 + y / 16) % 2 == 0);
    }
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 64);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 32);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    // Lets the rows be handed over as RGB while libtiff converts them to YCbCr on the way in. Like
    // JPEGQUALITY, this tag exists only once the JPEG codec has been chosen.
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 95);
    // Strips of a subsampled JPEG must be a multiple of 16 rows high (8 rows times the vertical
    // subsampling of 2), except for the last.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    const Samples rgb{"rgb", 8, PHOTOMETRIC_RGB, {0, 0, 0}, {255, 255, 255}};
    for (uint32_t y = 0; y < 32; ++y) {
        std::vector<uint8_t> row = SampleRow(squares, y, 64, rgb);
        ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
    }
    TIFFClose(tiff);
    Result<Image> read = jb2host::ReadImage(path);
    ASSERT_TRUE(read.ok()) << read.error().message;
    // Small JPEG errors do no harm: the levels stay near 0 and 255, far from the threshold at
    // 127.5, so the pixels come back exactly black or white.
    EXPECT_TRUE(read->SamePixels(squares));
}

TEST(HostTiff, ThresholdAppliesToGreyButNotToOneBitPages) {
    TempDir dir;
    const Image page = PatternImage(40, 10, 7);
    WriteTiff(dir.file("grey.tif"), std::span(&page, 1), {"grey", COMPRESSION_LZW, kGrey8});
    WriteTiff(dir.file("bilevel.tif"), std::span(&page, 1),
              {"bilevel", COMPRESSION_CCITTFAX4, kMinIsWhite1});
    jb2host::ReadOptions options;
    // The grey page stores its black as 127, which would count as black at 50%. At 0 no level is
    // dark enough, so the page must turn all white, while the 1-bit page keeps its pixels.
    options.threshold_percent = 0;  // nothing is darker than black
    Result<Image> grey = jb2host::ReadImage(dir.file("grey.tif"), options);
    Result<Image> bilevel = jb2host::ReadImage(dir.file("bilevel.tif"), options);
    ASSERT_TRUE(grey.ok()) << grey.error().message;
    ASSERT_TRUE(bilevel.ok()) << bilevel.error().message;
    // A newly created image is all white and serves as the expected result for the grey page.
    Result<Image> white = Image::Create(40, 10);
    ASSERT_TRUE(white.ok());
    EXPECT_TRUE(grey->SamePixels(*white));
    EXPECT_TRUE(bilevel->SamePixels(page));
}

// A page stored in another Orientation is read as it shows, its sides and resolution swapped
// for the transposing ones.
TEST(HostTiff, PagesAreReadInTheirOrientation) {
    TempDir dir;
    const Image stored = PatternImage(13, 6, 3);
    struct Case {
        uint16_t orientation;
        // Where stored pixel (x, y) shows.
        std::function<std::pair<uint32_t, uint32_t>(uint32_t, uint32_t)> shown;
    };
    const uint32_t w = 13, h = 6;
    // For instance, RIGHTTOP means that the stored rows run down from the right-hand side: with h
    // = 6, stored pixel (0, 0) shows at (5, 0) and (12, 0) at (5, 12).
    const Case cases[] = {
        {ORIENTATION_TOPLEFT, [](uint32_t x, uint32_t y) { return std::pair(x, y); }},
        {ORIENTATION_TOPRIGHT, [&](uint32_t x, uint32_t y) { return std::pair(w - 1 - x, y); }},
        {ORIENTATION_BOTRIGHT,
         [&](uint32_t x, uint32_t y) { return std::pair(w - 1 - x, h - 1 - y); }},
        {ORIENTATION_BOTLEFT, [&](uint32_t x, uint32_t y) { return std::pair(x, h - 1 - y); }},
        {ORIENTATION_LEFTTOP, [](uint32_t x, uint32_t y) { return std::pair(y, x); }},
        {ORIENTATION_RIGHTTOP, [&](uint32_t x, uint32_t y) { return std::pair(h - 1 - y, x); }},
        {ORIENTATION_RIGHTBOT,
         [&](uint32_t x, uint32_t y) { return std::pair(h - 1 - y, w - 1 - x); }},
        {ORIENTATION_LEFTBOT, [&](uint32_t x, uint32_t y) { return std::pair(y, w - 1 - x); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        const std::string path = dir.file("page.tif");
        Layout layout{"bilevel", COMPRESSION_CCITTFAX4, kMinIsWhite1};
        // Different values for the two directions, so that a reader which turns the pixels but not
        // the resolution is caught.
        layout.res_x = 200;
        layout.res_y = 100;
        WriteTiff(path, std::span(&stored, 1), layout);
        // The page is written first and its tag changed afterwards. Only the directory is
        // rewritten, so the strips hold the same stored pixels in all eight cases.
        TIFF* tiff = TIFFOpen(path.c_str(), "r+");
        ASSERT_NE(tiff, nullptr);
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, c.orientation);
        TIFFRewriteDirectory(tiff);
        TIFFClose(tiff);
        Result<Image> shown = jb2host::ReadImage(path);
        ASSERT_TRUE(shown.ok()) << shown.error().message;
        // The orientation values from LEFTTOP (5) to LEFTBOT (8) are the four that exchange rows
        // and columns. The 13 x 6 page then shows as 6 wide, with 100 dpi across instead of 200.
        const bool swapped = c.orientation >= ORIENTATION_LEFTTOP;
        EXPECT_EQ(shown->width(), swapped ? h : w);
        EXPECT_EQ(shown->dpi_x(), swapped ? 100u : 200u);
        // Walks the stored pixels, not the shown ones. Each mapping is one to one, so all 78
        // pixels of the result are checked too.
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const auto [sx, sy] = c.shown(x, y);
                ASSERT_EQ(shown->pixel(sx, sy), stored.pixel(x, y)) << x << "," << y;
            }
        }
    }
}

// A page with one usable resolution of the two has square pixels at that one, and its source
// says so; left at 0 it would be recorded at 72 x 72 dpi, and a PDF page made of it would be
// the wrong size. Both given, or neither, nothing is guessed.
TEST(HostTiff, OneMissingResolutionIsTakenFromTheOther) {
    struct Case {
        const char* name;
        // An empty optional leaves the tag out of the file, while 0.0f writes a tag whose value is
        // no use. Both have to count as missing.
        std::optional<float> res_x, res_y;
        uint16_t unit;
        uint32_t dpi_x, dpi_y;
        const char* warning;  // a part of it, or "" for none
    };
    const Case cases[] = {
        {"x-zero", 0.0f, 300.0f, RESUNIT_INCH, 300, 300, "XResolution is missing or unusable"},
        {"x-missing", std::nullopt, 200.0f, RESUNIT_INCH, 200, 200, "its YResolution, 200 dpi"},
        {"y-zero", 118.11f, 0.0f, RESUNIT_CENTIMETER, 300, 300, "YResolution is missing"},
        {"y-missing", 204.0f, std::nullopt, RESUNIT_INCH, 204, 204, "its XResolution, 204 dpi"},
        {"y-absurd", 300.0f, 1e30f, RESUNIT_INCH, 300, 300, "YResolution is missing or unusable"},
        {"both", 204.0f, 196.0f, RESUNIT_INCH, 204, 196, ""},
        {"neither", 0.0f, 0.0f, RESUNIT_INCH, 0, 0, ""},
    };
    TempDir dir;
    const Image stored = PatternImage(13, 6, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".tif");
        Layout layout{"bilevel", COMPRESSION_CCITTFAX4, kMinIsWhite1};
        // Makes WritePage leave out all three resolution tags, so the file ends up with just those
        // the case adds below.
        layout.unit = 0;
        WriteTiff(path, std::span(&stored, 1), layout);
        TIFF* tiff = TIFFOpen(path.c_str(), "r+");
        ASSERT_NE(tiff, nullptr);
        if (c.res_x) TIFFSetField(tiff, TIFFTAG_XRESOLUTION, *c.res_x);
        if (c.res_y) TIFFSetField(tiff, TIFFTAG_YRESOLUTION, *c.res_y);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, c.unit);
        TIFFRewriteDirectory(tiff);
        TIFFClose(tiff);
        auto source = jb2host::OpenPageSource(path, 0);
        ASSERT_TRUE(source.ok()) << source.error().message;
        EXPECT_EQ((*source)->shape().dpi_x, c.dpi_x);
        EXPECT_EQ((*source)->shape().dpi_y, c.dpi_y);
        const std::string warning = (*source)->warning();
        // Compared exactly, because Contains would find "" in any warning and the cases without
        // one would pass whatever was said.
        if (*c.warning == 0) {
            EXPECT_EQ(warning, "");
        } else {
            EXPECT_TRUE(Contains(warning, c.warning)) << warning;
            EXPECT_TRUE(Contains(warning, path + " page 1: ")) << warning;
        }
        // The same file through the one-image path, so the resolution filled in by the source is
        // seen to reach the finished image as well.
        Result<Image> image = jb2host::ReadImage(path);
        ASSERT_TRUE(image.ok()) << image.error().message;
        EXPECT_EQ(image->dpi_x(), c.dpi_x);
        EXPECT_EQ(image->dpi_y(), c.dpi_y);
    }
}

TEST(HostTiff, PagesReadOnDifferentThreadsAtOnce) {
    TempDir dir;
    const std::string path = dir.file("book.tif");
    const std::vector<Image> pages = ThreePages();
    WriteTiff(path, pages, {"g4", COMPRESSION_CCITTFAX4, kMinIsWhite1});
    // One slot for each thread. No two threads touch the same one and the main thread looks only
    // after the joins, so no lock is needed.
    std::array<Result<Image>, 3> read{Image(), Image(), Image()};
    std::vector<std::thread> threads;
    for (uint32_t page = 0; page < 3; ++page) {
        // `page` is captured by value since the loop changes it while earlier threads are running.
        // The rest is captured by reference and outlives the threads, which are joined in this
        // scope.
        threads.emplace_back([&, page] {
            auto source = jb2host::OpenPageSource(path, page);
            if (!source.ok()) {
                read[page] = source.error();
                return;
            }
            const ImageShape shape = (*source)->shape();
            Result<Image> image = Image::Create(shape.width, shape.height);
            // A failed row replaces the image with the error, which makes image.ok() false and
            // ends the loop before image->row(y) could be asked of a result that holds no image.
            for (uint32_t y = 0; image.ok() && y < shape.height; ++y) {
                if (Status status = (*source)->ReadRow(y, image->row(y)); !status) {
                    image = status.error();
                }
            }
            read[page] = std::move(image);
        });
    }
    // All threads are joined before the first ASSERT: returning with one still joinable would
    // destroy it and end the whole program.
    for (auto& thread : threads) thread.join();
    for (uint32_t page = 0; page < 3; ++page) {
        ASSERT_TRUE(read[page].ok()) << read[page].error().message;
        EXPECT_TRUE(read[page]->SamePixels(pages[page]));
    }
}

TEST(HostTiff, OneImageReadsOfAMultiPageTiffAreRefusedWithTheWayToThePages) {
    TempDir dir;
    const std::string path = dir.file("book.tif");
    const std::vector<Image> pages = ThreePages();
    WriteTiff(path, pages, {"g4", COMPRESSION_CCITTFAX4, kMinIsWhite1});
    Result<Image> image = jb2host::ReadImage(path);
    ASSERT_FALSE(image.ok());
    EXPECT_TRUE(Contains(image.error().message, "has 3 pages")) << image.error().message;
    EXPECT_TRUE(Contains(image.error().message, "-o DIR")) << image.error().message;
    // Index 3 is one past the last of three pages, and the message counts from 1, so it speaks of
    // page 4.
    auto beyond = jb2host::OpenPageSource(path, 3);
    ASSERT_FALSE(beyond.ok());
    EXPECT_TRUE(Contains(beyond.error().message, "there is no page 4")) << beyond.error().message;

    // The counterpart: a TIFF with a single page is taken by ReadImage without any page being
    // named, and its resolution comes along.
    const std::string single = dir.file("page.tif");
    WriteTiff(single, std::span(&pages[1], 1), {"g4", COMPRESSION_CCITTFAX4, kMinIsWhite1});
    Result<Image> one = jb2host::ReadImage(single);
    ASSERT_TRUE(one.ok()) << one.error().message;
    EXPECT_TRUE(one->SamePixels(pages[1]));
    EXPECT_EQ(one->dpi_x(), 300u);
}

TEST(HostTiff, UnreadableLayoutsAreRefusedWithWhatToDo) {
    TempDir dir;
    const std::string path = dir.file("float.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
    // Four 32-bit float samples in one row. The file itself is sound, so the refusal has to come
    // from the sample layout, and it comes when the page is opened, before any row is asked for.
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    float row[4] = {};
    ASSERT_EQ(TIFFWriteScanline(tiff, row, 0, 0), 1);
    TIFFClose(tiff);
    auto source = jb2host::OpenPageSource(path, 0);
    ASSERT_FALSE(source.ok());
    EXPECT_TRUE(Contains(source.error().message, "float.tif page 1: has 32-bit samples"))
        << source.error().message;
    EXPECT_TRUE(Contains(source.error().message, "convert it to 8-bit grey first"))
        << source.error().message;

    // Layouts libtiff's RGBA interface takes at first and refuses once it starts, in words of
    // its own: the reason and what to do are said all the same.
    struct OneBitLayout {
        const char* name;
        uint16_t photometric, samples, planar;
        const char* reason;
    };
    const OneBitLayout layouts[] = {
        {"cmyk1", PHOTOMETRIC_SEPARATED, 4, PLANARCONFIG_CONTIG, "has CMYK colour"},
        {"rgb1-planes", PHOTOMETRIC_RGB, 3, PLANARCONFIG_SEPARATE,
         "keeps its colours in separate planes"},
    };
    for (const OneBitLayout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string layout_path = dir.file(std::string(layout.name) + ".tif");
        TIFF* one_bit = TIFFOpen(layout_path.c_str(), "w");
        ASSERT_NE(one_bit, nullptr);
        TIFFSetField(one_bit, TIFFTAG_IMAGEWIDTH, 8);
        TIFFSetField(one_bit, TIFFTAG_IMAGELENGTH, 2);
        TIFFSetField(one_bit, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(one_bit, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
        TIFFSetField(one_bit, TIFFTAG_PHOTOMETRIC, layout.photometric);
        TIFFSetField(one_bit, TIFFTAG_PLANARCONFIG, layout.planar);
        // A contiguous CMYK row of 8 one-bit pixels uses all four bytes (8 x 4 bits). A row of a
        // separate plane is 8 bits, so there libtiff takes only the first byte.
        const uint8_t samples[4] = {0xF0, 0x0F, 0xAA, 0x55};
        // Separate planes are written one by one, 3 here. Contiguous data counts as a single plane
        // 0 however many samples a pixel has.
        const uint16_t planes = layout.planar == PLANARCONFIG_SEPARATE ? layout.samples : 1;
        for (uint16_t plane = 0; plane < planes; ++plane) {
            for (uint32_t y = 0; y < 2; ++y) {
                ASSERT_EQ(TIFFWriteScanline(one_bit, const_cast<uint8_t*>(samples), y, plane), 1);
            }
        }
        TIFFClose(one_bit);
        // OpenPageSource itself must refuse. An error that came only with the first ReadRow would
        // fail the next line.
        auto refused = jb2host::OpenPageSource(layout_path, 0);
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(Contains(refused.error().message, layout_path + " page 1: " + layout.reason))
            << refused.error().message;
    }
}

// ---- Output ----

// Writes `image` through CreateTiffSink into `path`, as the jb2 command does.
void WriteThroughSink(const std::string& path, const Image& image) {
    // The order matters: the sink writes to the stream that the output owns, Finish must complete
    // the TIFF before Commit, and the sink, declared later, is destroyed before the output.
    Result<jb2host::AtomicOutput> output = jb2host::AtomicOutput::Create(path);
    ASSERT_TRUE(output.ok()) << output.error().message;
    Result<std::FILE*> stream = output->stream();
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    auto sink = jb2host::CreateTiffSink(*stream, path);
    ASSERT_TRUE(sink.ok()) << sink.error().message;
    Status status = (*sink)->Begin({image.width(), image.height(), image.dpi_x(), image.dpi_y()});
    ASSERT_TRUE(status.ok()) << status.error().message;
    for (uint32_t y = 0; y < image.height(); ++y) {
        // Rows go in from the top without gaps, the only order the sink accepts;
        // SinkRefusesWhatATiffCannotHoldAndRowsOutOfOrder below tests the refusal.
        status = (*sink)->PutRow(y, image.row(y));
        ASSERT_TRUE(status.ok()) << status.error().message;
    }
    status = (*sink)->Finish();
    ASSERT_TRUE(status.ok()) << status.error().message;
    status = output->Commit();
    ASSERT_TRUE(status.ok()) << status.error().message;
}

// Returns what the command prints on its standard output; callers add 2>&1 when they want its
// errors too. A command that cannot be started gives an empty string, which then fails the check
// for the text expected.
std::string CommandOutput(const std::string& command) {
    std::string text;
    if (std::FILE* pipe = popen(command.c_str(), "r"); pipe != nullptr) {
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            text.append(buffer, got);
        }
        pclose(pipe);
    }
    return text;
}

TEST(HostTiff, SinkWritesGroup4ThatLibtiffsToolsRead) {
    if (!fs::exists("/usr/bin/tiffinfo") || !fs::exists("/usr/bin/tifftopnm")) {
        GTEST_SKIP() << "libtiff-tools and netpbm are not installed";
    }
    TempDir dir;
    struct Case {
        uint32_t width, height, dpi_x, dpi_y;
    };
    // The last is noise: its coded data is many times libtiff's coded buffer.
    for (const Case c : {Case{1, 1, 0, 0}, Case{37, 23, 300, 600}, Case{1728, 1100, 204, 196}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Image image = PatternImage(c.width, c.height, c.width);
        // Only the 1728 x 1100 case is refilled. With each pixel drawn on its own the runs are one
        // or two pixels long, which is about the worst Group 4 can be given.
        if (c.width > 1000) {
            std::mt19937 random(5);
            for (uint32_t y = 0; y < c.height; ++y) {
                for (uint32_t x = 0; x < c.width; ++x) image.set_pixel(x, y, random() % 2);
            }
        }
        // 0 x 0 stands for an unknown resolution: the file must then carry no resolution tags at
        // all, as the tiffinfo check below asks, and must read back as 0.
        image.set_dpi(c.dpi_x, c.dpi_y);
        const std::string path = dir.file("out.tif");
        WriteThroughSink(path, image);

        const std::string info = CommandOutput("tiffinfo " + path + " 2>&1");
        EXPECT_TRUE(Contains(info, "Compression Scheme: CCITT Group 4")) << info;
        EXPECT_TRUE(Contains(info, "min-is-white")) << info;
        if (c.dpi_x != 0) {
            EXPECT_TRUE(Contains(info, "Resolution: " + std::to_string(c.dpi_x) + ", " +
                                           std::to_string(c.dpi_y) + " pixels/inch"))
                << info;
        } else {
            EXPECT_FALSE(Contains(info, "Resolution")) << info;
        }
        const std::string copy = dir.file("copy.tif"), pbm = dir.file("out.pbm");
        // tiffcp decodes the Group 4 data into plain rows and tifftopnm turns those into a PBM, so
        // the first comparison does not pass through jb2host's own TIFF reader. The second,
        // further down, does.
        ASSERT_EQ(std::system(("tiffcp -c none " + path + " " + copy + " 2>&1").c_str()), 0);
        ASSERT_EQ(std::system(("tifftopnm " + copy + " > " + pbm + " 2>/dev/null").c_str()), 0);
        Result<Image> tools = jb2host::ReadPbm(pbm);
        ASSERT_TRUE(tools.ok()) << tools.error().message;
        EXPECT_TRUE(tools->SamePixels(image));

        Result<Image> ours = jb2host::ReadImage(path);
        ASSERT_TRUE(ours.ok()) << ours.error().message;
        EXPECT_TRUE(ours->SamePixels(image));
        EXPECT_EQ(ours->dpi_x(), c.dpi_x);
        EXPECT_EQ(ours->dpi_y(), c.dpi_y);
    }
}

TEST(HostTiff, SinkRefusesWhatATiffCannotHoldAndRowsOutOfOrder) {
    TempDir dir;
    std::FILE* stream = std::fopen(dir.file("out.tif").c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    {
        // Kept in its own scope so that this sink is gone before another one is made on the same
        // stream.
        auto empty = jb2host::CreateTiffSink(stream, "empty.tif");
        ASSERT_TRUE(empty.ok());
        // A width of 0 is turned down by Begin and not by CreateTiffSink, which has not been told
        // the size yet.
        EXPECT_FALSE((*empty)->Begin({0, 5, 0, 0}).ok());
    }
    auto sink = jb2host::CreateTiffSink(stream, "out.tif");
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE((*sink)->Begin({8, 3, 0, 0}).ok());
    const uint8_t row[1] = {0xF0};
    // Row 1 before row 0 is refused, yet the sink stays usable: the next line puts row 0 and must
    // succeed.
    EXPECT_FALSE((*sink)->PutRow(1, row).ok());
    EXPECT_TRUE((*sink)->PutRow(0, row).ok());
    // Only row 0 of the three declared has arrived, since the refused row 1 does not count. Finish
    // must say so instead of leaving a short page behind.
    Status early = (*sink)->Finish();
    ASSERT_FALSE(early.ok());
    EXPECT_TRUE(Contains(early.error().message, "only 1 of 3")) << early.error().message;
    // The sink goes before the stream is closed, so nothing its destructor does can reach a closed
    // FILE.
    sink->reset();
    std::fclose(stream);
}

// ---- Hostile files ----

std::vector<uint8_t> FileBytes(const std::string& path) {
    // A file that cannot be opened gives an empty vector and no error, so callers depend on the
    // file having been written just before.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file, so it can be opened as soon as the function returns.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Reads every page of `path` to the end; the first error, if any.
std::string ReadEveryPage(const std::string& path, const jb2host::ReadOptions& options) {
    Result<uint32_t> pages = jb2host::CountPages(path, options);
    // Errors can come from three places: counting the pages, opening one, or reading a row. The
    // first message is returned as it is and nothing after it is tried; "" means that the whole
    // file was read.
    if (!pages.ok()) return pages.error().message;
    for (uint32_t page = 0; page < *pages; ++page) {
        auto source = jb2host::OpenPageSource(path, page, options);
        if (!source.ok()) return source.error().message;
        const ImageShape shape = (*source)->shape();
        std::vector<uint8_t> row(jb2host::RowBytes(shape.width));
        for (uint32_t y = 0; y < shape.height; ++y) {
            if (Status status = (*source)->ReadRow(y, row); !status) return status.error().message;
        }
    }
    return "";
}

// The same, checking that none of libtiff's own messages reached the terminal.
std::string FirstError(const std::string& path, const jb2host::ReadOptions& options = {}) {
    // The capture has to be ended by GetCapturedStderr before another can start. ReadEveryPage
    // therefore reports by its return value and contains no ASSERT.
    testing::internal::CaptureStderr();
    std::string error = ReadEveryPage(path, options);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return error;
}

// googletest builds a new fixture for each test, so every test here gets a directory of its own
// and file names such as cut.tif cannot collide.
class HostTiffHostile : public ::testing::Test {
  protected:
    TempDir dir_;
};

TEST_F(HostTiffHostile, FilesCutShortAnywhereGiveAnErrorNamingTheFile) {
    // Between them these cover strips, tiles, compressed and plain data, and the CMYK page that is
    // read through the RGBA interface, so the cuts fall into different reading paths.
    for (const Layout& layout : {Layout{"g4", COMPRESSION_CCITTFAX4, kMinIsWhite1},
                                 Layout{"none", COMPRESSION_NONE, kMinIsWhite1},
                                 Layout{"lzw-tiles", COMPRESSION_LZW, kGrey8, FILLORDER_MSB2LSB, 0},
                                 Layout{"cmyk-rgba", COMPRESSION_LZW, kCmyk8}}) {
        SCOPED_TRACE(layout.name);
        const std::string whole = dir_.file("whole.tif");
        WriteTiff(whole, ThreePages(), layout);
        const std::vector<uint8_t> bytes = FileBytes(whole);
        // The whole file must read without an error first; otherwise an error from a cut copy
        // would prove nothing about the cut.
        ASSERT_EQ(FirstError(whole), "");
        const std::string cut = dir_.file("cut.tif");
        // 0 and 5 bytes end before or inside the 8-byte header, and 9 leaves a complete header
        // with almost nothing after it. The others fall within page data or directories, down to a
        // single byte missing.
        for (size_t size : {size_t{0}, size_t{5}, size_t{9}, bytes.size() / 4, bytes.size() / 2,
                            bytes.size() * 3 / 4, bytes.size() - 20, bytes.size() - 1}) {
            SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
            WriteBytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + size));
            const std::string error = FirstError(cut);
            // An empty error fails here too, since the path is never empty, so a cut file that
            // reads without complaint is caught.
            EXPECT_TRUE(Contains(error, cut)) << error;
        }
    }
}

// Page 3's strip holds only the first half of its Group 4 data.
TEST_F(HostTiffHostile, APageWhoseDataStopsShortIsNamed) {
    const std::vector<Image> pages = ThreePages();
    const std::string single = dir_.file("single.tif");
    WriteTiff(single, std::span(&pages[2], 1),
              {"g4", COMPRESSION_CCITTFAX4, kMinIsWhite1, FILLORDER_MSB2LSB, 1000});
    std::vector<uint8_t> coded;
    {
        TIFF* tiff = TIFFOpen(single.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        // The stored, still coded size of strip 0. The page was written with 1000 rows to a strip,
        // so this one strip is the whole page.
        coded.resize(static_cast<size_t>(TIFFRawStripSize(tiff, 0)));
        ASSERT_GT(TIFFReadRawStrip(tiff, 0, coded.data(), static_cast<tmsize_t>(coded.size())), 0);
        TIFFClose(tiff);
    }
    const std::string path = dir_.file("scan.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    WritePage(tiff, pages[0], {"g4", COMPRESSION_CCITTFAX4, kMinIsWhite1});
    WritePage(tiff, pages[1], {"g4", COMPRESSION_CCITTFAX4, kMinIsWhite1});
    // The third page is put together by hand with the tags of the page the strip came from. They
    // must agree with it, or the decoder would fail for another reason than the missing half.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, pages[2].width());
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, pages[2].height());
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, pages[2].height());
    // The strip is recorded with the halved length, so the file's structure is sound and nothing
    // lies past its end. Only decoding can discover that the rows run out.
    ASSERT_GT(TIFFWriteRawStrip(tiff, 0, coded.data(), static_cast<tmsize_t>(coded.size() / 2)), 0);
    // Closing also writes the third page's directory, for which TIFFWriteDirectory was never
    // called.
    TIFFClose(tiff);
    const std::string error = FirstError(path);
    EXPECT_TRUE(Contains(error, path + " page 3: the TIFF data is damaged or cut short at row"))
        << error;
}

// A one-page Group 4 TIFF of the given size whose strip is a few bytes.
void WriteHugePage(const std::string& path, uint32_t width, uint32_t height, uint16_t bits = 1,
                   uint16_t samples = 1, uint32_t tile = 0) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 samples == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
    // Group 4 codes 1-bit pages only, so deeper samples are declared as LZW. The same eight bytes
    // are stored either way, and no encoder runs on them.
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, bits == 1 ? COMPRESSION_CCITTFAX4 : COMPRESSION_LZW);
    uint8_t data[8] = {0x26, 0xA0, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01};
    // A tile size other than 0 makes the page tiled, with square tiles, of which only the first
    // gets any data.
    if (tile != 0) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
        TIFFWriteRawTile(tiff, 0, data, sizeof data);
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
        TIFFWriteRawStrip(tiff, 0, data, sizeof data);
    }
    TIFFClose(tiff);
}

TEST_F(HostTiffHostile, HugeDeclaredSizesMeetThePixelLimitOrAMemoryBound) {
    const std::string huge = dir_.file("huge.tif");
    WriteHugePage(huge, 1000000, 1000000);
    jb2host::ReadOptions limited;
    // The page declares 10^6 x 10^6 = 10^12 pixels against a limit of 10^8. It must be refused on
    // opening, from the declared size alone.
    limited.max_pixels = 100000000;
    auto source = jb2host::OpenPageSource(huge, 0, limited);
    ASSERT_FALSE(source.ok());
    EXPECT_TRUE(Contains(source.error().message, huge + " page 1: the image is 1000000 x 1000000"))
        << source.error().message;
    EXPECT_TRUE(Contains(source.error().message, "--max-pixels")) << source.error().message;
    // Without a limit, the few bytes of data run out at once.
    const std::string no_limit = FirstError(huge);
    EXPECT_TRUE(Contains(no_limit, "page 1: the TIFF data is damaged or cut short")) << no_limit;

    // Rows or tiles larger than any page needs are refused before they are allocated.
    const std::string wide = dir_.file("wide.tif");
    // Four 16-bit samples are 8 bytes a pixel, so a single row of 0x7FFFFFFF pixels would take
    // almost 16 GiB.
    WriteHugePage(wide, 0x7FFFFFFF, 1, 16, 4);
    EXPECT_TRUE(Contains(FirstError(wide), wide + " page 1: ")) << FirstError(wide);
    const std::string tiles = dir_.file("tiles.tif");
    // One tile of 65536 x 65536 pixels at 8 bytes each would be 2^35 bytes, or 32 GiB, although
    // the page itself is only 100000 pixels on a side.
    WriteHugePage(tiles, 100000, 100000, 16, 4, 65536);
    EXPECT_TRUE(Contains(FirstError(tiles), tiles + " page 1: ")) << FirstError(tiles);
}

uint32_t Read32(const std::vector<uint8_t>& bytes, size_t at) {
    // Little-endian: the bytes 08 01 00 00 give 0x108 = 264. The top byte is widened to uint32_t
    // first, because as an int a value of 0x80 or more would not fit after the shift by 24.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    // The reverse of Read32, lowest byte first: 264 is stored as 08 01 00 00. The four bytes must
    // already exist, since the vector does not grow here.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST_F(HostTiffHostile, ADirectoryLoopEndsWithAnError) {
    const std::string path = dir_.file("loop.tif");
    WriteTiff(path, ThreePages(), {"g4", COMPRESSION_CCITTFAX4, kMinIsWhite1});
    // Follow the little-endian chain of directories and point the last back at the second.
    std::vector<uint8_t> bytes = FileBytes(path);
    // In a classic TIFF the four bytes at offset 4 of the header say where the first directory is.
    std::vector<uint32_t> directories{Read32(bytes, 4)};
    size_t next_field = 0;
    while (directories.back() != 0) {
        const uint32_t at = directories.back();
        // A classic directory is a 2-byte count, 12 bytes for each entry, then the 4-byte offset
        // of the next directory. With 14 entries that link lies at + 2 + 168.
        next_field = at + 2 + 12 * (bytes[at] | bytes[at + 1] << 8);
        directories.push_back(Read32(bytes, next_field));
    }
    // Three directories and the 0 that ends the chain, which the loop has pushed as well.
    ASSERT_EQ(directories.size(), 4u);
    // The loop leaves next_field at the link of the third directory, the one that held 0. It now
    // leads back to page 2, so the chain runs 1, 2, 3, 2, 3 and would never end.
    Put32(bytes, next_field, directories[1]);
    WriteBytes(path, bytes);
    const std::string error = FirstError(path);
    EXPECT_TRUE(Contains(error, path + ": the chain of TIFF directories is broken after page 3"))
        << error;
    // Reading the file as one image must come to an end and fail as well, not only counting its
    // pages.
    Result<Image> image = jb2host::ReadImage(path);
    EXPECT_FALSE(image.ok());
}

TEST_F(HostTiffHostile, AnAbsurdPageCountIsRefused) {
    // One real page, then 65,536 directories of one entry each chained after it.
    const std::string path = dir_.file("many.tif");
    const Image page = PatternImage(8, 2, 1);
    WriteTiff(path, std::span(&page, 1), {"none", COMPRESSION_NONE, kMinIsWhite1});
    std::vector<uint8_t> bytes = FileBytes(path);
    const uint32_t first = Read32(bytes, 4);
    const size_t next_field = first + 2 + 12 * (bytes[first] | bytes[first + 1] << 8);
    // 18 bytes are the smallest directory with one entry: 2 for the count, 12 for the entry, 4 for
    // the link to the next.
    constexpr uint32_t kExtra = 65536, kEntryBytes = 18;
    // The real page's link is pointed at the present end of the file, where the loop puts its
    // first directory. It has to be set before the vector grows.
    Put32(bytes, next_field, static_cast<uint32_t>(bytes.size()));
    for (uint32_t i = 0; i < kExtra; ++i) {
        const size_t at = bytes.size();
        bytes.resize(at + kEntryBytes);
        bytes[at] = 1;  // one entry: ImageWidth, LONG, 1
        bytes[at + 2] = 0x00, bytes[at + 3] = 0x01, bytes[at + 4] = 4, bytes[at + 6] = 1;
        // The entry's value, a width of 8. With the count at + 0, the tag at + 2, the type at + 4
        // and the number of values at + 6, this is the field at + 10, and the link follows at +
        // 14.
        bytes[at + 10] = 8;
        // Each directory points to the one that will be appended right behind it; the last gets 0,
        // so the chain is long but ends properly.
        Put32(bytes, at + 14, i + 1 < kExtra ? static_cast<uint32_t>(at + kEntryBytes) : 0);
    }
    WriteBytes(path, bytes);
    Result<uint32_t> pages = jb2host::CountPages(path);
    ASSERT_FALSE(pages.ok());
    // 1 real page + 65,536 added ones = 65,537. The count itself must refuse them, before any page
    // is opened.
    EXPECT_TRUE(Contains(pages.error().message, "has 65537 directories")) << pages.error().message;
}

// A one-strip page of `width` x `height` samples of `bits` bits whose strip holds `data` as
// given (libtiff's encoder never sees it).
void WriteRawPage(const std::string& path, uint32_t width, uint32_t height, uint16_t bits,
                  uint16_t photometric, uint16_t compression, std::vector<uint8_t> data) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    // The bytes are stored untouched, which allows codings libtiff cannot write and data no
    // encoder would produce. SamplesPerPixel is not set and so stays at its default of 1.
    ASSERT_GT(TIFFWriteRawStrip(tiff, 0, data.data(), static_cast<tmsize_t>(data.size())), 0);
    TIFFClose(tiff);
}

// A 16 x 4 MinIsWhite PackBits page of the given coded strip.
void WritePackBitsPage(const std::string& path, const std::vector<uint8_t>& strip) {
    // 16 one-bit pixels are 2 bytes a row, so the strip has to decode to exactly 4 x 2 = 8 bytes.
    WriteRawPage(path, 16, 4, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS, strip);
}

// PackBits runs may run from one row into the next (other writers code a strip as one
// sequence): the strip is decoded whole. A run past the strip's end makes libtiff drop bytes
// with a warning only, and the page fails.
TEST_F(HostTiffHostile, PackBitsRunsAcrossRowsAreReadWholeAndOverrunsFail) {
    const std::string path = dir_.file("packbits.tif");
    // Rows FF FF, FF 00, 0F F0, 00 00: a run of three FF, then five literal bytes.
    const std::vector<uint8_t> across = {0xFE, 0xFF, 0x04, 0x00, 0x0F, 0xF0, 0x00, 0x00};
    // In PackBits a count byte of 0xFE (-2) repeats the next byte 3 times, and 0x04 copies the
    // next 5 bytes: 3 + 5 = 8. The run fills row 0 and the first byte of row 1, so decoding row by
    // row would break it.
    WritePackBitsPage(path, across);
    auto source = jb2host::OpenPageSource(path, 0);
    ASSERT_TRUE(source.ok()) << source.error().message;
    const std::array<std::array<uint8_t, 2>, 4> expected = {
        {{0xFF, 0xFF}, {0xFF, 0x00}, {0x0F, 0xF0}, {0x00, 0x00}}};
    for (uint32_t y = 0; y < 4; ++y) {
        std::vector<uint8_t> row(2);
        ASSERT_TRUE((*source)->ReadRow(y, row).ok());
        EXPECT_EQ(row[0], expected[y][0]) << "row " << y;
        EXPECT_EQ(row[1], expected[y][1]) << "row " << y;
    }
    // The same rows but the last byte a run of four zeros: three past the strip's end.
    WritePackBitsPage(path, {0xFE, 0xFF, 0x03, 0x00, 0x0F, 0xF0, 0x00, 0xFD, 0x00});
    // The strip written here decodes to 3 + 4 + 4 = 11 bytes where 8 are wanted, as 0xFD (-3)
    // repeats its byte 4 times. The eight bytes that fit are right, so only the overrun can make
    // the page fail.
    const std::string error = FirstError(path);
    EXPECT_TRUE(Contains(error, path + " page 1: the TIFF data is damaged")) << error;
    EXPECT_TRUE(Contains(error, "PackBits")) << error;
}

// A coding libtiff does not decode for such a page is named as such, not as damaged data.
// A coding that libtiff does not decode for such a page (SGILog data declared as 8-bit grey)
// is named as such, not called damaged data.
TEST_F(HostTiffHostile, AnUnsupportedCodingIsNamedNotCalledDamage) {
    // Both files below hold these bytes. What they are does not matter to the checks, which ask
    // for an error about the coding itself.
    const std::vector<uint8_t> data = {0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10};
    const std::string sgilog = dir_.file("sgilog.tif");
    WriteRawPage(sgilog, 4, 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_SGILOG, data);
    const std::string error = FirstError(sgilog);
    EXPECT_TRUE(Contains(error, "sgilog.tif page 1: libtiff does not decode its SGILog data"))
        << error;
    // Checked as well as the wording above, because calling the data damaged would send the user
    // looking for a better copy of a file that has nothing wrong with it.
    EXPECT_FALSE(Contains(error, "damaged")) << error;

    // JPEG 2000 (34712), which libtiff has no codec for.
    const std::string jp2 = dir_.file("jp2.tif");
    WriteRawPage(jp2, 4, 1, 8, PHOTOMETRIC_MINISBLACK, 34712, data);
    const std::string unknown = FirstError(jp2);
    EXPECT_TRUE(Contains(unknown, "jp2.tif page 1: its coding")) << unknown;
    EXPECT_TRUE(Contains(unknown, "is not one this libtiff decodes")) << unknown;
}

TEST_F(HostTiffHostile, NotATiffAtAllIsNamed) {
    const std::string path = dir_.file("fake.tif");
    // A correct little-endian TIFF signature, followed by a first directory at 0x7FFFFFFF, far
    // beyond the end of the 11-byte file.
    WriteBytes(path, {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3});
    const std::string error = FirstError(path);
    // The message names the file but no page, as no directory could be reached and so there is no
    // page to speak of.
    EXPECT_TRUE(Contains(error, path + ": libtiff cannot read this TIFF file (")) << error;
}

}  // namespace
