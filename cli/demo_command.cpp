// jb2 demo: encodes the shipped sample page with each template, decodes each back, checks the
// pixels, writes a PDF and a PNG, and prints sizes, ratios and speeds.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "batch.h"
#include "commands.h"
#include "convert_settings.h"
#include "jb2host/images/image_files.h"
#include "jb2host/jbig2/jbig2.h"
#include "jb2host/system/files.h"
#include "sample_page.h"

namespace jb2cli {

namespace fs = std::filesystem;
using jb2host::Result;
using jb2host::Status;

namespace {

// Runs `work` a few times and returns the fastest run in seconds, or the first error.
template <typename Work>
Result<double> Fastest(Work&& work) {
    // This start value is never returned, since run 0 replaces it whatever its time.
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        // A steady clock, so that setting the system time during a run cannot distort the
        // measurement.
        const auto start = std::chrono::steady_clock::now();
        if (Status status = work(); !status) return status.error();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The minimum rather than the mean, so a run slowed by other load does not count: 20, 12,
        // 15, 14 and 13 ms give 12 ms.
        if (run == 0 || seconds < best) best = seconds;
    }
    return best;
}

// Returns kExitOk only when every step succeeded and all four templates gave back the sample's
// pixels. A failing step prints its error and ends the demo at once, and the files written before
// it stay.
int Demo(const std::string& dir) {
    if (Status made = MakeOutputDirectory(dir); !made) {
        PrintError(made.error().message);
        return kExitFailed;
    }
    // Loaded once, before any timing, so the speeds below do not include it. `filter` refers into
    // what `library` holds, so `library` must stay in scope to the end.
    auto library = jb2host::FilterLibrary::Shared();
    if (!library.ok()) {
        PrintError(library.error().message);
        return kExitFailed;
    }
    const jb2host::FilterLibrary& filter = **library;

    const std::string sample_path = (fs::path(dir) / "sample-page.png").string();
    if (Status written = jb2host::WriteWholeFile(sample_path, SamplePage()); !written) {
        PrintError(written.error().message);
        return kExitFailed;
    }
    Result<jb2host::Image> sample = jb2host::ReadImage(sample_path);
    if (!sample.ok()) {
        PrintError(sample.error().message);
        return kExitFailed;
    }
    const jb2host::Image& page = *sample;
    // Widened before multiplying, so the product is not cut to 32 bits.
    const uint64_t pixels = uint64_t{page.width()} * page.height();
    // The size the ratio column divides by, not the size of the PNG.
    const uint64_t raw_bytes = page.row_bytes() * page.height();
    std::printf(
        "jb2 demo: sample page %u x %u pixels at %u dpi, %s bytes as 1-bit rows, %s "
        "bytes as PNG\n",
        page.width(), page.height(), page.dpi_x(), Grouped(raw_bytes).c_str(),
        Grouped(SamplePage().size()).c_str());
    std::printf("filter: %s\n", filter.path().c_str());
    std::printf("output: %s\n\n", dir.c_str());
    std::printf("%-9s %-30s %9s %8s %14s %14s  %s\n", "template", "AT pixels", "bytes", "ratio",
                "encode", "decode", "decoded back");

    // A mismatch only clears this: the loop goes on, so the table still gets a row for each
    // template.
    bool all_identical = true;
    // One source serves every encode, five runs for each of four templates and then the PDF.
    jb2host::ImageSource source(page, sample_path);
    for (int gb_template = 0; gb_template <= 3; ++gb_template) {
        jb2host::EncodeOptions options;
        options.gb_template = gb_template;
        const std::string jb2_path =
            (fs::path(dir) / ("sample-t" + std::to_string(gb_template) + ".jb2")).string();
        // Declared outside the lambda to outlive it; after the five runs it holds the last one's
        // figures, which the table prints.
        jb2host::EncodeStats stats;
        // Each run writes the same path again, so the time includes writing the file, and the
        // decodes below read what the last run left.
        Result<double> encode_time = Fastest([&]() -> Status {
            auto result = jb2host::EncodeJbig2File(source, jb2_path, options, filter);
            if (!result.ok()) return result.error();
            stats = *result;
            return {};
        });
        if (!encode_time.ok()) {
            PrintError(encode_time.error().message);
            return kExitFailed;
        }
        // Shared by the five decodes; the comparison below sees what it holds after the last.
        jb2host::ImageSink decoded;
        Result<double> decode_time = Fastest([&]() -> Status {
            auto result = jb2host::DecodeJbig2(jb2_path, decoded, {}, filter);
            if (!result.ok()) return result.error();
            return {};
        });
        if (!decode_time.ok()) {
            PrintError(decode_time.error().message);
            return kExitFailed;
        }
        const bool identical = decoded.image().SamePixels(page);
        all_identical = all_identical && identical;
        // One PNG is enough, and it is written only from pixels that matched the sample.
        if (gb_template == 0 && identical) {
            const std::string png_path = (fs::path(dir) / "decoded.png").string();
            if (Status written = jb2host::WritePng(png_path, decoded.image()); !written) {
                PrintError(written.error().message);
                return kExitFailed;
            }
        }
        char ratio[32], encode_speed[32], decode_speed[32];
        // Cast to double to keep the fraction: 1,000,000 raw bytes coded in 48,000 print as
        // "20.8:1".
        std::snprintf(ratio, sizeof(ratio), "%.1f:1",
                      static_cast<double>(raw_bytes) / static_cast<double>(stats.bytes_out));
        // Pixels by the fastest run's seconds, in millions: 8,000,000 pixels in 0.05 s print as
        // "160.0 Mpx/s".
        std::snprintf(encode_speed, sizeof(encode_speed), "%.1f Mpx/s",
                      static_cast<double>(pixels) / *encode_time / 1e6);
        std::snprintf(decode_speed, sizeof(decode_speed), "%.1f Mpx/s",
                      static_cast<double>(pixels) / *decode_time / 1e6);
        std::printf("%-9d %-30s %9s %8s %14s %14s  %s\n", gb_template,
                    jb2host::AtPixelsText(stats.at, gb_template).c_str(),
                    Grouped(stats.bytes_out).c_str(), ratio, encode_speed, decode_speed,
                    identical ? "identical" : "DIFFERENT");
    }

    const std::string pdf_path = (fs::path(dir) / "sample.pdf").string();
    jb2host::EncodeOptions pdf_options;
    // No template is fixed here; the one used comes back in `pdf->gb_template` and is printed
    // below.
    pdf_options.gb_template = jb2host::kAutoTemplate;
    auto pdf = jb2host::EncodeJbig2Pdf(source, pdf_path, pdf_options, filter);
    if (!pdf.ok()) {
        PrintError(pdf.error().message);
        return kExitFailed;
    }
    std::printf(
        "\nwrote %s (%s bytes, template %d), %s/decoded.png and sample-t0.jb2 to "
        "sample-t3.jb2\n",
        pdf_path.c_str(), Grouped(pdf->bytes_out).c_str(), pdf->gb_template, dir.c_str());
    // Checked last, so after a mismatch the table and the files are there to look at.
    if (!all_identical) {
        PrintError(
            "demo: a decoded page differs from the sample; this is a bug, please report "
            "it");
        return kExitFailed;
    }
    std::printf("every template decoded back identical\n");
    return kExitOk;
}

}  // namespace

Command AddDemoCommand(CLI::App& jb2) {
    CLI::App* demo = AddCommand(
        jb2, {"demo", "encode, decode and check the shipped sample page", "jb2 demo [-o DIR]",
              "Encodes the sample page shipped with jb2 with each of the four templates, decodes\n"
              "each file back and checks it is identical, writes a PDF and a PNG, and prints a\n"
              "table of sizes, ratios and speeds.\n"});
    // Shared by both lambdas, which are called after this function has returned: parsing stores
    // the -o value here, and the run reads it. Without -o the default stands.
    auto dir = std::make_shared<std::string>("jb2-demo");
    const auto add_options = [demo, dir] {
        demo->add_option("-o,--output-dir", *dir, "where the files go (default ./jb2-demo)")
            ->option_text("DIR");
    };
    return {demo, add_options, [dir] { return Demo(*dir); }};
}

}  // namespace jb2cli
