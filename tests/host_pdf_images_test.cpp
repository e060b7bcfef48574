// The images of PDF documents: listing, decoding to their appearance, and recompressing them as
// JBIG2 with every image decoding to the same appearance afterwards. The PDFs are built here
// with qpdf, their CCITT data with libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "jb2host/documents/pdf_images.h"
#include "jb2host/jbig2/jbig2.h"
#include "jb2host/system/byte_counts.h"
#include "jb2host/system/files.h"
#include "support/bilevel_tiff.h"
#include "support/deflate.h"
#include "support/temp_dir.h"

namespace {

using jb2host::Image;
using jb2host::PdfImageOutcome;
using test_support::Deflate;
using test_support::TempDir;

// At one bit a pixel a row takes 203 / 8 rounded up, 26 bytes, with 5 padding bits in the last
// one, so 120 rows make 3,120 bytes. Several expected messages below spell these numbers out as
// text; changing either constant means changing those strings too.
constexpr uint32_t kWidth = 203;  // not a multiple of 8: row padding matters
constexpr uint32_t kHeight = 120;

// A page of "text": short strokes in lines, from a fixed seed.
Image TextPage(uint32_t width = kWidth, uint32_t height = kHeight) {
    // At the default size the lines of strokes start at rows 4, 20 and so on up to 100, seven in
    // all. A height of 16 or less leaves the page blank, since the first line needs 4 + 12 below
    // the height.
    Image image = Image::Create(width, height).value();
    uint32_t seed = 12345;
    // The comma first steps the generator, whose unsigned arithmetic wraps by definition, then
    // yields 15 bits of the new state. The page is therefore the same on each call and platform,
    // and tests may call TextPage() again instead of keeping a copy.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (uint32_t line = 4; line + 12 < height; line += 16) {
        // The step is 2 to 10 pixels and a stroke 1 to 5 wide, so neighbours may touch or merge.
        // GlyphPage is the one to use where marks must stay apart.
        for (uint32_t x = 3; x + 8 < width; x += 2 + next() % 9) {
            const uint32_t w = 1 + next() % 5;
            // At most 11 rows, which the loop condition line + 12 < height keeps inside the page.
            const uint32_t h = 4 + next() % 8;
            for (uint32_t dy = 0; dy < h; ++dy) {
                for (uint32_t dx = 0; dx < w && x + dx < width; ++dx) {
                    image.set_pixel(x + dx, line + dy, true);
                }
            }
        }
    }
    return image;
}

// A 640 x 480 page of glyphs apart from each other, picked by `seed` from one alphabet of
// combs (so that pages share marks worth a symbol).
Image GlyphPage(uint32_t seed) {
    // Glyphs of 7 x 10 pixels on a grid of 10 x 15 leave 3 blank columns and 5 blank rows between
    // them, so each stays a mark of its own.
    constexpr uint32_t kGlyphs = 24, kGlyphWidth = 7, kGlyphHeight = 10;
    // `random` picks the glyphs and differs with the seed; `shapes` has a fixed seed, so every
    // page draws from the same 24 glyphs. The engine's sequence is fixed by the standard, and
    // plain % is used because the library's distributions may differ between implementations.
    std::mt19937 random(seed);
    std::mt19937 shapes(7);
    std::vector<uint32_t> teeth(kGlyphs * kGlyphWidth);
    // A tooth is 1 to 10 pixels long and never 0: the top row of a glyph is then unbroken and
    // joins its seven columns into one connected mark.
    for (uint32_t& tooth : teeth) tooth = 1 + shapes() % kGlyphHeight;
    Image page = Image::Create(640, 480).value();
    // This gives 31 rows of 63 glyphs, 1,953 marks from an alphabet of 24, so each shape recurs
    // many times on a page.
    for (uint32_t y = 8; y + kGlyphHeight < page.height(); y += 15) {
        for (uint32_t x = 6; x + kGlyphWidth < page.width(); x += 10) {
            const uint32_t glyph = random() % kGlyphs;
            for (uint32_t dx = 0; dx < kGlyphWidth; ++dx) {
                for (uint32_t dy = 0; dy < teeth[glyph * kGlyphWidth + dx]; ++dy) {
                    page.set_pixel(x + dx, y + dy, true);
                }
            }
        }
    }
    return page;
}

// Turns black-is-1 pixels into the samples DeviceGray wants, where 0 is black and 1 white. It also
// serves as the expected appearance of cases that show the page in negative.
Image Inverted(const Image& image) {
    Image out = Image::Create(image.width(), image.height()).value();
    for (uint32_t y = 0; y < image.height(); ++y) {
        for (uint32_t x = 0; x < image.width(); ++x) out.set_pixel(x, y, !image.pixel(x, y));
    }
    return out;
}

// The rows packed as a PDF image's samples (1 bit each, rows padded to a byte).
std::string Samples(const Image& image) {
    // A black pixel becomes sample 1. A DeviceGray image, or a mask without /Decode, needs black
    // as sample 0, so callers pass Inverted(image) for those and the image itself beside /Decode
    // [1 0].
    std::string bytes;
    for (uint32_t y = 0; y < image.height(); ++y) {
        auto row = image.row(y);
        bytes.append(reinterpret_cast<const char*>(row.data()), row.size());
    }
    return bytes;
}

// PNG "Up" prediction of every row (filter type 2), as /Predictor 15 data.
std::string PngUp(const Image& image) {
    std::string bytes;
    // The row above the first one counts as zeros, so row 0 is stored as it is.
    std::vector<uint8_t> previous(image.row_bytes(), 0);
    for (uint32_t y = 0; y < image.height(); ++y) {
        auto row = image.row(y);
        // Each row starts with its own filter tag, which makes it 27 bytes for a 203 pixel wide
        // image and the whole data 3,240 bytes.
        bytes.push_back(2);
        for (size_t i = 0; i < row.size(); ++i) {
            // The difference is taken modulo 256, as PNG asks: 0x10 under 0x20 gives 0xF0, and
            // adding 0x20 back wraps to 0x10.
            bytes.push_back(static_cast<char>(static_cast<uint8_t>(row[i] - previous[i])));
        }
        previous.assign(row.begin(), row.end());
    }
    return bytes;
}

// The image's black pixels as CCITT fax data, coded by libtiff.
std::string Ccitt(const Image& image, uint16_t compression, uint32_t group3_options = 0) {
    // The TIFF is only a way to reach libtiff's coder. Its directory goes when the function
    // returns, by which time the coded bytes are in `data`.
    TempDir dir;
    const std::string path = dir.file("fax.tif");
    EXPECT_TRUE(test_support::WriteBilevelTiff(path, {&image}, compression, group3_options));
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    // Only strip 0 is taken, so the helper depends on WriteBilevelTiff putting the whole image
    // into one strip. The raw strip is the coded data without any TIFF structure, which is what
    // /CCITTFaxDecode expects.
    std::string data(static_cast<size_t>(TIFFRawStripSize(tiff, 0)), '\0');
    // Cut to the count the read returns, so that no filler zeros follow the fax data.
    data.resize(static_cast<size_t>(TIFFReadRawStrip(tiff, 0, data.data(), data.size())));
    TIFFClose(tiff);
    return data;
}

// A PDF holds JBIG2 in its embedded form: no file header, no end-of-page and no end-of-file
// segment. The three options leave just those out, and the stream starts with the page information
// segment.
std::string BareJbig2(const Image& image) {
    jb2host::EncodeOptions options;
    options.no_file_header = options.no_end_of_page = options.no_end_of_file = true;
    auto bytes = jb2host::EncodeJbig2(image, options);
    EXPECT_TRUE(bytes.ok()) << bytes.error().message;
    return std::string(bytes->begin(), bytes->end());
}

// The dictionary entries for images of the default size. Pages from GlyphPage are 640 x 480, and
// their tests write the two entries themselves.
std::string Size() {
    return "/Width " + std::to_string(kWidth) + " /Height " + std::to_string(kHeight);
}

// One image XObject: its dictionary (without /Length) and its stream data.
struct ImageObject {
    // Written as PDF source without the enclosing << >>. WritePdf adds /Type, /Subtype and
    // /Length, so these must not appear here.
    std::string dict;
    std::string data;
    // When set, WritePdf gives the image a /JBIG2Globals stream and replaces any /DecodeParms that
    // `dict` holds.
    bool jbig2_globals = false;
};

