// jb2 info, decode and optimize on PDF documents: thin shells over jb2host/documents/pdf_images.h.
#include "pdf_commands.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "batch.h"
#include "commands.h"
#include "convert_settings.h"
#include "jb2host/documents/documents.h"
#include "jb2host/images/image_files.h"
#include "jb2host/system/files.h"
#include "progress_bar.h"
#include "standard_streams.h"

namespace jb2cli {
namespace {

namespace fs = std::filesystem;
using jb2host::PdfImageInfo;
using jb2host::PdfImageOutcome;
using jb2host::Result;
using jb2host::Status;

// "page 1, image 9 0": the page and the image's object.
std::string ImagePlace(const PdfImageInfo& image) {
    return "page " + std::to_string(image.page) + ", image " + std::to_string(image.object_id) +
           " " + std::to_string(image.generation);
}

std::string ImageName(const std::string& path, const PdfImageInfo& image) {
    return path + ": " + ImagePlace(image);
}

std::string FilterChain(const PdfImageInfo& image) {
    if (image.filters.empty()) return "no filter";
    std::string chain;
    for (const std::string& filter : image.filters) {
        chain += (chain.empty() ? "" : " + ") + filter;
    }
    return chain;
}

std::string Describe(const PdfImageInfo& image) {
    std::string line = std::to_string(image.width) + " x " + std::to_string(image.height) + ", " +
                       std::to_string(image.bits_per_component) + " bit, " +
                       (image.image_mask ? std::string("image mask") : image.colour_space) + ", " +
                       FilterChain(image) + ", " + Grouped(image.stream_bytes) + " bytes, ";
    if (image.dpi_x != 0 && image.dpi_y != 0) {
        line += "shown at " + std::to_string(image.dpi_x) + " x " + std::to_string(image.dpi_y) +
                " dpi, ";
    }
    return line + (image.decodable ? "decodable" : "not decodable: " + image.reason);
}

// A row sink writing a file that appears under its name only once the image is complete.
class OutputFileSink final : public jb2host::RowSink {
  public:
    static Result<std::unique_ptr<OutputFileSink>> Create(const std::string& path,
                                                          const std::string& format) {
        Result<jb2host::AtomicOutput> output = jb2host::AtomicOutput::Create(path);
        if (!output.ok()) return output.error();
        auto sink = std::unique_ptr<OutputFileSink>(new OutputFileSink(std::move(*output)));
        Result<std::FILE*> stream = sink->output_.stream();
        if (!stream.ok()) return stream.error();
        if (format == "png") {
            sink->inner_ = std::make_unique<jb2host::PngSink>(*stream, path);
        } else if (format == "tif") {
            Result<std::unique_ptr<jb2host::RowSink>> tiff = jb2host::CreateTiffSink(*stream, path);
            if (!tiff.ok()) return tiff.error();
            sink->inner_ = std::move(*tiff);
        } else {
            sink->inner_ = std::make_unique<jb2host::PbmSink>(*stream, path);
        }
        return sink;
    }

    Status Begin(const jb2host::ImageShape& shape) override { return inner_->Begin(shape); }
    Status PutRow(uint32_t y, std::span<const uint8_t> row) override {
        return inner_->PutRow(y, row);
    }
    Status PutRows(uint32_t y, uint32_t count, const uint8_t* rows, size_t stride) override {
        return inner_->PutRows(y, count, rows, stride);
    }
    Status Finish() override {
        if (Status status = inner_->Finish(); !status) return status;
        return output_.Commit();
    }

  private:
    explicit OutputFileSink(jb2host::AtomicOutput output) : output_(std::move(output)) {}

    jb2host::AtomicOutput output_;
    std::unique_ptr<jb2host::RowSink> inner_;
};

std::string OutputName(const PdfDecodeRequest& request, const PdfImageInfo& image) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "-p%04u-i%u.", image.page, image.index);
    const std::string stem = fs::path(request.input).stem().string();
    return (fs::path(request.output_dir) / (stem + suffix + request.format)).string();
}

std::string Percent(uint64_t before, uint64_t after) {
    if (before == 0) return "";
    char text[32];
    std::snprintf(text, sizeof text, " (%+.1f %%)",
                  100.0 * (static_cast<double>(after) - static_cast<double>(before)) /
                      static_cast<double>(before));
    return text;
}

