// jb2 decode: JBIG2 to PBM, PNG or TIFF, for one file or a batch (-o DIR).
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "commands.h"
#include "convert_settings.h"
#include "jb2host/documents/documents.h"
#include "jb2host/system/files.h"
#include "pdf_commands.h"
#include "standard_streams.h"

namespace jb2cli {

using jb2host::FileKind;
using jb2host::Result;
using jb2host::RowSink;
using jb2host::Status;

void PrintError(const std::string& message) {
    std::fprintf(stderr, "jb2: %s\n", ShownNames(message).c_str());
}

namespace {

// The kinds decode writes, in the order --format lists them (the first is the default).
struct OutputKind {
    const char* format;
    FileKind kind;
};
constexpr OutputKind kOutputKinds[] = {
    {"pbm", FileKind::kPbm}, {"png", FileKind::kPng}, {"tif", FileKind::kTiff}};

Result<std::unique_ptr<RowSink>> CreateSink(FileKind kind, std::FILE* stream,
                                            const std::string& name) {
    switch (kind) {
        case FileKind::kPng:
            return std::unique_ptr<RowSink>(std::make_unique<jb2host::PngSink>(stream, name));
        case FileKind::kTiff:
            return jb2host::CreateTiffSink(stream, name);
        default:
            return std::unique_ptr<RowSink>(std::make_unique<jb2host::PbmSink>(stream, name));
    }
}

// The kind of image the output gets: the one its name says; PBM for standard output, and for
// another stream output whose name says none (/dev/stdout, a FIFO).
FileKind OutputKindOf(const std::string& output) {
    const FileKind kind =
        IsStandardStream(output) ? FileKind::kPbm : jb2host::KindFromExtension(output);
    for (const OutputKind& written : kOutputKinds) {
        if (written.kind == kind) return kind;
    }
    return IsStreamOutput(output) ? FileKind::kPbm : FileKind::kUnknown;
}

// Decodes into a stream output, row by row as standard output is written: a failure leaves what
// was written (a pipe cannot take it back) and is reported.
Result<jb2host::Jbig2Info> DecodeIntoStream(const Job& job, const jb2host::DecodeOptions& options) {
    Result<OutputStream> stream = OpenStreamOutput(job.output);
    if (!stream.ok()) return stream.error();
    const std::string shown = IsStandardStream(job.output) ? "standard output" : job.output;
    const FileKind kind = OutputKindOf(job.output);
    if (kind == FileKind::kTiff && lseek(fileno(stream->get()), 0, SEEK_CUR) < 0) {
        return jb2host::MakeError(shown +
                                  ": a TIFF file is written out of order, which a pipe cannot "
                                  "take: write .pbm or .png there, or a regular file");
    }
    Result<jb2host::Jbig2Info> info = [&]() -> Result<jb2host::Jbig2Info> {
        auto sink = CreateSink(kind, stream->get(), shown);
        if (!sink.ok()) return sink.error();
        return jb2host::DecodeJbig2(job.input, **sink, options);
    }();
    if (!info.ok()) return info;
    if (std::fclose(stream->release()) != 0) {
        return jb2host::ErrnoError("cannot write " + shown, errno);
    }
    return info;
}

// Decodes into the output, which appears only when complete; a stream output ("-", a FIFO)
// gets its rows as they come. The filter is loaded only for a file of its shape.
Result<jb2host::Jbig2Info> DecodeInto(const Job& job, bool stream_output,
                                      const jb2host::DecodeOptions& options) {
    if (stream_output) return DecodeIntoStream(job, options);
    Result<jb2host::AtomicOutput> output = jb2host::AtomicOutput::Create(job.output);
    if (!output.ok()) return output.error();
    Result<std::FILE*> stream = output->stream();
    if (!stream.ok()) return stream.error();
    auto sink = CreateSink(OutputKindOf(job.output), *stream, job.output);
    if (!sink.ok()) return sink.error();
    Result<jb2host::Jbig2Info> info = jb2host::DecodeJbig2(job.input, **sink, options);
    if (!info.ok()) return info;
    if (Status committed = output->Commit(); !committed) return committed.error();
    return info;
}

JobResult DecodeOne(const Job& job, const CommonSettings& settings) {
    jb2host::DecodeOptions options;
    options.max_pixels = settings.max_pixels;
    options.page = job.page;
    JobResult result;
    const bool stream_output = IsStreamOutput(job.output);
    Result<jb2host::Jbig2Info> info = DecodeInto(job, stream_output, options);
    if (!info.ok()) {
        result.error = info.error().message;
        return result;
    }
    result.ok = true;
    result.pixels = uint64_t{info->width} * info->height;
    if (job.page <= 1) result.bytes_in = info->file_size;  // a file's pages count it once
    result.bytes_out = stream_output ? 0 : jb2host::FileSize(job.output);
    return result;
}

// With -o DIR, a file of several pages gives DIR/STEM-0001.EXT and on, one job per page.
Result<std::vector<Job>> ExpandPages(const std::vector<Job>& jobs, const std::string& extension) {
    std::vector<Job> expanded;
    for (const Job& job : jobs) {
        Result<jb2host::Jbig2Info> info = jb2host::InspectJbig2(job.input);
        if (!info.ok() || info->page_count <= 1) {
            expanded.push_back(job);  // a failure is reported by the job itself
            continue;
        }
        const std::filesystem::path output(job.output);
        const std::string stem = output.stem().string();
        for (uint32_t page = 1; page <= info->page_count; ++page) {
            char number[16];
            std::snprintf(number, sizeof number, "-%04u", page);
            expanded.push_back(
                {job.input, (output.parent_path() / (stem + number + extension)).string(), page});
        }
    }
    return expanded;
}

// jb2 decode IN.pdf -o DIR: the PDF's JBIG2 images (with --all its 1-bit images) as files.
int DecodePdfImages(const CommonSettings& settings, const std::string& pdf, bool all,
                    uint64_t memory_budget) {
    PdfDecodeRequest request;
    request.input = pdf;
    request.output_dir = *settings.output_dir;
    request.format = settings.format.value_or(kOutputKinds[0].format);
    request.all = all;
    request.quiet = settings.quiet;
    request.read.max_pixels = settings.max_pixels;
    request.read.memory_budget = memory_budget;
    return DecodePdf(request);
}

// A decode's blocks of 64 KiB and more (a region's MQ contexts, a halftone region, a
// dictionary's symbols grown past it) get mappings of their own, returned whole when freed:
// in glibc's heap the space they leave is held, resident, to the end of the run, and glibc's
// own threshold starts at 128 KiB. A page's peak 100 to 250 KB lower.
constexpr int kDecodeMmapThreshold = 64 * 1024;

int Decode(CommonSettings settings, bool all, uint64_t memory_budget) {
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, kDecodeMmapThreshold);
#endif
    StandardStreams streams;
    // "-" or a pipe as the input is read once into a file first, before anything looks at it.
    for (std::string& file : settings.files) {
        // Without -o DIR the second file is the output ("-": PBM to standard output).
        if (!settings.output_dir && &file != &settings.files.front()) break;
        if (!IsStreamInput(file)) continue;
        if (settings.output_dir) return UsageError(StreamInOutputDirectory("decode", file, "OUT"));
        if (Status taken = streams.TakeInput(file, kJbig2OrPdf); !taken) {
            PrintError(taken.error().message);
            return kExitFailed;
        }
    }
    // A PDF's images go into a directory, each PDF's in turn; JBIG2 files then as a batch.
    std::vector<std::string> pdfs;
    const size_t inputs = settings.output_dir ? settings.files.size() : 1;
    for (size_t i = 0; i < inputs && i < settings.files.size(); ++i) {
        if (IsPdfFile(settings.files[i])) pdfs.push_back(settings.files[i]);
    }
    if (!pdfs.empty() && !settings.output_dir) {
        // -o DIR names the images after the PDF, which "-" or a pipe does not give.
        const std::string shown = ShownNames(pdfs.front());
        const std::string pdf = shown == pdfs.front() ? shown : "IN.pdf";
        return UsageError(shown + " is a PDF: its images go into a directory, one file each: " +
                          (pdf == shown ? "" : "save it as a file and run ") + "jb2 decode " + pdf +
                          " -o DIR (--all for every 1-bit image)");
    }
    int status = kExitOk;
    for (const std::string& pdf : pdfs)
        status = std::max(status, DecodePdfImages(settings, pdf, all, memory_budget));
    std::erase_if(settings.files, [&](const std::string& file) {
        return std::find(pdfs.begin(), pdfs.end(), file) != pdfs.end();
    });
    if (!pdfs.empty() && settings.files.empty()) return status;
    std::string extension = std::string(".") + kOutputKinds[0].format;
    if (settings.format) extension = "." + *settings.format;
    auto jobs = MakeJobs("decode", settings, extension);
    if (!jobs.ok()) return UsageError(jobs.error().message);
    if (settings.output_dir) {
        Result<std::vector<Job>> pages = ExpandPages(*jobs, extension);
        if (!pages.ok()) {
            PrintError(pages.error().message);
            return kExitFailed;
        }
        *jobs = std::move(*pages);
        if (Status distinct = CheckDistinctOutputs(*jobs); !distinct) {
            return UsageError(distinct.error().message);
        }
    }
    for (const Job& job : *jobs) {
        if (OutputKindOf(job.output) == FileKind::kUnknown) {
            return UsageError(job.output +
                              ": the output must end in .pbm, .png or .tif (or be - for PBM on "
                              "standard output)");
        }
    }
    if (!MadeOutputDirectory(settings.output_dir)) return kExitFailed;
    return std::max(status, RunEachJob("decode", *jobs, settings,
                                       [&](const Job& job) { return DecodeOne(job, settings); }));
}

}  // namespace