// Writes a PDF with one page per image, each page showing its image; `modify` may change the
// document before it is written, `encrypt` the writer.
void WritePdf(const std::string& path, const std::vector<ImageObject>& images,
              const std::function<void(QPDF&)>& modify = {},
              const std::function<void(QPDFWriter&)>& encrypt = {}) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper pages(pdf);
    for (const ImageObject& object : images) {
        QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf, object.data);
        QPDFObjectHandle dict =
            QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Image " + object.dict + " >>");
        if (object.jbig2_globals) {
            // Eleven zero bytes read as one complete segment header: number 0 (4 bytes), type 0,
            // no referred-to segments, page 0 and a data length of 0 (4 bytes). Type 0 is a symbol
            // dictionary, here one without the data it must have.
            QPDFObjectHandle globals = QPDFObjectHandle::newStream(&pdf, std::string(11, '\0'));
            dict.replaceKey("/DecodeParms", QPDFObjectHandle::parse("<< >>"));
            // getKey returns a handle to the dictionary just stored, not a copy, so the new key
            // lands in the image's own /DecodeParms. Later helpers build nested resources the same
            // way.
            dict.getKey("/DecodeParms").replaceKey("/JBIG2Globals", globals);
        }
        // replaceDict below swaps the whole dictionary of the stream, so the new one has to bring
        // its own /Length.
        dict.replaceKey("/Length",
                        QPDFObjectHandle::newInteger(static_cast<long long>(object.data.size())));
        image.replaceDict(dict);
        // An image is painted into the unit square, and the cm scales that to the full page of 203
        // x 120 points. A default-size image thus shows one pixel per point, 72 dpi; a 640 x 480
        // image is squeezed into the same page.
        QPDFObjectHandle contents =
            QPDFObjectHandle::newStream(&pdf, "q " + std::to_string(kWidth) + " 0 0 " +
                                                  std::to_string(kHeight) + " 0 0 cm /Im0 Do Q\n");
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Page /MediaBox [0 0 " + std::to_string(kWidth) + " " +
            std::to_string(kHeight) + "] /Resources << /XObject << >> >> >>"));
        page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", image);
        page.replaceKey("/Contents", contents);
        // false appends the page, so images[i] is on page i + 1, which is what the page numbers in
        // the tests rest on.
        pages.addPage(page, false);
    }
    // Called once all pages exist, so that a callback can reach any of them by index and change
    // what they refer to.
    if (modify) modify(pdf);
    QPDFWriter writer(pdf, path.c_str());
    // Keeps the streams byte for byte. By default qpdf would compress the unfiltered ones with
    // Flate, and the filters and stream sizes the tests compare would no longer be those of the
    // fixture.
    writer.setStreamDataMode(qpdf_s_preserve);
    // Comes after the stream mode, so a callback can override it, as WritePdfWithObjectStreams
    // does, and before write(), when the settings take effect.
    if (encrypt) encrypt(writer);
    writer.write();
}

void ExpectSamePixels(const Image& actual, const Image& expected, const std::string& what) {
    // A failed ASSERT leaves this helper but not the calling test. The size checks come first so
    // that a mismatch is reported as such and not as differing pixels.
    ASSERT_EQ(actual.width(), expected.width()) << what;
    ASSERT_EQ(actual.height(), expected.height()) << what;
    EXPECT_TRUE(actual.SamePixels(expected)) << what;
}

// A bi-level image, how it is written, and the appearance it must decode to.
struct BilevelCase {
    std::string name;
    ImageObject object;
    std::string colour_space;  // as listed; empty for a mask
    // Names without their slash, in the order they are applied; empty when the stream has no
    // filter.
    std::vector<std::string> filters;
    // A 1 is a pixel that shows black, or that a mask paints, whatever sample value the PDF stores
    // for it.
    Image appearance;
};

// The cases hold the same page of text in different codings, so the expected appearance is the
// text itself or its negative. To add a case, follow one black pixel through the filter, /Decode
// and the colour space: with Flate and DeviceGray it must come out as sample 0, hence
// Inverted(text); with /ImageMask and /Decode [1 0] it must be sample 1, hence text.
std::vector<BilevelCase> BilevelCases() {
    const Image text = TextPage();
    const std::string size = Size();
    std::vector<BilevelCase> cases;
    // Puts /Width and /Height in front of the dictionary text, so a case gives just the entries
    // that set it apart.
    auto add = [&](std::string name, std::string dict, std::string data, std::string space,
                   std::vector<std::string> filters, Image appearance) {
        cases.push_back({std::move(name),
                         {size + " " + dict, std::move(data)},
                         std::move(space),
                         std::move(filters),
                         std::move(appearance)});
    };
    // Sample 1 is black here; with /Decode [1 0] the mask paints the 1 samples.
    add("mask with Decode [1 0], no filter", "/ImageMask true /Decode [1 0]", Samples(text), "", {},
        TextPage());
    // Without /Decode a mask paints its 0 samples, so the text has to be stored inverted to be
    // what is painted.
    add("mask, Flate", "/ImageMask true /BitsPerComponent 1 /Filter /FlateDecode",
        Deflate(Samples(Inverted(text))), "", {"FlateDecode"}, TextPage());
    // /Columns 203 with one 1-bit component gives predictor rows of 26 bytes, plus the tag byte
    // that PngUp writes before each. The PDF default of one column would cut the rows wrongly.
    add("grey, Flate with a PNG predictor",
        "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /FlateDecode /DecodeParms "
        "<< /Predictor 15 /Colors 1 /BitsPerComponent 1 /Columns " +
            std::to_string(kWidth) + " >>",
        Deflate(PngUp(Inverted(text))), "DeviceGray", {"FlateDecode"}, TextPage());
    // CCITT fax images: the image, its coding, the CCITTFaxDecode parameters but /Columns.
    const std::string grey = "/ColorSpace /DeviceGray /BitsPerComponent 1";
    // Adds /Columns to every fax case, because the filter otherwise assumes rows of 1,728 pixels.
    auto fax = [&](std::string name, std::string head, std::string params, std::string data,
                   std::string space, Image appearance) {
        add(std::move(name),
            head + " /Filter /CCITTFaxDecode /DecodeParms << " + params + " /Columns " +
                std::to_string(kWidth) + " >>",
            std::move(data), std::move(space), {"CCITTFaxDecode"}, std::move(appearance));
    };
    // Without /BlackIs1 the filter gives black pixels as sample 0, which DeviceGray shows black,
    // so the text appears as drawn.
    fax("grey, G4", grey, "/K -1", Ccitt(text, COMPRESSION_CCITTFAX4), "DeviceGray", TextPage());
    // /BlackIs1 true: the black pixels are samples 1, which DeviceGray shows white.
    fax("grey, G4 with BlackIs1", grey, "/K -1 /BlackIs1 true", Ccitt(text, COMPRESSION_CCITTFAX4),
        "DeviceGray", Inverted(text));
    // Group 3 data from libtiff carry an end-of-line code with each row, and without options the
    // rows are coded in one dimension, which is /K 0. Black decodes to sample 0, and a plain mask
    // paints just those.
    fax("mask, G3 1-D with end-of-line codes", "/ImageMask true", "/K 0 /EndOfLine true",
        Ccitt(text, COMPRESSION_CCITTFAX3), "", TextPage());
    // Any positive /K means rows of mixed one- and two-dimensional coding, so 4 here and 2 further
    // down describe data made the same way. FILLBITS pads so that each end-of-line code ends on a
    // byte boundary. The colour space is listed by its family name, without the dictionary.
    fax("grey, G3 2-D, byte-aligned end-of-line codes",
        "/ColorSpace [/CalGray << /WhitePoint [0.9505 1 1.089] >>] /BitsPerComponent 1",
        "/K 4 /EndOfLine true /EncodedByteAlign true",
        Ccitt(text, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS), "CalGray",
        TextPage());
    // The parameters leave out what the data hold: read from the data.
    fax("mask, G3 1-D with undeclared end-of-line codes", "/ImageMask true", "/K 0",
        Ccitt(text, COMPRESSION_CCITTFAX3), "", TextPage());
    // The same data as the declared case above, but neither /EndOfLine nor /EncodedByteAlign says
    // so; the appearance must come out the same.
    fax("grey, G3 2-D with undeclared byte-aligned end-of-line codes", grey, "/K 2",
        Ccitt(text, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS), "DeviceGray",
        TextPage());
    // CCITTRLE writes one-dimensional rows that begin on byte boundaries and have no end-of-line
    // code. Without /EncodedByteAlign the padding bits would be taken for code bits.
    fax("mask, G3 1-D byte-aligned without end-of-line codes", "/ImageMask true",
        "/K 0 /EncodedByteAlign true", Ccitt(text, COMPRESSION_CCITTRLE), "", TextPage());
    // Entry 1 (navy) is the darker: the 1 samples show dark.
    add("Indexed red and navy, no filter",
        "/ColorSpace [/Indexed /DeviceRGB 1 <FF0000000080>] /BitsPerComponent 1", Samples(text),
        "Indexed DeviceRGB 2", {}, TextPage());
    // JBIG2Decode gives sample 0 (black in DeviceGray) for a 1 pixel.
    add("grey, JBIG2", "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode",
        BareJbig2(text), "DeviceGray", {"JBIG2Decode"}, TextPage());
    // With /Decode [1 0] those samples 0 show white, and an image mask paints them.
    add("grey, JBIG2 with Decode [1 0]",
        "/ColorSpace /DeviceGray /BitsPerComponent 1 /Decode [1 0] /Filter /JBIG2Decode",
        BareJbig2(text), "DeviceGray", {"JBIG2Decode"}, Inverted(text));
    // A coded 1 pixel comes out of the filter as sample 0, and a mask without /Decode paints 0, so
    // the black pixels are painted.
    add("mask, JBIG2", "/ImageMask true /Filter /JBIG2Decode", BareJbig2(text), "", {"JBIG2Decode"},
        TextPage());
    return cases;
}

// googletest makes a new fixture object for each test, so every test starts with an empty
// directory and may reuse the two names. Some tests count the directory's entries to show that a
// refused run left no temporary file.
class PdfImagesTest : public ::testing::Test {
  protected:
    // Must stay the first member: the initializers of `in` and `out` call it, and members are
    // initialized in order of declaration.
    TempDir dir;
    std::string in = dir.file("in.pdf");
    std::string out = dir.file("out.pdf");
};

