// The host library's JBIG2 side: the filter loader, round trips through the C++ API, the
// region description, refusals with the filter's status, the pixel limit, failing rows and
// sinks, no partial output, and concurrent calls through one loaded filter.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jb2host/jbig2/jbig2.h"
#include "jb2host/system/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using jb2host::EncodeOptions;
using jb2host::Image;
using jb2host::Result;

using test_support::TempDir;

Image PatternImage(uint32_t width, uint32_t height, uint32_t seed) {
    Image image = std::move(Image::Create(width, height, 200, 200).value());
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y) {
        const bool repeat = y > 0 && random() % 4 == 0;  // rows for typical prediction
        for (uint32_t x = 0; x < width; ++x) {
            image.set_pixel(x, y, repeat ? image.pixel(x, y - 1) : random() % 5 == 0);
        }
    }
    return image;
}

const jb2host::FilterLibrary& Filter() {
    static auto library = jb2host::FilterLibrary::Shared();
    EXPECT_TRUE(library.ok()) << library.error().message;
    return **library;
}

// Sets an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HostLoader, FindsTheFilterAndReportsWhatIsMissing) {
    {
        ScopedEnv env("JB2_FILTER", fs::path(JB2_FILTER_PATH).parent_path().string());
        Result<jb2host::FilterLibrary> library = jb2host::FilterLibrary::Load();
        ASSERT_TRUE(library.ok()) << library.error().message;
        EXPECT_NE(library->info(), nullptr);
        EXPECT_NE(library->get_dimension(), nullptr);
    }
    {
        // When JB2_FILTER is set, nothing else is tried.
        ScopedEnv env("JB2_FILTER", "/nonexistent/libjb2filter.so");
        Result<jb2host::FilterLibrary> library = jb2host::FilterLibrary::Load();
        ASSERT_FALSE(library.ok());
        EXPECT_NE(library.error().message.find("/nonexistent/libjb2filter.so"), std::string::npos);
        EXPECT_NE(library.error().message.find("JB2_FILTER is set to"), std::string::npos);
    }
    // A shared library that is not the filter.
    Result<jb2host::FilterLibrary> kernel = jb2host::FilterLibrary::LoadFrom(JB2_KERNEL_PATH);
    ASSERT_FALSE(kernel.ok());
    EXPECT_NE(kernel.error().message.find("lacks the entry point fltInfo"), std::string::npos);
    Result<jb2host::FilterLibrary> text = jb2host::FilterLibrary::LoadFrom(
        std::string(JB2_TEST_DATA_DIR) + "/conformance/page-042.pbm");
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.error().message.find("cannot load the JBIG2 filter"), std::string::npos);
}

