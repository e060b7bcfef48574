// jb2 encode: PBM, PNG or TIFF to JBIG2 or PDF, for one file or a batch (-o DIR).
#include <cstdio>
#include <memory>

#include "commands.h"
#include "convert_settings.h"
#include "jb2host/files.h"

namespace jb2cli {

using jb2host::FileKind;
using jb2host::FilterLibrary;
using jb2host::Result;

namespace {

constexpr uint32_t kDefaultDpi = 72;

JobResult EncodeOne(const Job& job, const EncodeSettings& settings,
                    const jb2host::FilterLibrary& library) {
    JobResult result;
    auto source = jb2host::OpenRowSource(job.input, settings.read);
    if (!source.ok()) {
        result.error = source.error().message;
        return result;
    }
    jb2host::EncodeOptions options = settings.options;
    const jb2host::ImageShape shape = (*source)->shape();
    if (!options.dpi_x) {
        const bool known = shape.dpi_x != 0 && shape.dpi_y != 0;
        options.dpi_x = known ? shape.dpi_x : kDefaultDpi;
        options.dpi_y = known ? shape.dpi_y : kDefaultDpi;
    }
    Result<jb2host::EncodeStats> stats = jb2host::MakeError("");
    if (jb2host::KindFromExtension(job.output) == FileKind::kPdf) {
        stats = jb2host::EncodeJbig2Pdf(**source, job.output, options, library, settings.force);
    } else {
        stats = jb2host::EncodeJbig2File(**source, job.output, options, library);
    }
    if (!stats.ok()) {
        result.error = stats.error().message;
        return result;
    }
    result.ok = true;
    result.pixels = uint64_t{shape.width} * shape.height;
    result.bytes_in = jb2host::FileSize(job.input);
    result.bytes_out = stats->bytes_out;
    if (stats->default_bytes) {
        result.encoding = "GBTEMPLATE " + std::to_string(stats->gb_template) + ", AT " +
                          jb2host::AtPixelsText(stats->at, stats->gb_template);
        result.coded_bytes = stats->coded_bytes;
        result.default_bytes = *stats->default_bytes;
    }
    return result;
}

// TPGDON is refused for PDF output unless --force, and warned about for JBIG2 files.
bool CheckTpgdon(const std::vector<Job>& jobs, const EncodeSettings& encode, bool quiet) {
    if (!encode.options.tpgdon) return true;
    bool any_pdf = false, any_jbig2 = false;
    for (const Job& job : jobs) {
        (jb2host::KindFromExtension(job.output) == FileKind::kPdf ? any_pdf : any_jbig2) = true;
    }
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

int Encode(const CommonSettings& settings, const EncodeArguments& arguments) {
    auto encode = Resolve(arguments, settings.max_pixels);
    if (!encode.ok()) return UsageError(encode.error().message);
    const std::string extension = "." + settings.format.value_or("jb2");
    auto jobs = MakeJobs("encode", settings, extension);
    if (!jobs.ok()) return UsageError(jobs.error().message);
    for (const Job& job : *jobs) {
        const FileKind kind = jb2host::KindFromExtension(job.output);
        if (kind == FileKind::kPbm || kind == FileKind::kPng || kind == FileKind::kTiff) {
            return UsageError(job.output + ": encode writes JBIG2 (.jb2) or PDF (.pdf); to get a " +
                              jb2host::KindName(kind) + " file, use jb2 decode");
        }
        if (job.output == "-") {
            return UsageError("encode cannot write to standard output; name a .jb2 or .pdf file");
        }
    }
    if (!CheckTpgdon(*jobs, *encode, settings.quiet)) return kExitUsage;
    return RunJobs("encode", *jobs, settings, [&](const Job& job, const FilterLibrary& filter) {
        return EncodeOne(job, *encode, filter);
    });
}

}  // namespace

Command AddEncodeCommand(CLI::App& jb2) {
    CLI::App* encode = AddCommand(
        jb2, {"encode", "PBM, PNG or TIFF to JBIG2, or to a PDF of JBIG2 pages",
              "jb2 encode [OPTIONS] IN OUT.jb2|OUT.pdf\n       jb2 encode [OPTIONS] -o DIR IN...",
              "Encodes a PBM (P1 or P4), PNG or TIFF image as JBIG2, or as a PDF holding the\n"
              "JBIG2 stream when OUT ends in .pdf. A P4 PBM is read through a memory mapping,\n"
              "row by row.\n"});
    auto settings = std::make_shared<CommonSettings>();
    auto arguments = std::make_shared<EncodeArguments>();
    AddEncodeOptions(*encode, *arguments);
    AddCommonOptions(*encode, *settings, {"jb2", "pdf"},
                     "no warnings, no progress bar and no summary");
    return {encode, [settings, arguments] { return Encode(*settings, *arguments); },
            &settings->files};
}

}  // namespace jb2cli