// Each case goes through list, read, optimize, list and read again. Both readings are compared
// with the same expected page and not with each other, so an error of the decoder common to both
// would still show.
TEST_F(PdfImagesTest, BilevelImagesDecodeToTheirAppearanceBeforeAndAfterOptimizing) {
    for (BilevelCase& c : BilevelCases()) {
        SCOPED_TRACE(c.name);
        WritePdf(in, {c.object});
        auto listed = jb2host::ListPdfImages(in);
        ASSERT_TRUE(listed.ok()) << listed.error().message;
        ASSERT_EQ(listed->size(), 1u);
        const jb2host::PdfImageInfo& info = listed->front();
        EXPECT_TRUE(info.bilevel);
        EXPECT_TRUE(info.decodable) << info.reason;
        EXPECT_EQ(info.page, 1u);
        EXPECT_EQ(info.width, kWidth);
        EXPECT_EQ(info.height, kHeight);
        EXPECT_EQ(info.colour_space, c.colour_space);
        // A stencil mask has no colour space, so an empty name in the case also says that the
        // image is a mask.
        EXPECT_EQ(info.image_mask, c.colour_space.empty());
        EXPECT_EQ(info.filters, c.filters);
        // The size as stored, still coded, not the size of the decoded samples.
        EXPECT_EQ(info.stream_bytes, c.object.data.size());

        auto before = jb2host::ReadPdfImage(in, info.object_id, info.generation);
        ASSERT_TRUE(before.ok()) << before.error().message;
        ExpectSamePixels(*before, c.appearance, "decoded");

        // Works from the file just listed and writes a second one, so `in` stays available for
        // comparison.
        auto summary = jb2host::OptimizePdf(in, out);
        ASSERT_TRUE(summary.ok()) << summary.error().message;
        ASSERT_EQ(summary->images.size(), 1u);
        const jb2host::PdfImageReport& report = summary->images.front();
        // Both outcomes are right, since some cases are small or already JBIG2 and recoding need
        // not gain anything. What matters is that the image was neither skipped nor failed.
        EXPECT_TRUE(report.outcome == PdfImageOutcome::kRecompressed ||
                    report.outcome == PdfImageOutcome::kNotSmaller)
            << jb2host::PdfImageOutcomeName(report.outcome) << ": " << report.reason;
        auto after_list = jb2host::ListPdfImages(out);
        ASSERT_TRUE(after_list.ok()) << after_list.error().message;
        // The object id for the reading below comes from this new listing of the output, not from
        // the input's.
        const jb2host::PdfImageInfo& after_info = after_list->front();
        if (report.outcome == PdfImageOutcome::kRecompressed) {
            EXPECT_LT(report.bytes_after, report.bytes_before);
            EXPECT_EQ(after_info.filters, std::vector<std::string>{"JBIG2Decode"});
            EXPECT_EQ(after_info.stream_bytes, report.bytes_after);
        }
        // Recompression replaces the filter but not the colour space, so the new pixels have to
        // fit the way the old space shows them.
        EXPECT_EQ(after_info.colour_space, c.colour_space);
        auto after = jb2host::ReadPdfImage(out, after_info.object_id, after_info.generation);
        ASSERT_TRUE(after.ok()) << after.error().message;
        ExpectSamePixels(*after, c.appearance, "after optimizing");
    }
}

// Uses entries that belong to the image (/Interpolate, /Decode, /ColorSpace) next to ones that
// belong to its old filter. The first must survive, the second must go.
TEST_F(PdfImagesTest, RecompressionKeepsTheRestOfTheImageDictionary) {
    const Image text = TextPage();
    WritePdf(in, {{Size() +
                       " /ColorSpace /DeviceGray /BitsPerComponent 1 /Decode [1 0] "
                       "/Interpolate true /Filter /CCITTFaxDecode /DecodeParms << /K -1 "
                       "/BlackIs1 true /Columns " +
                       std::to_string(kWidth) + " >>",
                   Ccitt(text, COMPRESSION_CCITTFAX4)}});
    auto summary = jb2host::OptimizePdf(in, out);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    // An assertion, because the checks below would mean nothing on an image that was kept as it
    // was.
    ASSERT_EQ(summary->recompressed, 1u);
    QPDF pdf;
    pdf.processFile(out.c_str());
    QPDFObjectHandle dict =
        QPDFPageDocumentHelper(pdf).getAllPages().front().getImages()["/Im0"].getDict();
    EXPECT_EQ(dict.getKey("/Filter").getName(), "/JBIG2Decode");
    // /K, /BlackIs1 and /Columns describe CCITT data only, so what /BlackIs1 did must now be in
    // the pixels. A black pixel was sample 1; JBIG2Decode turns a coded 0 into sample 1, so black
    // is now coded as 0, and the kept /Decode [1 0] still shows it black.
    EXPECT_FALSE(dict.hasKey("/DecodeParms"));
    EXPECT_TRUE(dict.getKey("/Interpolate").getBoolValue());
    EXPECT_EQ(dict.getKey("/Decode").unparse(), "[ 1 0 ]");
    EXPECT_EQ(dict.getKey("/ColorSpace").getName(), "/DeviceGray");
    auto after = jb2host::ReadPdfImage(out, summary->images[0].image.object_id, 0);
    ASSERT_TRUE(after.ok()) << after.error().message;
    ExpectSamePixels(*after, text, "after optimizing");  // BlackIs1 and [1 0] cancel out
}

// Four images that must come through unchanged for four different reasons. Listing, reading and
// optimizing are checked in turn, as each learns of the trouble at a different point.
TEST_F(PdfImagesTest, OtherImagesAreListedWithTheReasonAndLeftAlone) {
    const std::string size = Size();
    // Three bytes for each of the 24,360 pixels, 73,080 bytes; size_t{} makes the product be taken
    // in size_t.
    const std::string rgb(size_t{kWidth} * kHeight * 3, '\x80');
    // A mebibyte of zeros deflates to very little, while the image it claims to be holds 3,120
    // bytes.
    std::string bomb_data(size_t{1} << 20, '\0');
    // The order matters: image i is on page i + 1 and has index i in the listing, and the checks
    // below go by these numbers.
    WritePdf(in, {
                     {size + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                      Deflate(rgb)},
                     {size + " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode",
                      BareJbig2(TextPage()), true},
                     // Declared 203 x 120, but its data inflate to a mebibyte.
                     {size + " /ImageMask true /Filter /FlateDecode", Deflate(bomb_data)},
                     {size +
                          " /ImageMask true /Filter /CCITTFaxDecode /DecodeParms << /K -1 "
                          "/EncodedByteAlign true /Columns " +
                          std::to_string(kWidth) + " >>",
                      Ccitt(TextPage(), COMPRESSION_CCITTFAX4)},
                 });
    auto listed = jb2host::ListPdfImages(in);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), 4u);
    EXPECT_FALSE((*listed)[0].bilevel);
    EXPECT_FALSE((*listed)[0].decodable);
    EXPECT_EQ((*listed)[0].bits_per_component, 8);
    EXPECT_EQ((*listed)[0].colour_space, "DeviceRGB");
    // Its globals hold a symbol dictionary segment without data: listed as not decodable with
    // the fault decode names (the globals are decoded for the listing, as decode does), and
    // refused when read.
    EXPECT_FALSE((*listed)[1].decodable);
    // The reason has to name both the stream at fault and the segment in it, and the same words
    // are looked for in the error of the reading below.
    for (const char* words : {"/JBIG2Globals", "segment 0 (symbol dictionary"}) {
        EXPECT_NE((*listed)[1].reason.find(words), std::string::npos) << (*listed)[1].reason;
    }
    auto with_globals = jb2host::ReadPdfImage(in, (*listed)[1].object_id, 0);
    ASSERT_FALSE(with_globals.ok());
    for (const char* words : {"page 2", "/JBIG2Globals", "segment 0 (symbol dictionary"}) {
        EXPECT_NE(with_globals.error().message.find(words), std::string::npos)
            << with_globals.error().message;
    }
    // The listing gives this image its place; its excess data are checked for when it is read,
    // below.
    EXPECT_EQ((*listed)[2].page, 3u);
    // Here the parameters alone decide: G4 data with /EncodedByteAlign are refused at listing,
    // before any reading.
    EXPECT_FALSE((*listed)[3].decodable);
    EXPECT_NE((*listed)[3].reason.find("EncodedByteAlign"), std::string::npos)
        << (*listed)[3].reason;

    auto bomb = jb2host::ReadPdfImage(in, (*listed)[2].object_id, 0);
    ASSERT_FALSE(bomb.ok());
    // The message must tell that the data exceed the image and on which page, so that a user can
    // find it in a long document.
    EXPECT_NE(bomb.error().message.find("longer than"), std::string::npos) << bomb.error().message;
    EXPECT_NE(bomb.error().message.find("page 3"), std::string::npos) << bomb.error().message;

    auto summary = jb2host::OptimizePdf(in, out);
    // Images that cannot be recoded do not fail the run: the document is written with them as they
    // were.
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_EQ(summary->images_seen, 4u);
    EXPECT_EQ(summary->recompressed, 0u);
    EXPECT_EQ(summary->kept, 4u);
    EXPECT_EQ(summary->images[0].outcome, PdfImageOutcome::kNotBilevel);
    // The two kFailed images have a supported kind of coding whose data turn out wrong; the last
    // one is kNotDecodable because its parameters are not supported.
    EXPECT_EQ(summary->images[1].outcome, PdfImageOutcome::kFailed);
    EXPECT_EQ(summary->images[2].outcome, PdfImageOutcome::kFailed);
    EXPECT_EQ(summary->images[3].outcome, PdfImageOutcome::kNotDecodable);
    // Kept images count with their old size on both sides, so with nothing recoded the totals are
    // equal.
    EXPECT_EQ(summary->image_bytes_after, summary->image_bytes_before);
    auto kept = jb2host::ListPdfImages(out);
    ASSERT_TRUE(kept.ok()) << kept.error().message;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*kept)[i].filters, (*listed)[i].filters);
        EXPECT_EQ((*kept)[i].stream_bytes, (*listed)[i].stream_bytes);
    }
}