TEST(HostJbig2, RoundTripsThroughTheApi) {
    TempDir dir;
    struct Case {
        uint32_t width, height;
        int gb_template;
        bool tpgdon;
        uint32_t save_flags_extra;  // 0, or no marker
    };
    const Case cases[] = {
        {1, 1, 0, false, 0},    {7, 3, 1, false, 0},   {9, 17, 2, true, 0},  {33, 40, 3, true, 0},
        {1728, 12, 0, true, 0}, {100, 0, 0, false, 0}, {31, 9, 0, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " template " +
                     std::to_string(c.gb_template));
        const Image image = PatternImage(c.width, c.height, c.width + c.height);
        EncodeOptions options;
        options.gb_template = c.gb_template;
        options.tpgdon = c.tpgdon;
        options.no_marker = c.save_flags_extra != 0;
        Result<jb2host::EncodeStats> stats = jb2host::WriteJbig2(dir.file("a.jb2"), image, options);
        ASSERT_TRUE(stats.ok()) << stats.error().message;
        EXPECT_EQ(stats->bytes_out, jb2host::FileSize(dir.file("a.jb2")));
        Result<Image> back = jb2host::ReadJbig2(dir.file("a.jb2"));
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_TRUE(back->SamePixels(image));
        EXPECT_EQ(back->dpi_x(), 200u);

        Result<std::vector<uint8_t>> bytes = jb2host::EncodeJbig2(image, options);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message;
        Result<std::vector<uint8_t>> file = jb2host::ReadWholeFile(dir.file("a.jb2"));
        EXPECT_EQ(*bytes, *file);
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.jb2"});
}

TEST(HostJbig2, InspectReadsTheRegionHeader) {
    TempDir dir;
    const Image image = PatternImage(50, 20, 3);
    struct Case {
        int gb_template;
        bool tpgdon;
        std::vector<jb2host::AtPixel> at;
    };
    const Case cases[] = {
        {0, false, {{3, -1}, {-3, -1}, {2, -2}, {-2, -2}}},
        {2, true, {{2, -1}}},
        {3, false, {{-1, 0}}},
    };
    for (const Case& c : cases) {
        EncodeOptions options;
        options.gb_template = c.gb_template;
        options.tpgdon = c.tpgdon;
        if (c.gb_template == 3) options.at = {{{-1, 0}, {}, {}, {}}};
        ASSERT_TRUE(jb2host::WriteJbig2(dir.file("a.jb2"), image, options).ok());
        Result<jb2host::Jbig2Info> info = jb2host::InspectJbig2(dir.file("a.jb2"), Filter());
        ASSERT_TRUE(info.ok()) << info.error().message;
        EXPECT_EQ(info->width, 50u);
        EXPECT_EQ(info->height, 20u);
        EXPECT_EQ(info->bits_per_pixel, 1u);
        EXPECT_EQ(info->dpi_x, 200u);
        EXPECT_EQ(info->format_name, "ORVA 1 Bit Format");
        ASSERT_TRUE(info->region.has_value());
        EXPECT_EQ(info->region->gb_template, c.gb_template);
        EXPECT_EQ(info->region->tpgdon, c.tpgdon);
        EXPECT_EQ(info->region->at, c.at);
        // Everything but the headers (13 + 30 + 11 + data header) and the end segments.
        const uint64_t data_header = c.gb_template == 0 ? 26 : 20;
        EXPECT_EQ(info->region->coded_bytes, info->file_size - 54 - data_header - 22);
    }
}

TEST(HostJbig2, RefusalsCarryTheFilterStatusInPlainWords) {
    TempDir dir;
    const Image image = PatternImage(64, 64, 5);
    ASSERT_TRUE(jb2host::WriteJbig2(dir.file("good.jb2"), image).ok());
    const std::vector<uint8_t> good = *jb2host::ReadWholeFile(dir.file("good.jb2"));
    auto write = [&](const std::string& name, std::vector<uint8_t> bytes) {
        EXPECT_TRUE(jb2host::WriteWholeFile(dir.file(name), bytes).ok());
        return dir.file(name);
    };
    struct Case {
        std::string path;
        int32_t status;
        const char* words;
    };
    std::vector<uint8_t> flags3 = good;
    flags3[8] = 0x03;
    const Case cases[] = {
        {write("pbm.jb2", {'P', '4', '\n', '1', ' ', '1', '\n', 0, 0, 0, 0, 0, 0}), FLT_ERR_FORMAT,
         "not a JBIG2 file"},
        {write("short.jb2", {good.begin(), good.begin() + 20}), FLT_ERR_READ, "cut short"},
        {write("cut.jb2", {good.begin(), good.begin() + 90}), FLT_ERR_INCOMPLETE,
         "ends before the last row"},
        // Page count unknown: its four bytes are read as a segment header, whose data run past
        // the end. The page decoder names the segment.
        {write("flags3.jb2", flags3), FLT_ERR_INCOMPLETE, "segment 1 (symbol dictionary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Result<Image> image = jb2host::ReadJbig2(c.path);
        ASSERT_FALSE(image.ok());
        EXPECT_EQ(image.error().filter_status, c.status) << image.error().message;
        EXPECT_NE(image.error().message.find(c.path), std::string::npos);
        EXPECT_NE(image.error().message.find(c.words), std::string::npos) << image.error().message;
    }
    // A valid file outside the filter's shape (no end of file segment) is read by the page decoder,
    // into the same pixels.
    Result<Image> read = jb2host::ReadJbig2(write("no-eof.jb2", {good.begin(), good.end() - 11}));
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_TRUE(read->SamePixels(image));
    Result<Image> missing = jb2host::ReadJbig2(dir.file("missing.jb2"));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos);
    // A pipe holding a good file is named as what it is, not as a file that is not JBIG2: the
    // filter reads its file again and seeks, which a pipe cannot do.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], good.data(), good.size()), static_cast<ssize_t>(good.size()));
    close(ends[1]);
    const std::string pipe_name = "/proc/self/fd/" + std::to_string(ends[0]);
    Result<jb2host::Jbig2Info> piped = jb2host::InspectJbig2(pipe_name);
    close(ends[0]);
    ASSERT_FALSE(piped.ok());
    EXPECT_EQ(piped.error().message.rfind(pipe_name + ": not a regular file", 0), 0u)
        << piped.error().message;
}

// A file's bytes in memory are described and decoded as the file is, and refused with the same
// status and words, naming the data by the name given.
TEST(HostJbig2, BytesInMemoryDecodeAsTheFileDoes) {
    TempDir dir;
    const Image image = PatternImage(77, 31, 8);
    EncodeOptions options;
    options.gb_template = 2;
    options.tpgdon = true;
    ASSERT_TRUE(jb2host::WriteJbig2(dir.file("a.jb2"), image, options).ok());
    const std::vector<uint8_t> bytes = *jb2host::ReadWholeFile(dir.file("a.jb2"));

    Result<jb2host::Jbig2Info> from_file = jb2host::InspectJbig2(dir.file("a.jb2"), Filter());
    Result<jb2host::Jbig2Info> from_bytes = jb2host::InspectJbig2Bytes(bytes, "data", Filter());
    ASSERT_TRUE(from_bytes.ok()) << from_bytes.error().message;
    EXPECT_EQ(from_bytes->file_size, bytes.size());
    EXPECT_EQ(from_bytes->region->gb_template, 2);
    EXPECT_EQ(from_bytes->region->tpgdon, from_file->region->tpgdon);
    EXPECT_EQ(from_bytes->region->coded_bytes, from_file->region->coded_bytes);

    jb2host::ImageSink sink;
    ASSERT_TRUE(jb2host::DecodeJbig2Bytes(bytes, "data", sink, {}, Filter()).ok());
    EXPECT_TRUE(sink.image().SamePixels(image));

    ASSERT_GT(bytes.size(), 150u);
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 90);
    jb2host::ImageSink cut_sink;
    Result<jb2host::Jbig2Info> refused =
        jb2host::DecodeJbig2Bytes(cut, "the scan", cut_sink, {}, Filter());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().filter_status, FLT_ERR_INCOMPLETE);
    EXPECT_EQ(refused.error().message.rfind("the scan: ", 0), 0u) << refused.error().message;
    Result<jb2host::Jbig2Info> empty = jb2host::InspectJbig2Bytes({}, "nothing", Filter());
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().filter_status, FLT_ERR_READ);
}