// Why an image was kept as it was, in plain words, in the order the summary gives them; with
// `first`, the reason the first such image gives follows (the others are on lines of their own
// above the summary).
struct KeptReason {
    PdfImageOutcome outcome;
    const char* words;
    bool first;
};
constexpr KeptReason kKeptReasons[] = {
    {PdfImageOutcome::kNotSmaller, "no smaller as JBIG2", false},
    {PdfImageOutcome::kNotBilevel, "not 1-bit", false},
    {PdfImageOutcome::kOverLimit, "over the pixel limit", false},
    {PdfImageOutcome::kNotDecodable, "coded in a way jb2 does not decode", true},
    {PdfImageOutcome::kFailed, "could not be recompressed", true},
};

// ": 2 not 1-bit, 1 could not be recompressed (first: page 1, image 9 0: ...)", or
// nothing when every image was recompressed.
std::string KeptReasons(const jb2host::PdfOptimizeSummary& summary) {
    std::string why;
    for (const KeptReason& kept : kKeptReasons) {
        uint64_t count = 0;
        const jb2host::PdfImageReport* first = nullptr;
        for (const jb2host::PdfImageReport& report : summary.images) {
            if (report.outcome != kept.outcome) continue;
            if (count++ == 0) first = &report;
        }
        if (count == 0) continue;
        why += (why.empty() ? ": " : ", ") + Grouped(count) + " " + kept.words;
        if (kept.first) why += " (first: " + ImagePlace(first->image) + ": " + first->reason + ")";
    }
    return why;
}

// " as they were" after the number of images kept (" as they are" in a dry run).
const char* KeptAs(uint64_t kept, bool dry_run) {
    if (kept == 0) return "";
    if (kept == 1) return dry_run ? " as it is" : " as it was";
    return dry_run ? " as they are" : " as they were";
}

void PrintSummary(const PdfOptimizeRequest& request, const jb2host::PdfOptimizeSummary& summary,
                  double seconds) {
    const std::string why = KeptReasons(summary);
    const std::string symbols =
        summary.shared_symbols.empty() ? "" : "; symbols: " + summary.shared_symbols;
    const bool dry_run = request.options.dry_run;
    const std::string files = dry_run ? ShownNames(request.input) + " (dry run, nothing written)"
                                      : ShownNames(request.input + " -> " + request.output);
    std::fprintf(
        stderr,
        "jb2 optimize: %s: %s, %s %s, %s kept%s%s%s; image data %s -> %s bytes%s; "
        "file %s -> %s bytes%s; %.2f s\n",
        files.c_str(), Counted(summary.images_seen, "images").c_str(),
        Grouped(summary.recompressed).c_str(), dry_run ? "would be recompressed" : "recompressed",
        Grouped(summary.kept).c_str(), KeptAs(summary.kept, dry_run), why.c_str(), symbols.c_str(),
        Grouped(summary.image_bytes_before).c_str(), Grouped(summary.image_bytes_after).c_str(),
        Percent(summary.image_bytes_before, summary.image_bytes_after).c_str(),
        Grouped(summary.file_bytes_before).c_str(), Grouped(summary.file_bytes_after).c_str(),
        Percent(summary.file_bytes_before, summary.file_bytes_after).c_str(), seconds);
}

}  // namespace

int InfoPdf(const std::string& path, const jb2host::PdfReadOptions& options) {
    Result<std::vector<PdfImageInfo>> images = jb2host::ListPdfImages(path, options);
    if (!images.ok()) {
        std::printf("%s\n", ShownNames(images.error().message).c_str());
        return kExitFailed;
    }
    const std::string shown = ShownNames(path);
    if (images->empty()) std::printf("%s: no image XObjects\n", shown.c_str());
    for (const PdfImageInfo& image : *images) {
        std::printf("%s: %s\n", ImageName(shown, image).c_str(), Describe(image).c_str());
    }
    std::fflush(stdout);
    return kExitOk;
}