TEST_F(PdfImagesTest, Jbig2StreamsOfOtherShapesGoToThePageDecoderOrNameTheirSegment) {
    // A bare stream: the page information segment (11 + 19 bytes), then the generic region
    // segment (11 header bytes, 17 bytes of region information, the region flags...).
    const std::string stream = BareJbig2(TextPage());
    // Offset of the region segment's header, the 11 + 19 bytes above. Its data start at 41, and
    // the edits below are counted from here.
    constexpr size_t kRegion = 30;
    // An 11-byte header for an empty segment: number 7, the type, no referred-to segments, page 1,
    // data length 0. The explicit lengths are needed because a string literal with zero bytes
    // would otherwise end at the first one.
    auto segment = [](char type) {
        return std::string("\0\0\0\x07", 4) + type + '\0' + '\x01' + std::string(4, '\0');
    };
    // Inserts the bytes before offset `at` and keeps the rest, so a segment put at kRegion sits
    // between the page information and its region.
    auto with = [&](size_t at, const std::string& bytes) {
        return stream.substr(0, at) + bytes + stream.substr(at);
    };
    // Overwrites one byte in a copy; the length and all other offsets stay.
    auto changed = [&](size_t at, char byte) {
        std::string copy = stream;
        copy[at] = byte;
        return copy;
    };
    // Region one pixel narrower than its page: outside the filter's shape, read whole.
    std::string narrow = stream;
    // The region's width is a big-endian number in the first four bytes of its data, kRegion + 11
    // to + 14, so this is its low byte: 203 (0xCB) becomes 202 (0xCA), with no borrow from the
    // byte before.
    narrow[kRegion + 14] = static_cast<char>(narrow[kRegion + 14] - 1);
    // The decodable shapes come first, and the last loop of the test relies on that. In the
    // `changed` case 0x20 sets the referred-to count to 1, so the old page byte is read as a
    // segment number and the data length starts one byte late: 512 would read as 131,072, far past
    // the end. The last case keeps 5 of the region header's 11 bytes.
    const struct {
        std::string stream;
        std::string reason;  // empty: decodes into the page's pixels
    } cases[] = {
        {stream, ""},
        {stream + stream.substr(kRegion), ""},  // the same region twice
        {narrow, ""},
        {with(kRegion, segment(0)), "segment 7 (symbol dictionary"},
        {with(kRegion, segment(6)), "segment 7 (text region"},
        {with(kRegion, segment(42)), "segment 7 (refinement region"},
        {changed(kRegion + 5, '\x20'), "data end early"},  // a referred-to segment shifts the rest
        {stream.substr(0, kRegion + 5), "inside a segment header"},
    };
    std::vector<ImageObject> objects;
    for (const auto& c : cases) {
        objects.push_back(
            {Size() + " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode",
             c.stream});
    }
    WritePdf(in, objects);
    auto listed = jb2host::ListPdfImages(in);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), std::size(cases));
    // The ordinary stream gives the reference pixels for the shapes that must decode to the same
    // page.
    auto plain = jb2host::ReadPdfImage(in, (*listed)[0].object_id, 0);
    ASSERT_TRUE(plain.ok()) << plain.error().message;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Follows from the dictionary alone, so it holds for broken streams too.
        EXPECT_TRUE((*listed)[i].bilevel);
        // A broken structure is seen when listing; a broken segment when decoding.
        std::string reason = (*listed)[i].reason;
        // Two chances to find a fault: at listing, or, if that passes, at reading. Whichever comes
        // first supplies the reason checked below.
        if ((*listed)[i].decodable) {
            auto image = jb2host::ReadPdfImage(in, (*listed)[i].object_id, 0);
            if (image.ok()) {
                // A stream that decodes must be one that was expected to.
                EXPECT_EQ(cases[i].reason, "");
                // Coded for 203 columns but read with 202, this region gives other pixels than the
                // original, so only the size of its page is checked.
                const bool narrowed = cases[i].stream == narrow;
                if (!narrowed) {
                    EXPECT_TRUE(image->SamePixels(*plain));
                }
                EXPECT_EQ(image->width(), kWidth);
                continue;
            }
            reason = image.error().message;
        }
        // Reached only when listing or reading refused the image, which must not happen to a case
        // without an expected reason.
        EXPECT_NE(cases[i].reason, "") << reason;
        EXPECT_NE(reason.find(cases[i].reason), std::string::npos) << reason;
        // The reason must speak of the document and not of a path under /proc.
        EXPECT_EQ(reason.find("/proc/"), std::string::npos) << reason;
    }
    auto summary = jb2host::OptimizePdf(in, out);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    // Index 3 is the first case with a fault. The run as a whole still succeeds, and the faulty
    // images are merely not recoded.
    for (size_t i = 3; i < std::size(cases); ++i) {
        EXPECT_NE(summary->images[i].outcome, PdfImageOutcome::kRecompressed) << i;
    }
}

// The limit is one pixel below the image's 24,360, so it shows the exact boundary. Reading answers
// with an error, optimizing with an outcome for that image.
TEST_F(PdfImagesTest, ThePixelLimitAppliesBeforeDecoding) {
    WritePdf(in, {{Size() + " /ImageMask true", Samples(TextPage())}});
    auto listed = jb2host::ListPdfImages(in);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    jb2host::PdfReadOptions options;
    options.max_pixels = uint64_t{kWidth} * kHeight - 1;
    auto image = jb2host::ReadPdfImage(in, listed->front().object_id, 0, options);
    ASSERT_FALSE(image.ok());
    // The message names the command-line option to raise, so the user knows what to change.
    EXPECT_NE(image.error().message.find("--max-pixels"), std::string::npos);
    jb2host::PdfOptimizeOptions optimize;
    optimize.max_pixels = options.max_pixels;
    auto summary = jb2host::OptimizePdf(in, out, optimize);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    // Left alone on purpose: not a failure.
    EXPECT_EQ(summary->images[0].outcome, PdfImageOutcome::kOverLimit);
}

// Twelve equal images among four jobs, so that several are in work at the same time.
TEST_F(PdfImagesTest, ManyImagesRunInParallelWithProgress) {
    std::vector<ImageObject> objects(
        12, {Size() + " /ImageMask true /Decode [1 0]", Samples(TextPage())});
    WritePdf(in, objects);
    jb2host::PdfOptimizeOptions options;
    options.jobs = 4;
    // Filled by the callback without a lock: the test counts on the progress calls not
    // overlapping, even though the images are coded in parallel.
    std::vector<uint64_t> done;
    auto summary = jb2host::OptimizePdf(in, out, options, [&](uint64_t images, uint64_t total) {
        EXPECT_EQ(total, 12u);
        done.push_back(images);
    });
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_EQ(summary->recompressed, 12u);
    // One call for each image, and the count in the last one equals the total.
    ASSERT_EQ(done.size(), 12u);
    EXPECT_EQ(done.back(), 12u);
    EXPECT_LT(summary->file_bytes_after, summary->file_bytes_before);
    // The size in the summary must be that of the file actually on disk.
    EXPECT_EQ(summary->file_bytes_after, jb2host::FileSize(out));
    auto listed = jb2host::ListPdfImages(out);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), 12u);
    for (const jb2host::PdfImageInfo& info : *listed) {
        auto image = jb2host::ReadPdfImage(out, info.object_id, info.generation);
        ASSERT_TRUE(image.ok()) << image.error().message;
        ExpectSamePixels(*image, TextPage(), "page " + std::to_string(info.page));
    }
}