TEST(HostJbig2, PixelLimitRefusesBeforeAnyRow) {
    TempDir dir;
    ASSERT_TRUE(jb2host::WriteJbig2(dir.file("a.jb2"), PatternImage(100, 100, 1)).ok());
    struct CountingSink final : jb2host::RowSink {
        int calls = 0;
        jb2host::Status Begin(const jb2host::ImageShape&) override {
            return ++calls, jb2host::Status();
        }
        jb2host::Status PutRow(uint32_t, std::span<const uint8_t>) override {
            return ++calls, jb2host::Status();
        }
        jb2host::Status Finish() override { return ++calls, jb2host::Status(); }
    } sink;
    jb2host::DecodeOptions options;
    options.max_pixels = 9999;
    Result<jb2host::Jbig2Info> refused =
        jb2host::DecodeJbig2(dir.file("a.jb2"), sink, options, Filter());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("--max-pixels"), std::string::npos);
    EXPECT_EQ(sink.calls, 0);
    options.max_pixels = 10000;
    EXPECT_TRUE(jb2host::DecodeJbig2(dir.file("a.jb2"), sink, options, Filter()).ok());
    EXPECT_EQ(sink.calls, 102);
}

// A page of width 0 and 1,627,389,993 rows: nothing to decode, but each row would be delivered
// (and cleared) one by one; the pixel limit counts its rows.
TEST(HostJbig2, PixelLimitCountsTheRowsOfAPageOfNoWidth) {
    TempDir dir;
    const std::vector<uint8_t> file = {
        0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x01,
        // Page information: width 0, height 0x61000029, 72 dpi.
        0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x01, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00,
        0x61, 0x00, 0x00, 0x29, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x48, 0x01, 0x00, 0x00,
        // End of page, end of file.
        0x00, 0x00, 0x00, 0x01, 0x31, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
        0x33, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::ofstream(dir.file("tall.jb2"), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    Result<Image> refused = jb2host::ReadJbig2(dir.file("tall.jb2"));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("--max-pixels"), std::string::npos)
        << refused.error().message;
}

TEST(HostJbig2, FailingRowsAndSinksStopCleanlyWithTheirReason) {
    TempDir dir;
    const Image image = PatternImage(40, 30, 2);
    // A source that fails at one row: the encoder stops, and no output file appears.
    struct FailingSource final : jb2host::RowSource {
        const Image& image;
        uint32_t fail_at;
        explicit FailingSource(const Image& i, uint32_t at) : image(i), fail_at(at) {}
        jb2host::ImageShape shape() const override { return {40, 30, 0, 0}; }
        jb2host::Status ReadRow(uint32_t y, std::span<uint8_t> out) override {
            if (y == fail_at) return jb2host::MakeError("source broke at row " + std::to_string(y));
            return jb2host::ImageSource(image).ReadRow(y, out);
        }
        std::string name() const override { return "failing"; }
    };
    for (uint32_t fail_at : {0u, 17u, 29u}) {
        FailingSource source(image, fail_at);
        for (int gb_template : {0, jb2host::kAutoTemplate}) {
            EncodeOptions options;
            options.gb_template = gb_template;
            auto stats = jb2host::EncodeJbig2File(source, dir.file("out.jb2"), options, Filter());
            ASSERT_FALSE(stats.ok());
            EXPECT_EQ(stats.error().message, "source broke at row " + std::to_string(fail_at));
            EXPECT_TRUE(dir.names().empty());
        }
    }
    ASSERT_TRUE(jb2host::WriteJbig2(dir.file("a.jb2"), image).ok());
    struct FailingSink final : jb2host::RowSink {
        jb2host::Status Begin(const jb2host::ImageShape&) override { return {}; }
        jb2host::Status PutRow(uint32_t y, std::span<const uint8_t>) override {
            if (y == 5) return jb2host::MakeError("disk full at row 5");
            return {};
        }
        jb2host::Status Finish() override { return {}; }
    } sink;
    auto decoded = jb2host::DecodeJbig2(dir.file("a.jb2"), sink, {}, Filter());
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error().message.find("disk full at row 5"), std::string::npos);
}