Command AddDecodeCommand(CLI::App& jb2) {
    CLI::App* decode = AddCommand(
        jb2, {"decode", "JBIG2 to PBM, PNG or TIFF",
              "jb2 decode [OPTIONS] IN.jb2 OUT\n       jb2 decode [OPTIONS] -o DIR IN.jb2...\n"
              "       jb2 decode [OPTIONS] -o DIR [--all] IN.pdf",
              "Decodes JBIG2 files. OUT ending in .png gets a 1-bit PNG, .tif a CCITT Group 4\n"
              "TIFF, .pbm a PBM (P4); OUT - writes PBM to standard output, as does a FIFO,\n"
              "/dev/stdout or >(cmd) whose name says no kind (.png: PNG), in place. Each row\n"
              "is written as the filter delivers it. Any JBIG2 file is read (every segment\n"
              "kind, both organisations); a file of several pages wants -o DIR, which gets\n"
              "DIR/STEM-0001.EXT and on.\n"
              "\n"
              "jb2 decode IN.pdf -o DIR writes each JBIG2 image of the PDF (with --all: each\n"
              "1-bit image jb2 can decode) into DIR/IN-pPPPP-iN.EXT as it shows: 1 = dark after\n"
              "/Decode, /BlackIs1, image mask or palette. Images jb2 cannot decode are reported\n"
              "one line each and skipped (exit status 1).\n"});
    auto settings = std::make_shared<CommonSettings>();
    auto all = std::make_shared<bool>(false);
    auto memory = std::make_shared<uint64_t>(jb2host::PdfReadOptions{}.memory_budget);
    const auto add_options = [decode, settings, all, memory] {
        std::vector<std::string> formats;
        for (const OutputKind& kind : kOutputKinds) formats.emplace_back(kind.format);
        AddCommonOptions(*decode, *settings, formats, "no progress bar and no summary");
        decode->add_flag("--all", *all,
                         "with IN.pdf: every 1-bit image jb2 can decode, not only the JBIG2 ones");
        AddMemoryOption(*decode, *memory,
                        "with IN.pdf, what qpdf may hold whole to read it, in MiB: a PDF\n"
                        "whose cross-reference or object streams expand past it is refused");
    };
    return {decode, add_options,
            [settings, all, memory] { return Decode(*settings, *all, *memory); }, &settings->files};
}

}  // namespace jb2cli