// Where PDF readers may read an image's samples otherwise than qpdf does, the image is left as
// it is with the reason, and every other image of the document is still recompressed.
TEST_F(PdfImagesTest, ImagesReadersMayReadDifferentlyAreLeftAsTheyAre) {
    const Image text = TextPage();
    const std::string size = Size();
    const std::string grey = size + " /ColorSpace /DeviceGray /BitsPerComponent 1 ";
    // Kept as text because the cases place it in different spots: under /DP, beside a /Filter
    // array, inside an array of its own.
    const std::string predictor =
        "<< /Predictor 15 /Colors 1 /BitsPerComponent 1 /Columns " + std::to_string(kWidth) + " >>";
    const std::string png = PngUp(Inverted(text));
    std::string bad_checksum = Deflate(Samples(Inverted(text)));
    // The last byte of a zlib stream belongs to its Adler-32 checksum. With one bit flipped the
    // data still inflate completely and only the final check fails.
    bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
    // Intact data, used for the good neighbour image and, less their last 6 bytes, for the case
    // cut short: that loses the 4 checksum bytes and 2 of the compressed data.
    const std::string deflated = Deflate(Samples(Inverted(text)));
    std::string bad_tag = png;
    // Rounds the middle of the data down to the start of a row: 3,240 / 2 = 1,620, which is 60
    // rows of 27 bytes, so byte 1,620 is the tag of row 60. PNG defines the types 0 to 4, so 7 is
    // none of them.
    bad_tag[png.size() / 2 / (jb2host::RowBytes(kWidth) + 1) * (jb2host::RowBytes(kWidth) + 1)] = 7;
    struct Case {
        std::string name;
        ImageObject object;
        // A part of the message, looked for both in the optimizer's report and in the error of a
        // direct reading.
        std::string reason;
    };
    // The first four cases write the parameters in a form that readers may treat differently, the
    // others damage the data or the chain of filters. In the short case 3,237 bytes are left, 119
    // full rows and 24 of the last row's 27 bytes.
    const std::vector<Case> cases = {
        {"/DP for /DecodeParms",
         {grey + "/Filter /FlateDecode /DP " + predictor, Deflate(png)},
         "/DP"},
        {"one-filter array with a dictionary of parameters (Flate)",
         {grey + "/Filter [/FlateDecode] /DecodeParms " + predictor, Deflate(png)},
         "/DecodeParms is a dictionary beside a /Filter array"},
        {"one-filter array with a dictionary of parameters (CCITT)",
         {grey + "/Filter [/CCITTFaxDecode] /DecodeParms << /K -1 /Columns " +
              std::to_string(kWidth) + " >>",
          Ccitt(text, COMPRESSION_CCITTFAX4)},
         "/DecodeParms is a dictionary beside a /Filter array"},
        {"one filter name with an array of parameters",
         {grey + "/Filter /FlateDecode /DecodeParms [" + predictor + "]", Deflate(png)},
         "/DecodeParms is an array beside one /Filter name"},
        {"Flate data failing their checksum",
         {grey + "/Filter /FlateDecode", bad_checksum},
         "incorrect data check"},
        {"Flate data cut short",
         {grey + "/Filter /FlateDecode", deflated.substr(0, deflated.size() - 6)},
         "before the end of their zlib stream"},
        {"predicted rows short of the image",
         {grey + "/Filter /FlateDecode /DecodeParms " + predictor,
          Deflate(png.substr(0, png.size() - 3))},
         "less than the 120 rows"},
        // 11 x 300 x 8 bits: /Colors counts whole, as qpdf takes it, not cut to 255 (2,805).
        {"predictor rows longer than the image",
         {grey + "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 300 "
                 "/BitsPerComponent 8 /Columns 11 >>",
          Deflate(png)},
         "rows of 3300 bytes do not fit the image's 3120 bytes"},
        {"a PNG row of an unknown type",
         {grey + "/Filter /FlateDecode /DecodeParms " + predictor, Deflate(bad_tag)},
         "unknown filter type"},
        {"Flate after another filter",
         {grey + "/Filter [/ASCIIHexDecode /FlateDecode]", "00>"},
         "after another filter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sits on page 2 beside each doubtful image. It has to be recompressed, which shows that a
        // refusal concerns one image and not the run.
        const ImageObject good{grey + "/Filter /FlateDecode", deflated};
        WritePdf(in, {c.object, good});
        auto summary = jb2host::OptimizePdf(in, out);
        ASSERT_TRUE(summary.ok()) << summary.error().message;
        ASSERT_EQ(summary->images.size(), 2u);
        const jb2host::PdfImageReport& report = summary->images[0];
        // The exact outcome may differ from case to case; what is fixed is that the image was not
        // recoded and why.
        EXPECT_NE(report.outcome, PdfImageOutcome::kRecompressed);
        EXPECT_NE(report.reason.find(c.reason), std::string::npos) << report.reason;
        EXPECT_EQ(summary->images[1].outcome, PdfImageOutcome::kRecompressed);
        auto kept = jb2host::ListPdfImages(out);
        ASSERT_TRUE(kept.ok()) << kept.error().message;
        // The stream in the output is as long as the one put in, so it was not coded anew.
        EXPECT_EQ((*kept)[0].stream_bytes, c.object.data.size());
        // Decoding names the same reason rather than guessing at the samples.
        auto decoded = jb2host::ReadPdfImage(in, report.image.object_id, 0);
        ASSERT_FALSE(decoded.ok());
        EXPECT_NE(decoded.error().message.find(c.reason), std::string::npos)
            << decoded.error().message;
    }
}

// Data a byte or a row longer than the image are shown by viewers from their start: they are
// decoded so; the message of a filter jb2 does not decode names that filter.
TEST_F(PdfImagesTest, DataALittleLongerThanTheImageAreReadAndFiltersNamedRightly) {
    const Image text = TextPage();
    const std::string grey = Size() + " /ColorSpace /DeviceGray /BitsPerComponent 1 ";
    // Exactly the 3,120 bytes the image needs; the first image gets one byte more, the second a
    // whole row of 26.
    const std::string samples = Samples(Inverted(text));
    // The extra row is of 0xFF bytes, so it would show if it reached the pixels. The third image
    // has two filters, of which the first in the chain is the one jb2 cannot decode.
    WritePdf(in, {{grey, samples + std::string(1, '\0')},
                  {grey + "/Filter /FlateDecode",
                   Deflate(samples + std::string(jb2host::RowBytes(kWidth), '\xFF'))},
                  {grey + "/Filter [/DCTDecode /FlateDecode]", "x"}});
    auto listed = jb2host::ListPdfImages(in);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), 3u);
    // Only the first two images can be decoded; the third is there for its reason.
    for (size_t i = 0; i < 2; ++i) {
        auto image = jb2host::ReadPdfImage(in, (*listed)[i].object_id, 0);
        ASSERT_TRUE(image.ok()) << image.error().message;
        ExpectSamePixels(*image, text, "image " + std::to_string(i));
    }
    // The reason must name DCTDecode, although /FlateDecode stands in the same array.
    EXPECT_NE((*listed)[2].reason.find("the filter DCTDecode"), std::string::npos)
        << (*listed)[2].reason;
}

// Adds a form with one filled signature field. The signature dictionary has no signed data at all:
// its presence alone must make the optimizer treat the document as signed.
void Sign(QPDF& pdf) {
    QPDFObjectHandle field = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /FT /Sig /T (Signature1) /V << /Type /Sig /Filter /Adobe.PPKLite >> >>"));
    // The array is filled through a handle after parsing, because the parsed text cannot name the
    // object number the field was given.
    QPDFObjectHandle form = QPDFObjectHandle::parse("<< /Fields [ ] >>");
    form.getKey("/Fields").appendItem(field);
    pdf.getRoot().replaceKey("/AcroForm", form);
}