TEST(HostJbig2, EncodeOptionsAreCheckedFirst) {
    TempDir dir;
    const Image image = PatternImage(8, 8, 1);
    struct Case {
        int gb_template;
        std::array<jb2host::AtPixel, 4> at;
        const char* words;
    };
    const Case cases[] = {
        {4, jb2host::DefaultAtPixels(0), "template"},
        {0, {{{0, 0}, {-3, -1}, {2, -2}, {-2, -2}}}, "A1 = (0,0)"},
        {0, {{{3, -1}, {-3, -1}, {2, -2}, {-1, 1}}}, "A4 = (-1,1)"},
        {1, {{{1, 0}, {}, {}, {}}}, "A1 = (1,0)"},
        {jb2host::kAutoTemplate, {{{3, -1}, {-3, -1}, {0, 0}, {-2, -2}}}, "A3 = (0,0)"},
    };
    for (const Case& c : cases) {
        EncodeOptions options;
        options.gb_template = c.gb_template;
        options.at = c.at;
        auto stats = jb2host::WriteJbig2(dir.file("a.jb2"), image, options);
        ASSERT_FALSE(stats.ok());
        EXPECT_NE(stats.error().message.find(c.words), std::string::npos) << stats.error().message;
    }
    // The AT pixels unused by templates 1 to 3 are not checked.
    EncodeOptions options;
    options.gb_template = 2;
    options.at = {{{-2, 0}, {0, 0}, {0, 0}, {0, 0}}};
    EXPECT_TRUE(jb2host::WriteJbig2(dir.file("a.jb2"), image, options).ok());
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.jb2"});
}

