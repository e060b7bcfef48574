// jb2 encode: PBM, PNG or TIFF pages to JBIG2 files or PDF documents. The pages of every input
// are encoded in parallel; a PDF holds the coded pages, not their pixels, until it is written in
// page order.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "convert_settings.h"
#include "jb2host/documents/documents.h"
#include "jb2host/symbols/symbol_coding.h"
#include "jb2host/system/byte_counts.h"
#include "jb2host/system/files.h"
#include "memory_budget.h"
#include "progress_bar.h"
#include "standard_streams.h"

namespace jb2cli {

using jb2host::FileKind;
using jb2host::FilterLibrary;
using jb2host::MakeError;
using jb2host::PdfPage;
using jb2host::Result;
using jb2host::Status;

namespace {

// One file to write and its inputs: a .jb2 file gets one page, a PDF every page of its inputs.
struct Output {
    std::string path;
    std::vector<std::string> inputs;
    bool pdf = false;
    // A .jb2 file of several pages (--symbols): the pages share a global symbol dictionary.
    bool document = false;
};

// One page to encode into the output `output`.
struct PageTask {
    std::string input;
    uint32_t page = 0;  // 0 = the first
    uint32_t input_pages = 1;
    size_t output = 0;
};

struct Plan {
    std::vector<Output> outputs;
    std::vector<PageTask> pages;
    size_t failed_inputs = 0;  // inputs whose pages could not be counted, already reported
    bool of_pages = false;     // some output or input has several pages: count pages, not files
    std::optional<std::string> refusal;  // a usage error that only the pages show
};

// IN... OUT.pdf, IN OUT, or -o DIR with each input to DIR/STEM.EXT.
Result<std::vector<Output>> PlanOutputs(const CommonSettings& settings, bool symbols) {
    const std::vector<std::string>& files = settings.files;
    const auto is_pdf = [](const std::string& path) {
        return jb2host::KindFromExtension(path) == FileKind::kPdf;
    };
    if (!settings.output_dir && files.size() > 2 && is_pdf(files.back())) {
        return std::vector<Output>{{files.back(), {files.begin(), files.end() - 1}, true}};
    }
    // With --symbols, several inputs go into one .jb2 file of several pages.
    if (!settings.output_dir && files.size() > 2 && symbols &&
        jb2host::KindFromExtension(files.back()) == FileKind::kJbig2) {
        return std::vector<Output>{{files.back(), {files.begin(), files.end() - 1}, false}};
    }
    auto jobs = MakeJobs("encode", settings, "." + settings.format.value_or("jb2"));
    if (!jobs.ok()) return jobs.error();
    std::vector<Output> outputs;
    for (const Job& job : *jobs) {
        const FileKind kind = jb2host::KindFromExtension(job.output);
        if (kind == FileKind::kPbm || kind == FileKind::kPng || kind == FileKind::kTiff) {
            return MakeError(job.output + ": encode writes JBIG2 (.jb2) or PDF (.pdf); to get a " +
                             jb2host::KindName(kind) + " file, use jb2 decode");
        }
        outputs.push_back({job.output, {job.input}, is_pdf(job.output)});
    }
    return outputs;
}

// DIR/STEM.jb2 to DIR/STEM-0001.jb2 for page 1.
std::string PagePath(const std::string& path, uint32_t page) {
    char number[16];
    std::snprintf(number, sizeof number, "-%04u", page + 1);
    const size_t dot = path.rfind('.');
    return path.substr(0, dot) + number + path.substr(dot);
}

// The pages of every output. A multi-page input to .jb2 becomes one file per page with -o, and
// is refused without it (with the ways to get the pages). An input that cannot be counted fails
// the run without -o, and only its output with -o.
Result<Plan> PlanPages(const std::vector<Output>& outputs, const CommonSettings& settings,
                       const jb2host::ReadOptions& read, bool symbols) {
    Plan plan;
    std::vector<Job> written;  // who writes each output, for the check for clashes
    for (const Output& output : outputs) {
        std::vector<PageTask> pages;
        bool counted = true;
        for (const std::string& input : output.inputs) {
            Result<uint32_t> count = jb2host::CountPages(input, read);
            if (!count.ok()) {
                if (!settings.output_dir) return count.error();
                PrintError(count.error().message);
                counted = false;
                break;
            }
            plan.of_pages = plan.of_pages || *count > 1 || output.inputs.size() > 1;
            for (uint32_t page = 0; page < *count; ++page) pages.push_back({input, page, *count});
        }
        if (!counted) {
            ++plan.failed_inputs;
            continue;
        }
        if (output.pdf || pages.size() == 1) {
            written.push_back({output.inputs.front(), output.path});
            for (PageTask& page : pages) page.output = plan.outputs.size();
            plan.pages.insert(plan.pages.end(), pages.begin(), pages.end());
            plan.outputs.push_back(output);
            // With --symbols the pages of one PDF share a /JBIG2Globals dictionary.
            plan.outputs.back().document = symbols && output.pdf && pages.size() > 1;
            continue;
        }
        if (!settings.output_dir && symbols) {
            for (PageTask& page : pages) page.output = plan.outputs.size();
            plan.pages.insert(plan.pages.end(), pages.begin(), pages.end());
            plan.outputs.push_back(output);
            plan.outputs.back().document = true;
            continue;
        }
        if (!settings.output_dir) {
            const std::string& input = output.inputs.front();
            plan.refusal = input + " has " + std::to_string(pages.size()) +
                           " pages and a .jb2 file holds one: write a file per page with -o "
                           "DIR (DIR/" +
                           PagePath(std::filesystem::path(input).stem().string() + ".jb2", 0) +
                           " and on), or every page into one PDF (jb2 encode " + input +
                           " OUT.pdf)";
            return plan;
        }
        for (PageTask& page : pages) {
            page.output = plan.outputs.size();
            plan.outputs.push_back({PagePath(output.path, page.page), output.inputs, false});
            plan.pages.push_back(page);
            written.push_back({page.input, plan.outputs.back().path, page.page + 1});
        }
    }
    if (Status distinct = CheckDistinctOutputs(written); !distinct) {
        plan.refusal = distinct.error().message;
    }
    return plan;
}

// The page's error, naming the page of a multi-page input when the message does not.
std::string PageError(const PageTask& task, const std::string& message) {
    const std::string page = "page " + std::to_string(task.page + 1);
    if (task.input_pages == 1 || message.find(page) != std::string::npos) return message;
    return task.input + ": " + page + ": " + message;
}

// What the user should know of a page once its rows are read: what the reader guessed at (a
// resolution taken from the other direction) and a page made bi-level at the threshold.
std::vector<std::string> ReadWarnings(const PageTask& task, const jb2host::RowSource& source,
                                      const EncodeSettings& settings) {
    std::vector<std::string> warnings;
    if (std::string guessed = source.warning(); !guessed.empty()) {
        warnings.push_back(std::move(guessed));
    }
    if (source.thresholded() && settings.warn_threshold) {
        const std::string page =
            task.input_pages == 1 ? "" : ": page " + std::to_string(task.page + 1);
        warnings.push_back(task.input + page +
                           ": not bi-level: its grey or colour pixels were made black or white "
                           "at the threshold of " +
                           std::to_string(settings.read.threshold_percent) +
                           " % (--threshold N chooses it)");
    }
    return warnings;
}

// What an encoding search holds of a page: the page whole, and as much again in the rows it
// samples and the trial encodes.
uint64_t SearchBytes(const jb2host::ImageShape& shape) {
    return jb2host::RowBytes(shape.width) * shape.height * 2;
}

// Encodes one page: into its .jb2 file, or into `pdf_page` for its PDF.
JobResult EncodePage(const PageTask& task, const Output& output, const EncodeSettings& settings,
                     const FilterLibrary& library, std::optional<PdfPage>& pdf_page,
                     MemoryBudget& budget) {
    JobResult result;
    auto source = jb2host::OpenPageSource(task.input, task.page, settings.read);
    if (!source.ok()) {
        result.error = PageError(task, source.error().message);
        return result;
    }
    jb2host::EncodeOptions options = settings.options;
    const jb2host::ImageShape shape = (*source)->shape();
    // A plain encode streams the rows; a search holds the page.
    const uint64_t held = options.optimize == jb2host::Optimize::kOff ? 0 : SearchBytes(shape);
    if (budget.limit() != 0 && held > budget.limit()) {
        const std::string where = task.input_pages == 1 ? task.input + ": " : "";
        result.error = PageError(
            task, where + "searching its encoding needs about " + jb2host::RoundedUpMiB(held) +
                      ", more than the run's memory budget of " +
                      jb2host::RoundedUpMiB(budget.limit()) + " (--memory MIB raises it)");
        return result;
    }
    const MemoryBudget::Hold hold = budget.Take(held);
    jb2host::SetRecordedDpi(options, shape);
    Result<jb2host::EncodeStats> stats = jb2host::MakeError("");
    if (output.pdf) {
        jb2host::EncodeStats page_stats;
        Result<PdfPage> page =
            jb2host::EncodePdfPage(**source, options, library, settings.force, &page_stats);
        if (page.ok()) {
            pdf_page = std::move(*page);
            stats = page_stats;
        } else {
            stats = page.error();
        }
    } else {
        stats = jb2host::EncodeJbig2File(**source, output.path, options, library);
        if (stats.ok()) result.bytes_out = stats->bytes_out;
    }
    if (!stats.ok()) {
        result.error = PageError(task, stats.error().message);
        return result;
    }
    result.ok = true;
    result.thresholded = (*source)->thresholded();
    const std::vector<std::string> warnings = ReadWarnings(task, **source, settings);
    for (const std::string& line : warnings) {
        // The batch prints one warning a job after "jb2: warning: ".
        result.warning += (result.warning.empty() ? "" : "\njb2: warning: ") + line;
    }
    result.pixels = uint64_t{shape.width} * shape.height;
    if (task.page == 0) result.bytes_in = jb2host::FileSize(task.input);
    if (!stats->symbol_summary.empty()) {
        result.encoding = stats->symbol_summary;
        result.coded_bytes = stats->coded_bytes;
        result.default_bytes = *stats->default_bytes;
    } else if (stats->default_bytes) {
        result.encoding = "GBTEMPLATE " + std::to_string(stats->gb_template) + ", AT " +
                          jb2host::AtPixelsText(stats->at, stats->gb_template);
        result.coded_bytes = stats->coded_bytes;
        result.default_bytes = *stats->default_bytes;
    }
    return result;
}

// Writes each PDF whose pages all encoded, in page order; returns how many could not be written.
size_t WritePdfs(const Plan& plan, std::vector<std::optional<PdfPage>>& coded,
                 BatchTotals& totals) {
    size_t failed = 0;
    for (size_t index = 0; index < plan.outputs.size(); ++index) {
        const Output& output = plan.outputs[index];
        if (!output.pdf) continue;
        std::vector<PdfPage> pages;
        size_t missing = 0;
        for (size_t i = 0; i < plan.pages.size(); ++i) {
            if (plan.pages[i].output != index) continue;
            if (coded[i]) {
                pages.push_back(std::move(*coded[i]));
                coded[i].reset();
            } else {
                ++missing;
            }
        }
        Status written =
            MakeError(output.path + ": not written: " + std::to_string(missing) + " of " +
                      std::to_string(pages.size() + missing) + " pages failed");
        if (missing == 0) written = jb2host::WriteJbig2PdfDocument(output.path, pages);
        if (!written) {
            PrintError(written.error().message);
            ++failed;
            // Pages coded but not delivered count as failed in the summary too.
            if (missing == 0) totals.failed += pages.size();
            continue;
        }
        totals.bytes_out += jb2host::FileSize(output.path);
    }
    return failed;
}

// TPGDON is refused for PDF output unless --force, and warned about for JBIG2 files.
bool CheckTpgdon(const std::vector<Output>& outputs, const EncodeSettings& encode, bool quiet) {
    if (!encode.options.tpgdon) return true;
    bool any_pdf = false, any_jbig2 = false;
    for (const Output& output : outputs) (output.pdf ? any_pdf : any_jbig2) = true;
    if (any_pdf && !encode.force) {
        PrintError(
            "--tpgdon is refused for PDF output: PDF readers follow T.88's context numbering "
            "and may decode typical prediction into other pixels. Leave out --tpgdon, or add "
            "--force if only this filter reads the PDF");
        return false;
    }
    if (!quiet) {
        std::fprintf(stderr,
                     "jb2: warning: --tpgdon: other JBIG2 readers (jbig2dec, PDF viewers) may "
                     "decode %s differently from this filter (--quiet silences this)\n",
                     any_pdf && !any_jbig2 ? "this PDF" : "the file");
    }
    return true;
}

// Several pages into one .jb2 file or PDF with --symbols, coded together (one global
// dictionary: global segments, or the PDF's /JBIG2Globals) on -j workers and written at once,
// then delivered to a stream output. Each page is read when a worker needs it (twice or three
// times in all) rather than held.
int EncodeDocument(const Plan& plan, const EncodeSettings& encode, const CommonSettings& settings,
                   const FilterLibrary& library, StandardStreams& streams,
                   std::chrono::steady_clock::time_point start) {
    const Output& output = plan.outputs.front();
    uint64_t bytes_in = 0;
    for (const PageTask& task : plan.pages) {
        if (task.page == 0) bytes_in += jb2host::FileSize(task.input);
    }
    std::vector<uint64_t> pixels(plan.pages.size());
    std::vector<std::vector<std::string>> page_warnings(plan.pages.size());
    std::mutex warnings_lock;
    const jb2host::SymbolPageReader read =
        [&](size_t p) -> jb2host::Result<std::shared_ptr<const jb2host::Image>> {
        const PageTask& task = plan.pages[p];
        auto source = jb2host::OpenPageSource(task.input, task.page, encode.read);
        if (!source.ok()) return jb2host::MakeError(PageError(task, source.error().message));
        const jb2host::ImageShape shape = (*source)->shape();
        auto image = jb2host::Image::Create(shape.width, shape.height, shape.dpi_x, shape.dpi_y);
        if (!image.ok()) return jb2host::MakeError(PageError(task, image.error().message));
        for (uint32_t y = 0; y < shape.height; ++y) {
            if (Status row = (*source)->ReadRow(y, image->row(y)); !row) {
                return jb2host::MakeError(PageError(task, row.error().message));
            }
        }
        pixels[p] = uint64_t{shape.width} * shape.height;
        {
            // A page may be read again by a later pass; its warnings are kept once.
            std::vector<std::string> lines = ReadWarnings(task, **source, encode);
            const std::lock_guard<std::mutex> lock(warnings_lock);
            page_warnings[p] = std::move(lines);
        }
        return std::make_shared<const jb2host::Image>(std::move(*image));
    };
    jb2host::EncodeOptions options = encode.options;
    jb2host::SymbolDocumentStats stats;
    Status written;
    const size_t count = plan.pages.size();
    // A bar as a batch has (on a terminal, not with -q), over the coder's passes; the coder
    // calls one at a time.
    std::unique_ptr<ProgressBar> bar;
    const jb2host::SymbolProgress progress = [&](size_t done, size_t total) {
        if (!bar) bar = std::make_unique<ProgressBar>(total, !settings.quiet, "page passes");
        bar->Set(done);
    };
    const auto finish_bar = [&bar] {
        if (bar) bar->Finish();
    };
    if (output.pdf) {
        auto pdf_pages = jb2host::EncodeSymbolPdfPages(count, read, options, library,
                                                       JobThreads(settings), &stats, progress);
        finish_bar();
        written = pdf_pages.ok() ? jb2host::WriteJbig2PdfDocument(output.path, *pdf_pages)
                                 : Status(pdf_pages.error());
    } else {
        auto file = jb2host::EncodeSymbolJbig2Pages(count, read, options, library,
                                                    JobThreads(settings), &stats, progress);
        finish_bar();
        written = file.ok() ? jb2host::WriteWholeFile(output.path, *file) : Status(file.error());
    }
    if (!written) {
        PrintError(output.path + ": " + written.error().message);
        return kExitFailed;
    }
    if (Status delivered = streams.Deliver(); !delivered) {
        PrintError(delivered.error().message);
        return kExitFailed;
    }
    if (!settings.quiet) {
        for (const std::vector<std::string>& lines : page_warnings) {
            for (const std::string& line : lines)
                std::fprintf(stderr, "jb2: warning: %s\n", line.c_str());
        }
        size_t symbol_pages = 0;
        for (const jb2host::SymbolCodingStats& page : stats.pages)
            symbol_pages += page.symbols_used;
        std::fprintf(stderr,
                     "jb2 encode: %s, %s pixels, %s bytes in, %s bytes out, %zu symbol "
                     "coded, %s shared (%s bytes), %.2f s\n",
                     Counted(count, "pages").c_str(),
                     Grouped(std::accumulate(pixels.begin(), pixels.end(), uint64_t{0})).c_str(),
                     Grouped(bytes_in).c_str(), Grouped(jb2host::FileSize(output.path)).c_str(),
                     symbol_pages, Counted(stats.global_symbols, "symbols").c_str(),
                     Grouped(stats.global_dictionary_bytes).c_str(), SecondsSince(start));
    }
    return kExitOk;
}

// "-" among the files: standard input for an input, and for the output a JBIG2 file on standard
// output; an input that is a pipe is read once like standard input, and an output that is one
// (a FIFO, /dev/stdout) written like standard output, a PDF when its name says so. Returns an
// exit status when the run cannot go on.
std::optional<int> TakeStandardStreams(CommonSettings& settings, StandardStreams& streams) {
    std::vector<std::string>& files = settings.files;
    for (size_t i = 0; i < files.size(); ++i) {
        // Without -o DIR the last file is the output, "-" only after a single input.
        const bool last = !settings.output_dir && i + 1 == files.size();
        const bool output =
            last && (IsStandardStream(files[i]) ? files.size() == 2 : IsStreamOutput(files[i]));
        if (!output && (last || !IsStreamInput(files[i]))) continue;
        if (settings.output_dir) {
            return UsageError(StreamInOutputDirectory("encode", files[i], "OUT.jb2"));
        }
        const bool pdf = jb2host::KindFromExtension(files[i]) == FileKind::kPdf;
        Status taken = output ? streams.TakeOutput(files[i], pdf ? ".pdf" : ".jb2")
                              : streams.TakeInput(files[i], kImageKinds);
        if (!taken) {
            PrintError(taken.error().message);
            return kExitFailed;
        }
    }
    return std::nullopt;
}

int Encode(CommonSettings settings, const EncodeArguments& arguments) {
    const auto start = std::chrono::steady_clock::now();
    auto encode = Resolve(arguments, settings.max_pixels);
    if (!encode.ok()) return UsageError(encode.error().message);
    StandardStreams streams;
    if (auto stopped = TakeStandardStreams(settings, streams)) return *stopped;
    auto outputs = PlanOutputs(settings, encode->options.symbols);
    if (!outputs.ok()) return UsageError(outputs.error().message);
    if (!CheckTpgdon(*outputs, *encode, settings.quiet)) return kExitUsage;
    auto library = jb2host::FilterLibrary::Shared();
    if (!library.ok()) {
        PrintError(library.error().message);
        return kExitFailed;
    }
    auto plan = PlanPages(*outputs, settings, encode->read, encode->options.symbols);
    if (!plan.ok()) {
        PrintError(plan.error().message);
        return kExitFailed;
    }
    if (plan->refusal) return UsageError(*plan->refusal);
    if (!MadeOutputDirectory(settings.output_dir)) return kExitFailed;
    if (plan->outputs.size() == 1 && plan->outputs.front().document) {
        return EncodeDocument(*plan, *encode, settings, **library, streams, start);
    }
    const bool batch = settings.output_dir || plan->of_pages;
    std::vector<std::optional<PdfPage>> coded(plan->pages.size());
    MemoryBudget budget(encode->memory_budget);
    BatchOptions options = BatchOptionsFor(settings, plan->of_pages ? "pages" : "files");
    options.progress = options.progress && batch;
    options.name = [&](size_t i) {
        const PageTask& task = plan->pages[i];
        return task.input_pages > 1 ? task.input + " page " + std::to_string(task.page + 1)
                                    : task.input;
    };
    BatchTotals totals = RunBatch(
        plan->pages.size(),
        [&](size_t i) {
            const PageTask& task = plan->pages[i];
            return EncodePage(task, plan->outputs[task.output], *encode, **library, coded[i],
                              budget);
        },
        options);
    const size_t unwritten = WritePdfs(*plan, coded, totals);
    totals.failed += plan->failed_inputs;
    totals.count += plan->failed_inputs;
    const bool complete = totals.failed == 0 && unwritten == 0;
    // A stream output gets the file once complete; the summary follows only its delivery.
    if (complete) {
        if (Status delivered = streams.Deliver(); !delivered) {
            PrintError(delivered.error().message);
            return kExitFailed;
        }
    }
    if (!settings.quiet) {
        if (batch) {
            PrintSummary("encode", options.unit, totals, SecondsSince(start), true);
        } else {
            PrintChosen("encode", totals);
        }
    }
    return complete ? kExitOk : kExitFailed;
}

}  // namespace

Command AddEncodeCommand(CLI::App& jb2) {
    CLI::App* encode = AddCommand(
        jb2, {"encode", "PBM, PNG or TIFF to JBIG2, or to a PDF of JBIG2 pages",
              "jb2 encode [OPTIONS] IN OUT.jb2\n"
              "       jb2 encode [OPTIONS] IN... OUT.pdf\n"
              "       jb2 encode [OPTIONS] -o DIR IN...",
              "Encodes PBM (P1 or P4), PNG and TIFF pages as JBIG2. OUT.pdf gets every page of\n"
              "every input, in order, each page one JBIG2 image; the pages are encoded in\n"
              "parallel (-j). A .jb2 file holds one page: with -o DIR the pages of a\n"
              "multi-page input go to DIR/STEM-0001.jb2, DIR/STEM-0002.jb2 and on. A P4 PBM is\n"
              "read through a memory mapping and TIFF rows stream from libtiff.\n"});
    auto settings = std::make_shared<CommonSettings>();
    auto arguments = std::make_shared<EncodeArguments>();
    const auto add_options = [encode, settings, arguments] {
        AddEncodeOptions(*encode, *arguments);
        AddCommonOptions(*encode, *settings, {"jb2", "pdf"},
                         "no warnings, no progress bar and no summary");
    };
    return {encode, add_options, [settings, arguments] { return Encode(*settings, *arguments); },
            &settings->files};
}

}  // namespace jb2cli