TEST_F(PdfImagesTest, RefusedDocumentsLeaveNoOutput) {
    const ImageObject mask{Size() + " /ImageMask true", Samples(TextPage())};
    // `modify` changes the document and `encrypt` the writer, and an empty function leaves that
    // part alone. `message` is the part of the error to look for.
    struct Refusal {
        std::string name;
        std::function<void(QPDF&)> modify;
        std::function<void(QPDFWriter&)> encrypt;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {"signed", Sign, {}, "digital signature"},
        {"encrypted, empty user password",
         {},
         [](QPDFWriter& writer) {
             // With an empty user password the file opens without asking for one, so the refusal
             // must come from noticing the encryption and not from a failed opening.
             writer.setR6EncryptionParameters("", "owner", true, true, true, true, true, true,
                                              qpdf_r3p_full, true);
         },
         "encrypted"},
        {"certification signature only under /Perms",
         [](QPDF& pdf) {
             // No form field here: the signature hangs on the catalog's /Perms, so a search
             // through /AcroForm alone would miss it.
             pdf.getRoot().replaceKey("/Perms",
                                      QPDFObjectHandle::parse("<< /DocMDP << /Type /Sig /Filter "
                                                              "/Adobe.PPKLite >> >>"));
         },
         {},
         "digital signature"},
        {"encrypted, with a user password",
         {},
         [](QPDFWriter& writer) {
             // With a user password the file cannot even be opened, so the message speaks of the
             // password.
             writer.setR6EncryptionParameters("user", "owner", true, true, true, true, true, true,
                                              qpdf_r3p_full, true);
         },
         "password"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        WritePdf(in, {mask}, refusal.modify, refusal.encrypt);
        auto summary = jb2host::OptimizePdf(in, out);
        ASSERT_FALSE(summary.ok());
        EXPECT_NE(summary.error().message.find(refusal.message), std::string::npos)
            << summary.error().message;
        EXPECT_NE(summary.error().message.find(in), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(out));
        // The one entry is in.pdf itself.
        EXPECT_EQ(dir.entries(), 1u);  // no temporary file left either
    }
    // --force rewrites a signed document.
    WritePdf(in, {mask}, Sign);
    jb2host::PdfOptimizeOptions force;
    // The override covers the signature: the same document that was refused in the table is now
    // written.
    force.force = true;
    auto forced = jb2host::OptimizePdf(in, out, force);
    ASSERT_TRUE(forced.ok()) << forced.error().message;
    // The image of a document with an empty user password can still be read.
    WritePdf(in, {mask}, {}, refusals[1].encrypt);
    // refusals[1], the entry with the empty user password, wrote this file, so the order of the
    // table matters here. Reading changes nothing in the document and is therefore allowed where
    // rewriting is not.
    auto listed = jb2host::ListPdfImages(in);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_TRUE(listed->front().decodable);
}

// Changes the bytes of the file at `path` in place.
void EditFile(const std::string& path, const std::function<void(std::string&)>& edit) {
    // Binary on both sides, as any translation of line ends would move the offsets a PDF depends
    // on.
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Closed before the same path is opened for writing.
    file.close();
    edit(bytes);
    // Opening empties the file, and the temporary stream is flushed and closed at the end of the
    // statement, so the next reader sees all the bytes.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A one-image PDF whose catalog lists `count` more objects, made by `make`, written into
// object streams.
void WritePdfWithObjectStreams(const std::string& path, int count,
                               const std::function<QPDFObjectHandle(int)>& make) {
    // The image is there so that the document has something to optimize; the objects under test
    // are the extra ones.
    WritePdf(
        path, {{Size() + " /ImageMask true", Samples(TextPage())}},
        [&](QPDF& pdf) {
            QPDFObjectHandle extra = QPDFObjectHandle::newArray();
            // Made indirect because only indirect objects can be stored in an object stream.
            for (int i = 0; i < count; ++i) extra.appendItem(pdf.makeIndirectObject(make(i)));
            // Ties the objects to the catalog. The writer follows references from the trailer and
            // would drop objects that nothing refers to.
            pdf.getRoot().replaceKey("/Extra", extra);
        },
        [](QPDFWriter& writer) {
            writer.setObjectStreamMode(qpdf_o_generate);
            // WritePdf has chosen to preserve stream data, which also switches compression off.
            // This callback runs later and switches it on again, so that the object streams are
            // compressed.
            writer.setCompressStreams(true);
        });
}

// A trailer naming an encryption dictionary that qpdf cannot read (so takes for none) is
// refused: viewers may still decrypt with it, and the streams would be written as plain data.
TEST_F(PdfImagesTest, ATrailerNamingEncryptIsRefusedWhateverQpdfMakesOfIt) {
    // The first entry names an object that does not exist, which PDF treats as null; the second
    // says null outright. In both the key is present while its value is nothing.
    for (const std::string entry : {"/Encrypt 99 0 R", "/Encrypt null"}) {
        SCOPED_TRACE(entry);
        WritePdf(in, {{Size() + " /ImageMask true", Samples(TextPage())}});
        EditFile(in, [&](std::string& bytes) {
            // After the cross-reference table: no offset moves.
            const size_t trailer = bytes.rfind("trailer << ");
            ASSERT_NE(trailer, std::string::npos);
            // "trailer << " is 11 characters long, so the entry goes in right after the opening
            // brackets. The startxref number stays right, as the table it points to lies before
            // the insertion.
            bytes.insert(trailer + 11, entry + " ");
        });
        auto summary = jb2host::OptimizePdf(in, out);
        ASSERT_FALSE(summary.ok());
        EXPECT_NE(summary.error().message.find("/Encrypt"), std::string::npos)
            << summary.error().message;
        EXPECT_FALSE(std::filesystem::exists(out));
        // Listing refuses the file as well, not just the rewriting.
        EXPECT_FALSE(jb2host::ListPdfImages(in).ok());
    }
}

// Objects qpdf cannot read (here: in a damaged object stream) would be written as null: the
// run fails, unless --force accepts qpdf's repairs.
TEST_F(PdfImagesTest, QpdfWarningsWhileRewritingFailTheRunUnlessRepairsAreAccepted) {
    // Many small objects, each with a text of its own, to fill object streams.
    WritePdfWithObjectStreams(in, 250, [](int i) {
        return QPDFObjectHandle::parse("<< /Note (" + std::to_string(i) + ") >>");
    });
    EditFile(in, [](std::string& bytes) {
        const size_t last_stream = bytes.rfind("/Type /ObjStm");
        ASSERT_NE(last_stream, std::string::npos);
        // The 7 skips "stream" and its newline and leads to the first compressed byte.
        const size_t data = bytes.find("stream\n", last_stream) + 7;
        // The first 4 bytes stay, among them the 2-byte zlib header, so the stream still looks
        // like Flate data and fails while it is inflated. Overwriting in place keeps the length
        // and all offsets.
        for (size_t i = data + 4; i < data + 40; ++i) bytes[i] = 'x';
    });

    auto refused = jb2host::OptimizePdf(in, out);
    ASSERT_FALSE(refused.ok());
    // The error has to point to the way out that the second half of the test then takes.
    EXPECT_NE(refused.error().message.find("--force"), std::string::npos)
        << refused.error().message;
    EXPECT_FALSE(std::filesystem::exists(out));
    // Only in.pdf is left: the failure comes while rewriting, and the partly written file must be
    // gone.
    EXPECT_EQ(dir.entries(), 1u);
    jb2host::PdfOptimizeOptions force;
    force.force = true;
    auto repaired = jb2host::OptimizePdf(in, out, force);
    ASSERT_TRUE(repaired.ok()) << repaired.error().message;
}

// One memory budget for the run: an object stream qpdf would expand past it is refused before
// it is read, an image that alone needs more is left as it is, each naming the way to raise it.
TEST_F(PdfImagesTest, TheRunsMemoryBudgetBoundsObjectStreamsAndImages) {
    // 64 strings of 32 KiB, each of one repeated letter: together 2 MiB that compress to a small
    // file, so the need for memory does not show in the file's size.
    WritePdfWithObjectStreams(in, 64, [](int i) {
        return QPDFObjectHandle::newString(std::string(32 * 1024, static_cast<char>('a' + i % 26)));
    });
    jb2host::PdfOptimizeOptions small;
    small.memory_budget = 1 << 20;  // the 64 strings expand to 2 MiB
    auto refused = jb2host::OptimizePdf(in, out, small);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("object stream"), std::string::npos)
        << refused.error().message;
    EXPECT_NE(refused.error().message.find("--memory"), std::string::npos)
        << refused.error().message;
    EXPECT_FALSE(std::filesystem::exists(out));
    // The same file under the default budget, which shows that the refusal came from the budget
    // and not from the document.
    auto fine = jb2host::OptimizePdf(in, out);
    ASSERT_TRUE(fine.ok()) << fine.error().message;
    EXPECT_EQ(fine->recompressed, 1u);

    // The image's 3,120 bytes of samples, held three times while it is coded and checked.
    WritePdf(in, {{Size() + " /ImageMask true", Samples(TextPage())}});
    jb2host::PdfOptimizeOptions tiny;
    // Three times 3,120 is 9,360 bytes, more than these 8,192, while two copies (6,240) would fit.
    // The number thus tests that all three copies are counted.
    tiny.memory_budget = 8 * 1024;
    auto kept = jb2host::OptimizePdf(in, out, tiny);
    ASSERT_TRUE(kept.ok()) << kept.error().message;
    EXPECT_EQ(kept->images[0].outcome, PdfImageOutcome::kFailed);
    // The reason gives the budget in whole MiB, so 8 KiB appears as 1 MiB. Unlike the object
    // stream above, an image over the budget fails alone and the document is still written.
    EXPECT_NE(kept->images[0].reason.find("memory budget of 1 MiB"), std::string::npos)
        << kept->images[0].reason;
}

// The check is chiefly that the calls return at all: a walk that does not remember where it has
// been would go round forever.
TEST_F(PdfImagesTest, LoopsInTheDocumentEnd) {
    // A form XObject that draws itself, and an Indexed space whose base is itself.
    WritePdf(in, {{Size() + " /ImageMask true", Samples(TextPage())}}, [](QPDF& pdf) {
        // The form's content draws /Fm0, which the steps below make a name for the form itself.
        QPDFObjectHandle form = QPDFObjectHandle::newStream(&pdf, "/Fm0 Do\n");
        form.replaceDict(QPDFObjectHandle::parse(
            "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << >> >> >>"));
        form.getDict().getKey("/Resources").getKey("/XObject").replaceKey("/Fm0", form);
        QPDFObjectHandle page = QPDFPageDocumentHelper(pdf).getAllPages().front().getObjectHandle();
        page.getKey("/Resources").getKey("/XObject").replaceKey("/Fm0", form);
        QPDFObjectHandle space =
            pdf.makeIndirectObject(QPDFObjectHandle::parse("[/Indexed /DeviceGray 1 <00FF>]"));
        // Item 1 of an Indexed space is its base, so resolving the base leads back to the same
        // array. It must be an indirect object for this, since a direct one cannot contain itself.
        space.setArrayItem(1, space);
        QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf, std::string(100, '\0'));
        image.replaceDict(QPDFObjectHandle::parse(
            "<< /Type /XObject /Subtype /Image /Width 10 /Height 10 /BitsPerComponent 1 >>"));
        image.getDict().replaceKey("/ColorSpace", space);
        // No content stream draws /Im1. It can be found only by walking the form's resources, and
        // the count of 2 below shows that it is.
        form.getDict().getKey("/Resources").getKey("/XObject").replaceKey("/Im1", image);
    });
    auto listed = jb2host::ListPdfImages(in);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_EQ(listed->size(), 2u);
    auto summary = jb2host::OptimizePdf(in, out);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
}

TEST_F(PdfImagesTest, DamagedAndSelfTargetedRunsAreRefused) {
    // It starts like a PDF but has no objects, no cross-reference table and no trailer to recover
    // anything from.
    std::ofstream(in, std::ios::binary) << "%PDF-1.4\nnot really a PDF at all\n";
    auto listed = jb2host::ListPdfImages(in);
    ASSERT_FALSE(listed.ok());
    EXPECT_NE(listed.error().message.find(in), std::string::npos);
    EXPECT_FALSE(jb2host::OptimizePdf(in, out).ok());
    EXPECT_FALSE(std::filesystem::exists(out));

    // A directory is named as one, as the other readers name it, not as a damaged PDF.
    const std::string folder = dir.file("folder.pdf");
    // The name ends in .pdf, so the kind of the entry on disk has to decide and not its extension.
    std::filesystem::create_directory(folder);
    auto listed_folder = jb2host::ListPdfImages(folder);
    ASSERT_FALSE(listed_folder.ok());
    // The whole message is compared, to keep the wording the same for listing and optimizing.
    EXPECT_EQ(listed_folder.error().message, folder + ": a directory, not a file");
    auto optimized_folder = jb2host::OptimizePdf(folder, out);
    ASSERT_FALSE(optimized_folder.ok());
    EXPECT_EQ(optimized_folder.error().message, folder + ": a directory, not a file");
    EXPECT_FALSE(std::filesystem::exists(out));

    WritePdf(in, {{Size() + " /ImageMask true", Samples(TextPage())}});
    const uint64_t size = jb2host::FileSize(in);
    // Input and output are the same path. The run must be refused with the input still as long as
    // it was.
    auto self = jb2host::OptimizePdf(in, in);
    ASSERT_FALSE(self.ok());
    EXPECT_EQ(jb2host::FileSize(in), size);
}

}  // namespace