TEST(HostJbig2, AutoTemplateKeepsTheSmallestAndLeavesTpgdonOff) {
    TempDir dir;
    const Image image = PatternImage(300, 80, 11);
    uint64_t smallest = UINT64_MAX;
    for (int gb_template = 0; gb_template <= 3; ++gb_template) {
        EncodeOptions options;
        options.gb_template = gb_template;
        auto bytes = jb2host::EncodeJbig2(image, options);
        ASSERT_TRUE(bytes.ok());
        smallest = std::min<uint64_t>(smallest, bytes->size());
    }
    EncodeOptions options;
    options.gb_template = jb2host::kAutoTemplate;
    auto stats = jb2host::WriteJbig2(dir.file("auto.jb2"), image, options);
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->bytes_out, smallest);
    auto info = jb2host::InspectJbig2(dir.file("auto.jb2"), Filter());
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->region->gb_template, stats->gb_template);
    EXPECT_FALSE(info->region->tpgdon);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"auto.jb2"});
}

TEST(HostJbig2, PdfOutputRefusesTpgdonUnlessAllowed) {
    TempDir dir;
    const Image image = PatternImage(64, 32, 4);
    jb2host::ImageSource source(image);
    EncodeOptions options;
    options.tpgdon = true;
    auto refused = jb2host::EncodeJbig2Pdf(source, dir.file("a.pdf"), options, Filter());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("--force"), std::string::npos);
    EXPECT_TRUE(dir.names().empty());
    auto forced = jb2host::EncodeJbig2Pdf(source, dir.file("a.pdf"), options, Filter(), true);
    ASSERT_TRUE(forced.ok()) << forced.error().message;
    auto pdf = jb2host::ReadWholeFile(dir.file("a.pdf"));
    ASSERT_TRUE(pdf.ok());
    EXPECT_EQ(std::string(pdf->begin(), pdf->begin() + 5), "%PDF-");
    EXPECT_EQ(forced->bytes_out, pdf->size());
}

TEST(HostJbig2, ConcurrentCallsThroughOneFilterEachGetTheirOwnRows) {
    TempDir dir;
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                const Image image = PatternImage(100 + 13 * t, 60 + round, t * 10 + round);
                const std::string path = dir.file("t" + std::to_string(t) + ".jb2");
                EncodeOptions options;
                options.gb_template = (t + round) % 4;
                if (!jb2host::WriteJbig2(path, image, options).ok()) ++failures[t];
                Result<Image> back = jb2host::ReadJbig2(path);
                if (!back.ok() || !back->SamePixels(image)) ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
