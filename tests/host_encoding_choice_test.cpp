// The encoding search: an optimized encoding is never larger than the default one and decodes
// to the same pixels, at both levels and through every encode path; the wide search is never
// larger than the quick one; halftones get the AT pixels of their screen; the estimate follows
// the filter's real coded sizes (which checks the search's contexts against the filter's); a
// row source read once top to bottom gives the same choice as the image in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jb2host/images/image_files.h"
#include "jb2host/jbig2/jbig2.h"
#include "jb2host/search/encoding_choice.h"
#include "support/temp_dir.h"
#include "support/template_pixels.h"

namespace {

using jb2host::EncodeOptions;
using jb2host::Image;
using jb2host::Optimize;

const jb2host::FilterLibrary& Filter() {
    static auto library = jb2host::FilterLibrary::Shared();
    EXPECT_TRUE(library.ok()) << library.error().message;
    return **library;
}

Image Make(uint32_t width, uint32_t height, const std::function<bool(uint32_t, uint32_t)>& black) {
    Image image = std::move(Image::Create(width, height, 300, 300).value());
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) image.set_pixel(x, y, black(x, y));
    }
    return image;
}

// A clustered-dot screen of period 8 over a diagonal grey ramp: dots grow from the cell's
// centre as the grey darkens.
Image ClusteredHalftone(uint32_t width, uint32_t height) {
    return Make(width, height, [=](uint32_t x, uint32_t y) {
        const double cx = double(x % 8) - 3.5, cy = double(y % 8) - 3.5;
        const double grey = double(x + y) / double(width + height);
        return std::sqrt(cx * cx + cy * cy) < 5.0 * grey;
    });
}