// Damage qpdf repairs, with warnings: the document may hold less than it did, so listing,
// decoding and optimizing say it is damaged, and --force optimizes what was recovered. (A
// truncated qpdf-written file loses its trailer and is refused as unreadable.)
TEST_F(PdfImagesTest, RepairedDocumentsAreReportedDamaged) {
    struct Damage {
        std::string name;
        std::string key;  // the text whose number is replaced
        std::string number;
    };
    // The first damage sends the reader to offset 17, where no cross-reference table starts; the
    // second claims far more stream data than the file holds.
    const std::vector<Damage> damages = {
        {"startxref pointing elsewhere", "startxref\n", "17"},
        {"an image stream's /Length too long", "/Length ", "99999"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        WritePdf(in, {{Size() + " /ImageMask true", Samples(TextPage())}});
        auto bytes = jb2host::ReadWholeFile(in);
        ASSERT_TRUE(bytes.ok());
        std::string text(bytes->begin(), bytes->end());
        const size_t at = text.rfind(damage.key);
        ASSERT_NE(at, std::string::npos);
        const size_t start = at + damage.key.size();
        const size_t end = text.find_first_not_of("0123456789", start);
        // Just the digits after the key are replaced. The new number may have more or fewer of
        // them, in which case what follows also moves.
        text.replace(start, end - start, damage.number);
        std::ofstream(in, std::ios::binary | std::ios::trunc) << text;

        auto listed = jb2host::ListPdfImages(in);
        // The callback refuses to give a sink, so that if it were reached the error would read "no
        // sink". The check below expects the damage to be reported in place of that.
        auto decoded = jb2host::DecodePdfImages(in, {}, [&](const jb2host::PdfImageInfo&) {
            return jb2host::Result<std::unique_ptr<jb2host::RowSink>>(
                jb2host::MakeError("no sink"));
        });
        auto refused = jb2host::OptimizePdf(in, out);
        // A call that succeeded puts a null pointer into the list, which the assertion in the loop
        // turns into a failure.
        for (const jb2host::Error* error :
             {listed.ok() ? nullptr : &listed.error(), decoded.ok() ? nullptr : &decoded.error(),
              refused.ok() ? nullptr : &refused.error()}) {
            ASSERT_NE(error, nullptr);
            EXPECT_NE(error->message.find(in + ": damaged PDF: qpdf had to repair it"),
                      std::string::npos)
                << error->message;
        }
        // Only optimizing takes --force, so only its error is checked for the name.
        EXPECT_NE(refused.error().message.find("--force"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(out));
        jb2host::PdfOptimizeOptions force;
        force.force = true;
        auto forced = jb2host::OptimizePdf(in, out, force);
        ASSERT_TRUE(forced.ok()) << forced.error().message;
        // Even when the repair is accepted, the summary still says that the document was damaged.
        EXPECT_NE(forced->damage.find("damaged PDF"), std::string::npos);
        // The next round checks that no output exists after the refusal, so this one's must go
        // first.
        std::filesystem::remove(out);
    }
}

// The resolution of an image is that of its painting: its pixels over its painted size, through
// nested transformations and form matrices; decoded images carry it.
TEST_F(PdfImagesTest, ImagesCarryTheResolutionTheyArePaintedAt) {
    const ImageObject mask{Size() + " /ImageMask true", Samples(TextPage())};
    WritePdf(in, {mask, mask}, [](QPDF& pdf) {
        auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
        // Page 1: 300 dpi across, 150 dpi down, under an outer scale of 2 that a q ... Q undoes.
        const double w = kWidth * 72.0 / 300, h = kHeight * 72.0 / 150;
        // The image is painted 48.72 x 57.6 points large: 203 x 72 / 48.72 = 300 and 120 x 72 /
        // 57.6 = 150. If the scale of 2 outlived its Q, the results would be 150 and 75.
        pages[0].getObjectHandle().replaceKey(
            "/Contents", QPDFObjectHandle::newStream(
                             &pdf, "q 2 0 0 2 0 0 cm Q q " + std::to_string(w) + " 0 0 " +
                                       std::to_string(h) + " 0 0 cm /Im0 Do Q\n"));
        // Page 2: through a form whose /Matrix halves the size: 144 dpi both ways.
        QPDFObjectHandle image =
            pages[1].getObjectHandle().getKey("/Resources").getKey("/XObject").getKey("/Im0");
        // The form paints the image at 203 x 120 points, which alone would be 72 dpi. Its /Matrix
        // halves that to 101.5 x 60 points, and 203 x 72 / 101.5 = 144.
        QPDFObjectHandle form = QPDFObjectHandle::newStream(
            &pdf, std::to_string(kWidth) + " 0 0 " + std::to_string(kHeight) + " 0 0 cm /Im1 Do\n");
        form.replaceDict(QPDFObjectHandle::parse(
            "<< /Type /XObject /Subtype /Form /BBox [0 0 1000 1000] /Matrix [0.5 0 0 0.5 0 0] "
            "/Resources << /XObject << >> >> >>"));
        form.getDict().getKey("/Resources").getKey("/XObject").replaceKey("/Im1", image);
        QPDFObjectHandle xobjects =
            pages[1].getObjectHandle().getKey("/Resources").getKey("/XObject");
        // With /Im0 gone from the page the image can be reached only through the form, so a
        // resolution found here must have passed through the form's matrix.
        xobjects.removeKey("/Im0");
        xobjects.replaceKey("/Fm0", form);
        pages[1].getObjectHandle().replaceKey("/Contents",
                                              QPDFObjectHandle::newStream(&pdf, "/Fm0 Do\n"));
    });
    auto listed = jb2host::ListPdfImages(in);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].dpi_x, 300u);
    EXPECT_EQ((*listed)[0].dpi_y, 150u);
    EXPECT_EQ((*listed)[1].dpi_x, 144u);
    EXPECT_EQ((*listed)[1].dpi_y, 144u);
    // The resolution must also travel with the decoded image, not only with the listing.
    auto image = jb2host::ReadPdfImage(in, (*listed)[0].object_id, (*listed)[0].generation);
    ASSERT_TRUE(image.ok()) << image.error().message;
    EXPECT_EQ(image->dpi_x(), 300u);
    EXPECT_EQ(image->dpi_y(), 150u);
}

// 8-bit grey samples of only 0 and 255 become 1-bit JBIG2 under the same /Decode, and show the
// same; any other value keeps the image as it was. A stencil mask is listed after its image.
TEST_F(PdfImagesTest, BlackAndWhiteGreyImagesAndStencilMasksAreRecompressed) {
    const Image text = TextPage();
    std::string grey;
    for (uint32_t y = 0; y < kHeight; ++y) {
        // Black is 255 here, the reverse of plain DeviceGray, because this image is written with
        // /Decode [1 0], which shows 255 as black.
        for (uint32_t x = 0; x < kWidth; ++x) grey.push_back(text.pixel(x, y) ? '\xFF' : '\0');
    }
    std::string with_grey = grey;
    // One sample out of 24,360, pixel 5 of the first row, is neither 0 nor 255. That must be
    // enough to keep the whole image as it was.
    with_grey[5] = '\x80';
    const std::string eight = Size() + " /ColorSpace /DeviceGray /BitsPerComponent 8";
    WritePdf(in,
             {{eight + " /Decode [1 0] /Filter /FlateDecode", Deflate(grey)},
              {eight + " /Filter /FlateDecode", Deflate(with_grey)},
              {Size() + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
               Deflate(std::string(size_t{kWidth} * kHeight * 3, '\x40'))}},
             [&](QPDF& pdf) {
                 // The RGB image on page 3 takes the mask. It is not bi-level itself, so the test
                 // shows that its mask is recoded all the same.
                 QPDFObjectHandle rgb = QPDFPageDocumentHelper(pdf)
                                            .getAllPages()[2]
                                            .getObjectHandle()
                                            .getKey("/Resources")
                                            .getKey("/XObject")
                                            .getKey("/Im0");
                 QPDFObjectHandle mask = QPDFObjectHandle::newStream(&pdf, Samples(text));
                 mask.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Image " +
                                                          Size() + " /ImageMask true >>"));
                 rgb.getDict().replaceKey("/Mask", mask);
             });
    auto listed = jb2host::ListPdfImages(in);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    // Three page images and the mask. The mask follows its image, which makes it the last entry,
    // with the page number of that image.
    ASSERT_EQ(listed->size(), 4u);
    EXPECT_TRUE((*listed)[3].image_mask);
    EXPECT_EQ((*listed)[3].page, 3u);
    auto summary = jb2host::OptimizePdf(in, out);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_EQ(summary->images[0].outcome, PdfImageOutcome::kRecompressed);
    EXPECT_EQ(summary->images[1].outcome, PdfImageOutcome::kNotBilevel);
    EXPECT_EQ(summary->images[2].outcome, PdfImageOutcome::kNotBilevel);
    EXPECT_EQ(summary->images[3].outcome, PdfImageOutcome::kRecompressed);
    auto after = jb2host::ListPdfImages(out);
    ASSERT_TRUE(after.ok()) << after.error().message;
    // The depth must be lowered along with the data: JBIG2Decode gives 1-bit samples, which a
    // reader told to expect 8 bits would misread.
    EXPECT_EQ((*after)[0].bits_per_component, 1);
    EXPECT_TRUE((*after)[0].IsJbig2());
    EXPECT_EQ((*after)[1].bits_per_component, 8);
    // /Decode [1 0] kept: sample 1 (was 255) shows black, as the black pixels did.
    auto shown = jb2host::ReadPdfImage(out, (*after)[0].object_id, (*after)[0].generation);
    ASSERT_TRUE(shown.ok()) << shown.error().message;
    ExpectSamePixels(*shown, text, "8-bit grey, recompressed");
    QPDF written;
    written.processFile(out.c_str());
    // The appearance alone would not tell whether /Decode was kept or removed and the pixels
    // inverted to match, so the entry itself is checked in the file.
    QPDFObjectHandle decode =
        written.getObjectByID((*after)[0].object_id, 0).getDict().getKey("/Decode");
    ASSERT_TRUE(decode.isArray());
    EXPECT_EQ(decode.unparse(), "[ 1 0 ]");
}