int DecodePdf(const PdfDecodeRequest& request) {
    if (Status made = MakeOutputDirectory(request.output_dir); !made) {
        PrintError(made.error().message);
        return kExitFailed;
    }
    auto wanted = [&](const PdfImageInfo& image) {
        return image.IsJbig2() || (request.all && image.bilevel);
    };
    auto make_sink = [&](const PdfImageInfo& image) -> Result<std::unique_ptr<jb2host::RowSink>> {
        auto sink = OutputFileSink::Create(OutputName(request, image), request.format);
        if (!sink.ok()) return sink.error();
        return std::unique_ptr<jb2host::RowSink>(std::move(*sink));
    };
    auto results = jb2host::DecodePdfImages(request.input, wanted, make_sink, request.read);
    if (!results.ok()) {
        PrintError(results.error().message);
        return kExitFailed;
    }
    size_t failed = 0;
    for (const jb2host::PdfDecodeResult& result : *results) {
        if (result.status.ok()) continue;
        ++failed;
        // The message names the file, the page and the image.
        PrintError(result.status.error().message + "; skipped");
    }
    if (!request.quiet) {
        const char* hint = results->empty() && !request.all
                               ? " (no JBIG2 images; --all decodes every 1-bit image)"
                               : "";
        std::fprintf(stderr, "jb2 decode: %s: %s decoded into %s, %zu skipped%s\n",
                     request.input.c_str(), Counted(results->size() - failed, "images").c_str(),
                     request.output_dir.c_str(), failed, hint);
    }
    return failed == 0 ? kExitOk : kExitFailed;
}

void PrintOptimizeTotals(const PdfOptimizeTotals& totals, bool dry_run, double seconds) {
    std::fprintf(stderr, "jb2 optimize: %s (%zu failed)%s, %s -> %s bytes%s, %.2f s\n",
                 Counted(totals.files, "files").c_str(), totals.failed, dry_run ? ", dry run" : "",
                 Grouped(totals.bytes_before).c_str(), Grouped(totals.bytes_after).c_str(),
                 Percent(totals.bytes_before, totals.bytes_after).c_str(), seconds);
}

int OptimizePdfFile(const PdfOptimizeRequest& request, PdfOptimizeTotals& totals) {
    const auto start = std::chrono::steady_clock::now();
    ++totals.files;
    std::unique_ptr<ProgressBar> bar;
    auto progress = [&](uint64_t done, uint64_t total) {
        if (request.quiet) return;
        if (!bar) bar = std::make_unique<ProgressBar>(total, true, "images");
        bar->Set(done);
    };
    // With --symbols a second bar follows the shared dictionary's two passes over the images.
    std::unique_ptr<ProgressBar> shared_bar;
    auto shared_progress = [&](uint64_t done, uint64_t total) {
        if (request.quiet) return;
        if (!shared_bar) {
            if (bar) bar->Finish();
            shared_bar =
                std::make_unique<ProgressBar>(total, true, "image passes (shared symbols)");
        }
        shared_bar->Set(done);
    };
    auto summary = jb2host::OptimizePdf(request.input, request.output, request.options, progress,
                                        shared_progress);
    if (bar) bar->Finish();
    if (shared_bar) shared_bar->Finish();
    Status delivered = summary.ok() ? Status() : Status(summary.error());
    if (delivered && request.deliver) delivered = request.deliver();
    if (!delivered) {
        PrintError(delivered.error().message);
        ++totals.failed;
        return kExitFailed;
    }
    totals.bytes_before += summary->file_bytes_before;
    totals.bytes_after += summary->file_bytes_after;
    if (!summary->damage.empty())
        PrintError("warning: " + summary->damage + "; written as repaired (--force)");
    if (!request.quiet) {
        for (const jb2host::PdfImageReport& report : summary->images) {
            if (report.outcome == PdfImageOutcome::kOverLimit) {
                std::fprintf(stderr, "jb2: %s: left alone (over the pixel limit): %s\n",
                             ShownNames(ImageName(request.input, report.image)).c_str(),
                             report.reason.c_str());
            } else if (report.outcome == PdfImageOutcome::kNotDecodable ||
                       report.outcome == PdfImageOutcome::kFailed) {
                std::fprintf(stderr, "jb2: %s: kept: %s\n",
                             ShownNames(ImageName(request.input, report.image)).c_str(),
                             report.reason.c_str());
            }
        }
        PrintSummary(request, *summary, SecondsSince(start));
    }
    return kExitOk;
}

}  // namespace jb2cli