// An 8 x 8 ordered dither of a picture of soft rings.
Image OrderedDither(uint32_t width, uint32_t height) {
    static const int kBayer[8][8] = {
        {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
        {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
        {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
        {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
    return Make(width, height, [](uint32_t x, uint32_t y) {
        const double r = std::hypot(double(x) - 150, double(y) - 90);
        const double grey = 0.5 + 0.45 * std::sin(r / 17.0);
        return kBayer[y % 8][x % 8] < grey * 64;
    });
}

// Floyd-Steinberg error diffusion of a horizontal grey ramp, as a monochrome conversion of a
// gradient makes it.
Image DiffusedRamp(uint32_t width, uint32_t height) {
    std::vector<double> error(size_t{width} * height, 0.0);
    Image image = std::move(Image::Create(width, height, 300, 300).value());
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const size_t at = size_t{y} * width + x;
            const double value = double(x) / double(width - 1) + error[at];
            const bool black = value < 0.5;
            image.set_pixel(x, y, black);
            const double left = value - (black ? 0.0 : 1.0);
            if (x + 1 < width) error[at + 1] += left * 7 / 16;
            if (y + 1 < height) {
                if (x > 0) error[at + width - 1] += left * 3 / 16;
                error[at + width] += left * 5 / 16;
                if (x + 1 < width) error[at + width + 1] += left / 16;
            }
        }
    }
    return image;
}

// A crop of the conformance page: text.
Image TextCrop() {
    auto page = jb2host::ReadPbm(std::string(JB2_TEST_DATA_DIR) + "/conformance/page-042.pbm");
    EXPECT_TRUE(page.ok());
    return Make(700, 500, [&](uint32_t x, uint32_t y) { return page->pixel(x + 300, y + 700); });
}

struct Case {
    const char* name;
    Image image;
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    cases.push_back({"text", TextCrop()});
    cases.push_back({"clustered halftone", ClusteredHalftone(400, 300)});
    cases.push_back({"ordered dither", OrderedDither(333, 211)});
    cases.push_back({"error-diffused ramp", DiffusedRamp(512, 256)});
    cases.push_back({"3 x 2", Make(3, 2, [](uint32_t x, uint32_t y) { return x == y; })});
    cases.push_back({"width 1", Make(1, 90, [](uint32_t, uint32_t y) { return y % 3 == 0; })});
    cases.push_back({"height 1", Make(130, 1, [](uint32_t x, uint32_t) { return x % 5 < 2; })});
    cases.push_back({"all white", Make(200, 100, [](uint32_t, uint32_t) { return false; })});
    cases.push_back({"all black", Make(70, 65, [](uint32_t, uint32_t) { return true; })});
    return cases;
}

uint64_t DefaultSize(const Image& image) {
    auto bytes = jb2host::EncodeJbig2(image);
    EXPECT_TRUE(bytes.ok());
    return bytes->size();
}

TEST(EncodingChoice, NeverLargerThanTheDefaultAndRoundTripsExactly) {
    test_support::TempDir dir;
    std::vector<Case> cases = Cases();
    // A dither on which the search's own candidates all came out larger than a template's
    // default AT pixels.
    auto ramp = jb2host::ReadPbm(std::string(JB2_TEST_DATA_DIR) + "/search/ramp-monochrome.pbm");
    ASSERT_TRUE(ramp.ok()) << ramp.error().message;
    cases.push_back({"ImageMagick's monochrome ramp", std::move(*ramp)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t default_size = DefaultSize(c.image);
        EncodeOptions automatic;
        automatic.gb_template = jb2host::kAutoTemplate;
        auto automatic_bytes = jb2host::EncodeJbig2(c.image, automatic);
        ASSERT_TRUE(automatic_bytes.ok());
        uint64_t fast_size = 0;
        for (Optimize level : {Optimize::kFast, Optimize::kMax}) {
            EncodeOptions options;
            options.optimize = level;
            const std::string path = dir.file("x.jb2");
            auto stats = jb2host::WriteJbig2(path, c.image, options);
            ASSERT_TRUE(stats.ok()) << stats.error().message;
            EXPECT_LE(stats->bytes_out, default_size);
            // The four templates' own AT pixels are candidates: never larger than auto.
            EXPECT_LE(stats->bytes_out, automatic_bytes->size());
            ASSERT_TRUE(stats->default_bytes.has_value());
            EXPECT_EQ(*stats->default_bytes, default_size);
            EXPECT_EQ(stats->coded_bytes, stats->bytes_out);
            if (level == Optimize::kFast) fast_size = stats->bytes_out;
            if (level == Optimize::kMax) {
                EXPECT_LE(stats->bytes_out, fast_size);
            }

            // The stats name a valid encoding, and the file holds it.
            EncodeOptions chosen;
            chosen.gb_template = stats->gb_template;
            chosen.at = stats->at;
            EXPECT_TRUE(jb2host::CheckEncodeOptions(chosen).ok());
            auto info = jb2host::InspectJbig2(path, Filter());
            ASSERT_TRUE(info.ok() && info->region.has_value());
            EXPECT_EQ(info->region->gb_template, stats->gb_template);
            EXPECT_FALSE(info->region->tpgdon);
            for (size_t i = 0; i < info->region->at.size(); ++i) {
                EXPECT_EQ(info->region->at[i], stats->at[i]);
            }
            auto decoded = jb2host::ReadJbig2(path);
            ASSERT_TRUE(decoded.ok()) << decoded.error().message;
            EXPECT_TRUE(decoded->SamePixels(c.image));
        }
    }
}

TEST(EncodingChoice, HalftonesGetTheirScreensAtPixels) {
    const Image halftone = ClusteredHalftone(600, 400);
    EncodeOptions options;
    options.optimize = Optimize::kFast;
    auto chosen = jb2host::ChooseEncoding(halftone, options);
    ASSERT_TRUE(chosen.ok()) << chosen.error().message;
    EXPECT_EQ(chosen->optimize, Optimize::kOff);
    ASSERT_TRUE(chosen->at.has_value());
    // Some AT pixel lies a screen period (8) away, across or down.
    bool on_period = false;
    for (int i = 0; i < jb2host::AtPixelCount(chosen->gb_template); ++i) {
        const jb2host::AtPixel at = (*chosen->at)[i];
        on_period |= (at.x % 8 == 0 && at.y % 8 == 0);
    }
    EXPECT_TRUE(on_period) << jb2host::AtPixelsText(*chosen->at, chosen->gb_template);
    // Encoding with the chosen options gives what the search measured, far below the default.
    auto bytes = jb2host::EncodeJbig2(halftone, *chosen);
    ASSERT_TRUE(bytes.ok());
    EXPECT_LT(bytes->size() * 3, DefaultSize(halftone));
    options.optimize = Optimize::kOff;
    auto unchanged = jb2host::ChooseEncoding(halftone, options);
    ASSERT_TRUE(unchanged.ok());
    EXPECT_FALSE(unchanged->at.has_value());
}

// A grid of a 100-pixel period (as netpbm's pbmpage 1 draws): the quick search reaches that
// far down and across too, where only the wide one used to.
TEST(EncodingChoice, TheQuickSearchFindsLongPeriods) {
    const Image grid = Make(1000, 1200, [](uint32_t x, uint32_t y) {
        const bool lines = x % 100 < 2 || y % 100 < 2;
        const bool marks = (x % 100 == 50 && y % 100 > 40 && y % 100 < 60) ||
                           (y % 100 == 50 && x % 100 > 40 && x % 100 < 60);
        return lines || marks;
    });
    EncodeOptions options;
    options.optimize = Optimize::kFast;
    auto chosen = jb2host::ChooseEncoding(grid, options);
    ASSERT_TRUE(chosen.ok()) << chosen.error().message;
    ASSERT_TRUE(chosen->at.has_value());
    bool on_period = false;
    for (int i = 0; i < jb2host::AtPixelCount(chosen->gb_template); ++i) {
        const jb2host::AtPixel at = (*chosen->at)[i];
        on_period |= (at.x % 100 == 0 && at.y % 100 == 0 && (at.x != 0 || at.y != 0));
    }
    EXPECT_TRUE(on_period) << jb2host::AtPixelsText(*chosen->at, chosen->gb_template);
}

TEST(EncodingChoice, EstimateFollowsTheFiltersCodedSize) {
    struct Setting {
        int gb_template;
        std::array<jb2host::AtPixel, 4> at;
    };
    const Setting settings[] = {
        {0, jb2host::DefaultAtPixels(0)},
        {0, {{{-8, 0}, {0, -8}, {-8, -8}, {8, -8}}}},
        {0, {{{-1, -3}, {-6, 0}, {5, -1}, {-2, -4}}}},
        {1, jb2host::DefaultAtPixels(1)},
        {1, {{{-8, 0}, {0, 0}, {0, 0}, {0, 0}}}},
        {2, {{{0, -8}, {0, 0}, {0, 0}, {0, 0}}}},
        {3, jb2host::DefaultAtPixels(3)},
        {3, {{{-5, -2}, {0, 0}, {0, 0}, {0, 0}}}},
    };
    for (const Case& c : Cases()) {
        if (c.image.width() * c.image.height() < 50000) continue;
        std::vector<std::pair<double, double>> measured;  // estimate, real coded bytes
        for (const Setting& s : settings) {
            SCOPED_TRACE(std::string(c.name) + ", GBTEMPLATE " + std::to_string(s.gb_template) +
                         ", AT " + jb2host::AtPixelsText(s.at, s.gb_template));
            EncodeOptions options;
            options.gb_template = s.gb_template;
            options.at = s.at;
            options.no_file_header = true;
            options.no_end_of_page = true;
            options.no_end_of_file = true;
            auto bytes = jb2host::EncodeJbig2(c.image, options);
            ASSERT_TRUE(bytes.ok());
            jb2host::ImageSource source(c.image);
            auto estimate = jb2host::EstimateCodedBytes(source, s.gb_template, s.at);
            ASSERT_TRUE(estimate.ok());
            // The segments' headers are some 60 bytes; a context pixel left out or misplaced
            // moves the estimate by far more than this.
            const double coded = double(bytes->size()) - 60;
            EXPECT_NEAR(*estimate, coded, 0.15 * coded + 40);
            measured.push_back({*estimate, coded});
        }
        // Settings whose real sizes differ by a third are ranked alike by the estimate.
        for (const auto& [estimate_a, coded_a] : measured) {
            for (const auto& [estimate_b, coded_b] : measured) {
                if (coded_a * 1.33 < coded_b) {
                    EXPECT_LT(estimate_a, estimate_b) << c.name;
                }
            }
        }
    }
}

// For each pixel of each template (T.88 Figures 3 to 6, AT pixels at their nominal places):
// an image whose every pixel copies that neighbour, bar a little noise, codes small only
// when the context holds that neighbour, for the filter and for the search's estimate alike.
TEST(EncodingChoice, ContextPixelsAreTheFilters) {
    for (int gb_template = 0; gb_template < 4; ++gb_template) {
        std::vector<test_support::TemplateOffset> pixels =
            test_support::FixedTemplatePixels(gb_template);
        const auto nominal = jb2host::DefaultAtPixels(gb_template);
        for (int i = 0; i < jb2host::AtPixelCount(gb_template); ++i) {
            pixels.push_back({nominal[i].x, nominal[i].y});
        }
        for (const test_support::TemplateOffset& p : pixels) {
            SCOPED_TRACE("GBTEMPLATE " + std::to_string(gb_template) + ", pixel (" +
                         std::to_string(p.dx) + "," + std::to_string(p.dy) + ")");
            const uint32_t width = 256, height = 160;
            Image image = std::move(Image::Create(width, height).value());
            std::mt19937 random(7);
            for (uint32_t y = 0; y < height; ++y) {
                for (uint32_t x = 0; x < width; ++x) {
                    const int64_t sx = int64_t{x} + p.dx, sy = int64_t{y} + p.dy;
                    const bool inside = sx >= 0 && sx < int64_t{width} && sy >= 0;
                    const bool copied = inside && image.pixel(uint32_t(sx), uint32_t(sy));
                    image.set_pixel(x, y,
                                    inside ? copied != (random() % 64 == 0) : random() % 2 == 0);
                }
            }
            EncodeOptions options;
            options.gb_template = gb_template;
            options.no_file_header = options.no_end_of_page = options.no_end_of_file = true;
            auto bytes = jb2host::EncodeJbig2(image, options);
            ASSERT_TRUE(bytes.ok());
            jb2host::ImageSource source(image);
            auto estimate = jb2host::EstimateCodedBytes(source, gb_template,
                                                        jb2host::DefaultAtPixels(gb_template));
            ASSERT_TRUE(estimate.ok());
            const double coded = double(bytes->size()) - 60;
            EXPECT_LT(coded, width * height / 8 / 2);  // the filter's context holds it
            EXPECT_NEAR(*estimate, coded, 0.15 * coded + 40);
        }
    }
}

// Serves rows only top to bottom, each row at most once per pass, as a pipe would.
class StreamingSource final : public jb2host::RowSource {
  public:
    explicit StreamingSource(const Image& image) : image_(image) {}
    jb2host::ImageShape shape() const override { return inner_.shape(); }
    jb2host::Status ReadRow(uint32_t y, std::span<uint8_t> out) override {
        if (last_ && y < *last_) ++backward_;
        last_ = y;
        return inner_.ReadRow(y, out);
    }
    std::string name() const override { return "stream"; }
    int backward() const { return backward_; }

  private:
    const Image& image_;
    jb2host::ImageSource inner_{image_};
    std::optional<uint32_t> last_;
    int backward_ = 0;
};

TEST(EncodingChoice, StreamingSourceGivesTheSameChoice) {
    // Tall enough that the quick search samples bands of rows.
    const Image image = OrderedDither(500, 4000);
    for (Optimize level : {Optimize::kFast, Optimize::kMax}) {
        jb2host::ImageSource memory(image);
        StreamingSource stream(image);
        auto from_memory = jb2host::ProposeEncodings(memory, level);
        auto from_stream = jb2host::ProposeEncodings(stream, level);
        ASSERT_TRUE(from_memory.ok() && from_stream.ok());
        ASSERT_FALSE(from_memory->empty());
        // One pass top to bottom (the wide search makes a second after the quick one's).
        EXPECT_LE(stream.backward(), level == Optimize::kFast ? 0 : 1);
        EXPECT_EQ(*from_memory, *from_stream);
        for (size_t i = 0; i < from_memory->size(); ++i) {
            EXPECT_EQ((*from_memory)[i].estimated_bytes, (*from_stream)[i].estimated_bytes);
        }
    }
}

class FailingSource final : public jb2host::RowSource {
  public:
    explicit FailingSource(const Image& image) : inner_(image) {}
    jb2host::ImageShape shape() const override { return inner_.shape(); }
    jb2host::Status ReadRow(uint32_t y, std::span<uint8_t> out) override {
        if (y == 57) return jb2host::MakeError("scan.pbm: row 57 cannot be read");
        return inner_.ReadRow(y, out);
    }
    std::string name() const override { return "scan.pbm"; }

  private:
    jb2host::ImageSource inner_;
};

TEST(EncodingChoice, EveryEncodePathHonoursTheLevelAndReportsFailingRows) {
    test_support::TempDir dir;
    const Image halftone = ClusteredHalftone(300, 200);
    EncodeOptions options;
    options.optimize = Optimize::kFast;
    jb2host::ImageSource source(halftone);
    auto pdf = jb2host::EncodeJbig2Pdf(source, dir.file("x.pdf"), options, Filter());
    ASSERT_TRUE(pdf.ok()) << pdf.error().message;
    auto plain_pdf = jb2host::EncodeJbig2Pdf(source, dir.file("y.pdf"), {}, Filter());
    ASSERT_TRUE(plain_pdf.ok());
    // The coded stream is less than half the default one; the PDF around it is the same size.
    EXPECT_LT(pdf->coded_bytes * 2, plain_pdf->coded_bytes);
    EXPECT_LT(pdf->bytes_out, plain_pdf->bytes_out);
    EXPECT_LT(pdf->coded_bytes, pdf->bytes_out);
    EXPECT_EQ(pdf->default_bytes, plain_pdf->coded_bytes);
    // The stats name the encoding kept: coding with them gives the same bytes.
    jb2host::EncodeStats stats;
    auto bytes = jb2host::EncodeJbig2Bytes(source, options, Filter(), &stats);
    ASSERT_TRUE(bytes.ok());
    EncodeOptions chosen;
    chosen.gb_template = stats.gb_template;
    chosen.at = stats.at;
    EXPECT_EQ(*jb2host::EncodeJbig2(halftone, chosen), *bytes);

    // --template auto keeps its meaning: never larger than the best of the four templates.
    EncodeOptions automatic_options;
    automatic_options.gb_template = jb2host::kAutoTemplate;
    auto automatic = jb2host::EncodeJbig2(halftone, automatic_options);
    options.gb_template = jb2host::kAutoTemplate;
    auto both = jb2host::EncodeJbig2(halftone, options);
    ASSERT_TRUE(automatic.ok() && both.ok());
    EXPECT_LE(both->size(), automatic->size());

    FailingSource failing(halftone);
    for (Optimize level : {Optimize::kFast, Optimize::kMax}) {
        options.optimize = level;
        auto failed = jb2host::EncodeJbig2File(failing, dir.file("z.jb2"), options, Filter());
        ASSERT_FALSE(failed.ok());
        EXPECT_NE(failed.error().message.find("row 57"), std::string::npos);
    }
    EXPECT_EQ(dir.names().size(), 2u);  // the two PDFs; nothing left of the failed encodes
}

}  // namespace