namespace {

// With symbols the images share one dictionary: a single /JBIG2Globals stream that every
// recoded image names (an image painted on two pages coded once), each image decoding as
// before, the document smaller than with a dictionary for each image and than without symbols.
TEST_F(PdfImagesTest, SymbolCodedImagesShareOneDictionary) {
    // Four seeds give four different pages of the same 24 glyphs, which is what makes one
    // dictionary for all of them pay.
    std::vector<Image> pages;
    for (uint32_t seed = 1; seed <= 4; ++seed) pages.push_back(GlyphPage(seed));
    const std::string size = "/Width 640 /Height 480";
    const std::string grey = size + " /ColorSpace /DeviceGray /BitsPerComponent 1";
    // Each shows its page black on white: the pixels coded are the page's black ones.
    const std::vector<ImageObject> objects = {
        {grey, Samples(Inverted(pages[0]))},
        {grey + " /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 640 >>",
         Ccitt(pages[1], COMPRESSION_CCITTFAX4)},
        {size + " /ImageMask true /Filter /FlateDecode", Deflate(Samples(Inverted(pages[2])))},
        {grey + " /Filter /JBIG2Decode", BareJbig2(pages[3])},
        {grey, "unused: page 5 shows the image of page 1"},
    };
    // Page 5 now refers to the image object of page 1. Its own placeholder stream is no longer
    // referenced and is not written, so the file has five pages and four images.
    WritePdf(in, objects, [](QPDF& pdf) {
        auto all = QPDFPageDocumentHelper(pdf).getAllPages();
        QPDFObjectHandle first = all[0].getObjectHandle().getKey("/Resources").getKey("/XObject");
        all[4]
            .getObjectHandle()
            .getKey("/Resources")
            .getKey("/XObject")
            .replaceKey("/Im0", first.getKey("/Im0"));
    });
    jb2host::PdfOptimizeOptions options;
    options.jobs = 3;
    // The baseline without symbols, from the same input with the same options, and written to
    // another file so that `out` is free for the run under test.
    auto plain = jb2host::OptimizePdf(in, dir.file("plain.pdf"), options);
    ASSERT_TRUE(plain.ok()) << plain.error().message;
    options.encode.symbols = true;
    auto summary = jb2host::OptimizePdf(in, out, options);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    // Four and not five: an image is handled once, however many pages show it.
    ASSERT_EQ(summary->images.size(), 4u);
    EXPECT_EQ(summary->recompressed, 4u);
    // rfind with position 0 tests for the start of the string without searching further.
    EXPECT_EQ(summary->shared_symbols.rfind("one dictionary of ", 0), 0u)
        << summary->shared_symbols;
    EXPECT_GT(summary->shared_symbol_bytes, 0u);
    // The summary line's byte counts are grouped by thousands, this one too.
    EXPECT_NE(summary->shared_symbols.find("(" + jb2host::Grouped(summary->shared_symbol_bytes) +
                                           " bytes)"),
              std::string::npos)
        << summary->shared_symbols;
    EXPECT_LT(summary->file_bytes_after, plain->file_bytes_after);

    // Each image coded alone with symbols, a dictionary of its own.
    jb2host::EncodeOptions alone;
    alone.symbols = true;
    alone.optimize = jb2host::Optimize::kFast;
    // The same bare form a PDF image holds, so the sizes compared below contain no file header or
    // end segments on one side only.
    alone.no_file_header = alone.no_end_of_page = alone.no_end_of_file = true;
    uint64_t alone_bytes = 0;
    for (const Image& page : pages) {
        auto bytes = jb2host::EncodeJbig2(page, alone);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message;
        alone_bytes += bytes->size();
    }
    EXPECT_LT(summary->image_bytes_after, alone_bytes);

    QPDF written;
    written.processFile(out.c_str());
    // Sets of object numbers count distinct objects. The five pages insert five images, of which
    // two are the same object, and five globals, which must all be one.
    std::set<QPDFObjGen> images, globals;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(written).getAllPages()) {
        QPDFObjectHandle image =
            page.getObjectHandle().getKey("/Resources").getKey("/XObject").getKey("/Im0");
        images.insert(image.getObjGen());
        QPDFObjectHandle dict = image.getDict();
        EXPECT_EQ(dict.getKey("/Filter").getName(), "/JBIG2Decode");
        QPDFObjectHandle global = dict.getKey("/DecodeParms").getKey("/JBIG2Globals");
        ASSERT_TRUE(global.isStream());
        globals.insert(global.getObjGen());
    }
    EXPECT_EQ(images.size(), 4u);
    EXPECT_EQ(globals.size(), 1u);
    auto listed = jb2host::ListPdfImages(out);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), 4u);
    for (const jb2host::PdfImageInfo& info : *listed) {
        EXPECT_TRUE(info.decodable) << info.reason;  // the shared globals decode
        auto image = jb2host::ReadPdfImage(out, info.object_id, info.generation);
        ASSERT_TRUE(image.ok()) << image.error().message;
        // The page number selects the expected image. The image shared by pages 1 and 5 has to be
        // listed under page 1, as `pages` has no fifth entry.
        ExpectSamePixels(*image, pages[info.page - 1], "page " + std::to_string(info.page));
    }
}

// One image is coded with a dictionary of its own and no /JBIG2Globals; images that symbols do
// not make smaller (a grid, one mark too large for a symbol) share nothing either. Neither is
// larger than without symbols.
TEST_F(PdfImagesTest, SymbolsWithOneImageOrNothingToShare) {
    const Image text = GlyphPage(9);
    Image grid = Image::Create(kWidth, kHeight).value();
    for (uint32_t y = 0; y < kHeight; ++y) {
        // Lines on every sixth column and row cross one another, so the black pixels form a single
        // connected mark of 203 x 120 and offer no repeated shapes to a dictionary.
        for (uint32_t x = 0; x < kWidth; ++x) grid.set_pixel(x, y, x % 6 == 0 || y % 6 == 0);
    }
    const std::string grey = " /ColorSpace /DeviceGray /BitsPerComponent 1";
    struct Case {
        const char* name;
        std::vector<ImageObject> objects;
        // Chooses the expected note, how strict the size check is, and which page the decoded
        // images are compared with.
        bool nothing_to_share;
    };
    const Case cases[] = {
        {"one text image", {{"/Width 640 /Height 480" + grey, Samples(Inverted(text))}}, false},
        {"two grids",
         {{Size() + grey, Samples(Inverted(grid))}, {Size() + grey, Samples(Inverted(grid))}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WritePdf(in, c.objects);
        jb2host::PdfOptimizeOptions options;
        auto plain = jb2host::OptimizePdf(in, dir.file("plain.pdf"), options);
        ASSERT_TRUE(plain.ok()) << plain.error().message;
        options.encode.symbols = true;
        auto summary = jb2host::OptimizePdf(in, out, options);
        ASSERT_TRUE(summary.ok()) << summary.error().message;
        // Both kinds are still recoded as JBIG2; what they do without is the shared dictionary.
        EXPECT_EQ(summary->recompressed, c.objects.size());
        EXPECT_EQ(summary->shared_symbol_bytes, 0u);
        EXPECT_LE(summary->file_bytes_after, plain->file_bytes_after);
        if (c.nothing_to_share) {
            // With several images the summary tells that sharing was considered and dropped. With
            // a single one, below, there is nothing to say and the text is empty.
            EXPECT_EQ(summary->shared_symbols.rfind("not shared", 0), 0u)
                << summary->shared_symbols;
        } else {
            EXPECT_EQ(summary->shared_symbols, "");
            // The text page repeats its glyphs, so symbols must gain something even for one image,
            // while for the grids being no larger is enough.
            EXPECT_LT(summary->file_bytes_after, plain->file_bytes_after);
        }
        QPDF written;
        written.processFile(out.c_str());
        for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(written).getAllPages()) {
            // Each stream must be complete in itself: a symbol dictionary, if used, lies inside
            // the image's own data, and no /DecodeParms is left to name globals.
            EXPECT_FALSE(page.getObjectHandle()
                             .getKey("/Resources")
                             .getKey("/XObject")
                             .getKey("/Im0")
                             .getDict()
                             .hasKey("/DecodeParms"));
        }
        auto listed = jb2host::ListPdfImages(out);
        ASSERT_TRUE(listed.ok()) << listed.error().message;
        for (const jb2host::PdfImageInfo& info : *listed) {
            auto image = jb2host::ReadPdfImage(out, info.object_id, info.generation);
            ASSERT_TRUE(image.ok()) << image.error().message;
            ExpectSamePixels(*image, c.nothing_to_share ? grid : text,
                             "page " + std::to_string(info.page));
        }
    }
}

}  // namespace
