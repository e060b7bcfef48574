// jb2 decode and jb2 encode, for one file or a batch (-o DIR).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "args.h"
#include "batch.h"
#include "commands.h"
#include "jb2host/files.h"
#include "jb2host/image_files.h"
#include "jb2host/jbig2.h"

namespace jb2cli {

namespace fs = std::filesystem;
using jb2host::FileKind;
using jb2host::Result;
using jb2host::Status;

// The message goes in as an argument of "%s" and never as the format itself, so a percent sign in
// a file name or an option value is printed as it stands. Writing to stderr also keeps messages
// out of a PBM that decode sends to standard output.
void PrintError(const std::string& message) {
    std::fprintf(stderr, "jb2: %s\n", message.c_str());
}

namespace {

// 2^30 is 1073741824, the number both help texts give as the default; change them together. A page
// of 32768 by 32768 pixels reaches it exactly.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 30;
// EncodeOne falls back on this when neither --dpi nor the input supplies a resolution.
constexpr uint32_t kDefaultDpi = 72;

constexpr const char* kDecodeHelp =
    "Usage: jb2 decode [OPTIONS] IN.jb2 OUT\n"
    "       jb2 decode [OPTIONS] -o DIR IN.jb2...\n"
    "\n"
    "Decodes JBIG2 files. OUT ending in .png gets a 1-bit PNG, .pbm a PBM (P4); OUT - writes\n"
    "PBM to standard output. Each row is written as the filter delivers it.\n"
    "\n"
    "Options:\n"
    "  -o, --output-dir DIR  decode every input into DIR (name of the input, new extension)\n"
    "  --format pbm|png      the output format with -o (default pbm)\n"
    "  -j, --jobs N          worker threads with -o (default: the number of processors)\n"
    "  --max-pixels N        refuse pages of more than N pixels before decoding\n"
    "                        (default 1073741824 = 2^30; 0: no limit)\n"
    "  -q, --quiet           no progress bar and no summary\n"
    "  -h, --help            this text\n";

constexpr const char* kEncodeHelp =
    "Usage: jb2 encode [OPTIONS] IN OUT.jb2|OUT.pdf\n"
    "       jb2 encode [OPTIONS] -o DIR IN...\n"
    "\n"
    "Encodes a PBM (P1 or P4) or PNG image as JBIG2, or as a one-page PDF holding the JBIG2\n"
    "stream when OUT ends in .pdf. A P4 PBM is read through a memory mapping, row by row.\n"
    "\n"
    "Options:\n"
    "  --template 0|1|2|3|auto  GBTEMPLATE (default 0); auto tries all four and keeps the\n"
    "                        smallest (it never turns TPGDON on)\n"
    "  --at X,Y[,X,Y,X,Y,X,Y]   AT pixels A1 (to A4 for template 0); each must lie above the\n"
    "                        row (Y < 0) or left on it (Y = 0, X < 0); X and Y from -128 to 127.\n"
    "                        Default: (3,-1) (-3,-1) (2,-2) (-2,-2) for template 0, (3,-1)\n"
    "                        for 1, (2,-1) for 2 and 3\n"
    "  -O, --optimize[=max]  choose the template and AT pixels that code this image smallest,\n"
    "                        in a small multiple of a plain encode's time; --optimize=max\n"
    "                        (-O2) searches much wider on every processor, for archives.\n"
    "                        The result is never larger than without it; the choice is\n"
    "                        shown in the summary. With --template auto or --at, those\n"
    "                        settings are tried too\n"
    "  --tpgdon              typical prediction; other JBIG2 readers may decode such files\n"
    "                        differently, so it is refused for PDF output unless --force\n"
    "  --force               allow --tpgdon with PDF output\n"
    "  --no-marker           end the coded data without the 0xFF 0xAC marker\n"
    "  --no-file-header      leave out the file header\n"
    "  --no-end-of-page      leave out the end of page segment\n"
    "  --no-end-of-file      leave out the end of file segment\n"
    "  --dpi X[,Y]           resolution to record (default: the input's when it carries one,\n"
    "                        as a PNG pHYs chunk does, else 72)\n"
    "  --threshold N         grey and colour PNG pixels darker than N% are black (default 50)\n"
    "  -o, --output-dir DIR  encode every input into DIR (name of the input, new extension)\n"
    "  --format jb2|pdf      the output format with -o (default jb2)\n"
    "  -j, --jobs N          worker threads with -o (default: the number of processors)\n"
    "  --max-pixels N        refuse inputs of more than N pixels (default 2^30; 0: no limit)\n"
    "  -q, --quiet           no warnings, no progress bar and no summary\n"
    "  -h, --help            this text\n";

// RunDecode parses with this list as it is, while EncodeOptionSpecs extends a copy, so an option
// added here appears in both commands and belongs in both help texts.
const std::vector<OptionSpec> kCommonOptions = {
    {"--output-dir", "-o", true}, {"--format", "", true},   {"--jobs", "-j", true},
    {"--max-pixels", "", true},   {"--quiet", "-q", false}, {"--help", "-h", false},
};

std::vector<OptionSpec> EncodeOptionSpecs() {
    std::vector<OptionSpec> specs = kCommonOptions;
    // --optimize is the one entry that sets the fourth member: it may stand alone or carry a
    // value, and ParseOptimize therefore has to accept an empty text.
    specs.insert(specs.end(), {{"--template", "", true},
                               {"--at", "", true},
                               {"--optimize", "-O", false, true},
                               {"--tpgdon", "", false},
                               {"--force", "", false},
                               {"--no-marker", "", false},
                               {"--no-file-header", "", false},
                               {"--no-end-of-page", "", false},
                               {"--no-end-of-file", "", false},
                               {"--dpi", "", true},
                               {"--threshold", "", true}});
    return specs;
}

// Options shared by decode and encode.
struct CommonSettings {
    // Being set is what selects batch mode: MakeJobs and RunJobs both branch on it, and they must
    // agree, because the single-file path of RunJobs looks at the first job alone.
    std::optional<std::string> output_dir;
    // Stays empty unless --format was given, so that MakeJobs can refuse it without -o; the
    // default extension is chosen in RunDecode and RunEncode.
    std::optional<std::string> format;
    // ReadCommon replaces this with the processor count or the value of --jobs. It has an effect
    // with -o alone, since a single file runs on the calling thread.
    unsigned jobs = 1;
    uint64_t max_pixels = kDefaultMaxPixels;
    bool quiet = false;
};

// Starts from the defaults and overwrites a setting when its option is present. The first value
// that does not parse ends the reading with its error, which the callers turn into a usage exit.
Result<CommonSettings> ReadCommon(const Arguments& args) {
    CommonSettings settings;
    settings.output_dir = args.value("--output-dir");
    settings.format = args.value("--format");
    settings.quiet = args.has("--quiet");
    // hardware_concurrency may return 0 when the number is unknown; the max keeps at least one
    // worker.
    settings.jobs = std::max(1u, std::thread::hardware_concurrency());
    if (auto jobs = args.value("--jobs")) {
        // The limit of 1024 also makes the later cast to unsigned lossless. Zero passes this limit
        // and so gets a check of its own.
        auto value = ParseUnsigned("--jobs", *jobs, 1024);
        if (!value.ok()) return value.error();
        if (*value == 0) return jb2host::MakeError("--jobs wants at least 1 thread");
        settings.jobs = static_cast<unsigned>(*value);
    }
    if (auto max = args.value("--max-pixels")) {
        // The whole 64-bit range is allowed, and 0 is kept as given: it is the documented way to
        // ask for no limit, so it must not be replaced by the default here.
        auto value = ParseUnsigned("--max-pixels", *max, UINT64_MAX);
        if (!value.ok()) return value.error();
        settings.max_pixels = *value;
    }
    return settings;
}

// The jobs: IN OUT, or -o DIR with inputs, each output named after its input.
Result<std::vector<Job>> MakeJobs(const std::string& command, const Arguments& args,
                                  const CommonSettings& settings, const std::string& extension) {
    const std::vector<std::string>& positional = args.positional();
    std::vector<Job> jobs;
    // Without -o the two positional arguments are input and output, and the result is exactly one
    // job, which RunJobs relies on when it takes jobs[0].
    if (!settings.output_dir) {
        if (settings.format) {
            return jb2host::MakeError(
                "--format goes with -o DIR; for one file the output's "
                "extension says the format");
        }
        if (positional.size() != 2) {
            return jb2host::MakeError(command +
                                      " wants IN OUT, or -o DIR with the inputs; see "
                                      "jb2 " +
                                      command + " --help");
        }
        jobs.push_back({positional[0], positional[1]});
        return jobs;
    }
    if (positional.empty()) {
        return jb2host::MakeError(command + " -o DIR wants at least one input");
    }
    std::error_code error;
    // The error_code overload reports a failed lookup as false instead of throwing, so a missing
    // path and a plain file both end in this message. No directory is created here.
    if (!fs::is_directory(*settings.output_dir, error)) {
        return jb2host::MakeError(*settings.output_dir + ": not a directory (create it first)");
    }
    // Output paths seen so far. Inputs from different directories lose their directory below, so
    // a/x.png and b/x.png would both become DIR/x.jb2; the second insert fails and the whole run
    // is refused before a job starts.
    std::set<std::string> outputs;
    for (const std::string& input : positional) {
        // filename() drops the input's directory and replace_extension swaps the last extension
        // only: with -o out and ".pbm", scans/page.v2.jb2 becomes out/page.v2.pbm.
        const std::string output = (fs::path(*settings.output_dir) /
                                    fs::path(input).filename().replace_extension(extension))
                                       .string();
        if (!outputs.insert(output).second) {
            return jb2host::MakeError("two inputs would both be written to " + output +
                                      "; give them different names or use separate runs");
        }
        jobs.push_back({input, output});
    }
    return jobs;
}

// Runs one job directly or hands the list to RunBatch, and reduces the outcome to an exit code.
// The list must not be empty. With -o, run is meant for several worker threads, so what it
// captures has to be fit for reading from all of them at once.
int RunJobs(const std::string& verb, const std::vector<Job>& jobs, const CommonSettings& settings,
            const std::function<JobResult(const Job&)>& run) {
    if (!settings.output_dir) {
        const JobResult result = run(jobs[0]);
        if (!result.ok) {
            PrintError(result.error);
            return kExitFailed;
        }
        // Only EncodeOne fills in an encoding, and only when the encoder reported a size to
        // compare with, so a decode has no choice to show on this line.
        const std::string chosen = ChosenEncodings({result});
        if (!settings.quiet && !chosen.empty()) {
            std::fprintf(stderr, "jb2 %s: %s\n", verb.c_str(), chosen.c_str());
        }
        return kExitOk;
    }
    BatchOptions options;
    options.threads = settings.jobs;
    options.progress = !settings.quiet;
    options.summary = !settings.quiet;
    options.verb = verb;
    // One failed job is enough for a failing exit code, as RunBatch has to return 0 for kExitOk.
    return RunBatch(jobs, run, options) == 0 ? kExitOk : kExitFailed;
}

// --- decode ------------------------------------------------------------------------------

JobResult DecodeOne(const Job& job, const CommonSettings& settings,
                    const jb2host::FilterLibrary& library) {
    // ok is set at the very end, so each early return below needs to fill in nothing but the error
    // text.
    JobResult result;
    jb2host::DecodeOptions options;
    options.max_pixels = settings.max_pixels;
    // Holds an error until one of the branches assigns the outcome of DecodeJbig2; each path that
    // reaches the check after them has replaced it.
    Result<jb2host::Jbig2Info> info = jb2host::MakeError("");
    // Standard output is a stream that cannot be taken back or renamed, so this branch writes
    // straight to it, without AtomicOutput and without a commit.
    if (job.output == "-") {
        jb2host::PbmSink sink(stdout, "standard output");
        info = jb2host::DecodeJbig2(job.input, sink, options, library);
    } else {
        // The output is opened before decoding, so a target that cannot be written is reported
        // without spending time on the input.
        Result<jb2host::AtomicOutput> output = jb2host::AtomicOutput::Create(job.output);
        if (!output.ok()) {
            result.error = output.error().message;
            return result;
        }
        Result<std::FILE*> stream = output->stream();
        if (!stream.ok()) {
            result.error = stream.error().message;
            return result;
        }
        // RunDecode has already refused extensions other than .png and .pbm, which is why the else
        // branch can take PBM for granted.
        if (jb2host::KindFromExtension(job.output) == FileKind::kPng) {
            jb2host::PngSink sink(*stream, job.output);
            info = jb2host::DecodeJbig2(job.input, sink, options, library);
        } else {
            jb2host::PbmSink sink(*stream, job.output);
            info = jb2host::DecodeJbig2(job.input, sink, options, library);
        }
        // Commit comes after a successful decode and after the sink of either branch has gone out
        // of scope. Committing earlier could put an unfinished image under the final name.
        if (info.ok()) {
            if (Status committed = output->Commit(); !committed) {
                result.error = committed.error().message;
                return result;
            }
        }
    }
    if (!info.ok()) {
        result.error = info.error().message;
        return result;
    }
    result.ok = true;
    // Widening one factor first makes the product 64 bits wide: 65536 by 65536 gives 4294967296,
    // where 32-bit arithmetic would wrap to 0.
    result.pixels = uint64_t{info->width} * info->height;
    result.bytes_in = info->file_size;
    // Read after the commit, when the file stands under its final name. There is no file to
    // measure for standard output, so that case counts as 0.
    result.bytes_out = job.output == "-" ? 0 : jb2host::FileSize(job.output);
    return result;
}

// --- encode ------------------------------------------------------------------------------

struct EncodeSettings {
    // Shared by all jobs of a run; EncodeOne copies it before filling in what depends on the
    // image.
    jb2host::EncodeOptions options;
    // Goes to OpenRowSource rather than to the encoder: the pixel limit and the black threshold
    // act while the input is read.
    jb2host::ReadOptions read;
    // Matters for PDF output only: RunEncode tests it together with --tpgdon, and EncodeOne passes
    // it on to EncodeJbig2Pdf.
    bool force = false;
};

// --optimize, -O, -O1 and --optimize=fast: the quick search; --optimize=max and -O2: the wide.
Result<jb2host::Optimize> ParseOptimize(const std::string& text) {
    // The text is what follows the option's name: -O2 arrives as "2" and --optimize=max as "max",
    // so both spellings meet in one comparison.
    if (text.empty() || text == "1" || text == "fast") return jb2host::Optimize::kFast;
    if (text == "2" || text == "max") return jb2host::Optimize::kMax;
    return jb2host::MakeError("--optimize wants no value, =max or =fast (-O, -O2), not \"" + text +
                              "\"");
}

// Turns encode's own options into settings, checking each value by itself first and the
// combination last. --template has to be read before --at, because the template decides how many
// AT pixels are accepted and which defaults fill the rest.
Result<EncodeSettings> ReadEncodeSettings(const Arguments& args, uint64_t max_pixels) {
    EncodeSettings settings;
    jb2host::EncodeOptions& options = settings.options;
    if (auto text = args.value("--template")) {
        if (*text == "auto") {
            options.gb_template = jb2host::kAutoTemplate;
        } else {
            auto value = ParseUnsigned("--template", *text, 3);
            if (!value.ok()) {
                return jb2host::MakeError("--template wants 0, 1, 2, 3 or auto, not \"" + *text +
                                          "\"");
            }
            options.gb_template = static_cast<int>(*value);
        }
    }
    if (auto text = args.value("--at")) {
        auto values = ParseIntegerList("--at", *text);
        if (!values.ok()) return values.error();
        // Two numbers make one pair and eight make four; other counts, such as 4 for two pairs,
        // are refused rather than filled up.
        if (values->size() != 2 && values->size() != 8) {
            return jb2host::MakeError(
                "--at wants one pair X,Y (A1) or four pairs (A1 to A4), "
                "not " +
                std::to_string(values->size()) + " numbers");
        }
        // With auto the template is still open, so the pixels are laid out as for template 0,
        // which has room for all four pairs.
        const int base = options.gb_template == jb2host::kAutoTemplate ? 0 : options.gb_template;
        // Starting from the defaults lets a single pair replace A1 alone: by the defaults in the
        // help text, "5,-1" for template 0 gives (5,-1) (-3,-1) (2,-2) (-2,-2).
        std::array<jb2host::AtPixel, 4> at = jb2host::DefaultAtPixels(base);
        if (base != 0 && values->size() == 8) {
            return jb2host::MakeError("template " + std::to_string(base) +
                                      " uses one AT pixel; give --at X,Y");
        }
        for (size_t i = 0; i < values->size(); ++i) {
            const long v = (*values)[i];
            // These are the limits of int8_t, so the cast below keeps the value. Whether the pixel
            // lies above or left of the coded one is not tested in this loop.
            if (v < -128 || v > 127) {
                return jb2host::MakeError("--at: " + std::to_string(v) + " is outside -128 to 127");
            }
            // Even positions are X and odd ones Y of pair i / 2: the sixth number, i = 5, goes to
            // at[2].y, the Y of A3.
            int8_t& field = i % 2 == 0 ? at[i / 2].x : at[i / 2].y;
            field = static_cast<int8_t>(v);
        }
        options.at = at;
    }
    if (auto text = args.value("--optimize")) {
        auto level = ParseOptimize(*text);
        if (!level.ok()) return level.error();
        options.optimize = *level;
    }
    options.tpgdon = args.has("--tpgdon");
    options.no_marker = args.has("--no-marker");
    options.no_file_header = args.has("--no-file-header");
    options.no_end_of_page = args.has("--no-end-of-page");
    options.no_end_of_file = args.has("--no-end-of-file");
    settings.force = args.has("--force");
    if (auto text = args.value("--dpi")) {
        auto values = ParseIntegerList("--dpi", *text);
        if (!values.ok()) return values.error();
        if (values->size() > 2) return jb2host::MakeError("--dpi wants X or X,Y");
        for (long v : *values) {
            if (v < 1 || v > 1000000) {
                return jb2host::MakeError("--dpi: " + std::to_string(v) +
                                          " is outside 1 to 1000000");
            }
        }
        // With one number, front and back are the same element, so "300" records 300 by 300, while
        // "300,600" records 300 across and 600 down.
        options.dpi_x = static_cast<uint32_t>(values->front());
        options.dpi_y = static_cast<uint32_t>(values->back());
    }
    if (auto text = args.value("--threshold")) {
        auto value = ParseUnsigned("--threshold", *text, 100);
        if (!value.ok()) {
            // The parser's own error is replaced so that the message speaks of a percentage.
            return jb2host::MakeError("--threshold wants a percentage from 0 to 100, not \"" +
                                      *text + "\"");
        }
        settings.read.threshold_percent = static_cast<int>(*value);
    }
    settings.read.max_pixels = max_pixels;
    // Runs after all options are in place, since it judges them together. A bad combination thus
    // ends as a usage error before an input is opened.
    if (Status checked = jb2host::CheckEncodeOptions(options); !checked) {
        return checked.error();
    }
    return settings;
}

JobResult EncodeOne(const Job& job, const EncodeSettings& settings,
                    const jb2host::FilterLibrary& library) {
    JobResult result;
    // The source delivers rows on demand and is passed to the encoder below, so it has to stay
    // alive until encoding has finished.
    auto source = jb2host::OpenRowSource(job.input, settings.read);
    if (!source.ok()) {
        result.error = source.error().message;
        return result;
    }
    // A private copy, because the resolution filled in below belongs to this image and must not
    // leak into other jobs that share the settings.
    jb2host::EncodeOptions options = settings.options;
    const jb2host::ImageShape shape = (*source)->shape();
    // Testing X is enough: ReadEncodeSettings sets both resolutions or neither. An explicit --dpi
    // therefore wins over what the input carries.
    if (!options.dpi_x) {
        // Both directions must be known. An input with 300 and 0 gets 72 by 72, not a mix of its
        // own value and the default.
        const bool known = shape.dpi_x != 0 && shape.dpi_y != 0;
        options.dpi_x = known ? shape.dpi_x : kDefaultDpi;
        options.dpi_y = known ? shape.dpi_y : kDefaultDpi;
    }
    Result<jb2host::EncodeStats> stats = jb2host::MakeError("");
    // The extension picks the container. RunEncode has refused .pbm, .png and "-", and any other
    // name that is not a PDF is written as plain JBIG2.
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
    // The encoder gives a default size only when there is a comparison to report; otherwise
    // encoding stays empty and nothing about a choice is shown.
    if (stats->default_bytes) {
        result.encoding = "GBTEMPLATE " + std::to_string(stats->gb_template) + ", AT " +
                          jb2host::AtPixelsText(stats->at, stats->gb_template);
        result.coded_bytes = stats->coded_bytes;
        result.default_bytes = *stats->default_bytes;
    }
    return result;
}

}  // namespace

// Works from cheap checks to costly ones: parse, settings, job list, output names, then the filter
// library. Mistakes in the command line exit with kExitUsage before an output is touched; later
// failures give kExitFailed.
int RunDecode(const std::vector<std::string>& raw) {
    auto args = Arguments::Parse("decode", kCommonOptions, raw);
    if (!args.ok()) {
        PrintError(args.error().message);
        return kExitUsage;
    }
    // Comes before the values are read, so --help still works next to a bad --jobs, though not
    // next to an option the parser itself refuses.
    if (args->has("--help")) {
        std::fputs(kDecodeHelp, stdout);
        return kExitOk;
    }
    auto settings = ReadCommon(*args);
    if (!settings.ok()) {
        PrintError(settings.error().message);
        return kExitUsage;
    }
    std::string extension = ".pbm";
    if (settings->format) {
        if (*settings->format != "pbm" && *settings->format != "png") {
            PrintError("--format for decode is pbm or png, not \"" + *settings->format + "\"");
            return kExitUsage;
        }
        extension = "." + *settings->format;
    }
    auto jobs = MakeJobs("decode", *args, *settings, extension);
    if (!jobs.ok()) {
        PrintError(jobs.error().message);
        return kExitUsage;
    }
    // Mainly for the single-file form, where the user names the output; with -o the extension was
    // chosen above. All names are checked before the first decode, so a bad one leaves nothing
    // half done.
    for (const Job& job : *jobs) {
        const FileKind kind = jb2host::KindFromExtension(job.output);
        if (job.output != "-" && kind != FileKind::kPbm && kind != FileKind::kPng) {
            PrintError(job.output +
                       ": the output must end in .pbm or .png (or be - for PBM on "
                       "standard output)");
            return kExitUsage;
        }
    }
    // Loaded this late so that --help and usage errors work even where the filter library cannot
    // be loaded.
    auto library = jb2host::FilterLibrary::Shared();
    if (!library.ok()) {
        PrintError(library.error().message);
        return kExitFailed;
    }
    // The lambda captures these locals by reference, so they must outlive the RunJobs call;
    // returning its result directly ensures that.
    const CommonSettings common = *settings;
    const jb2host::FilterLibrary& filter = **library;
    return RunJobs("decode", *jobs, common,
                   [&](const Job& job) { return DecodeOne(job, common, filter); });
}

// Follows the same order as RunDecode, with two steps more: the encode settings are read before
// the jobs are made, and --tpgdon is weighed against the kinds of output once those are known.
int RunEncode(const std::vector<std::string>& raw) {
    auto args = Arguments::Parse("encode", EncodeOptionSpecs(), raw);
    if (!args.ok()) {
        PrintError(args.error().message);
        return kExitUsage;
    }
    if (args->has("--help")) {
        std::fputs(kEncodeHelp, stdout);
        return kExitOk;
    }
    auto settings = ReadCommon(*args);
    if (!settings.ok()) {
        PrintError(settings.error().message);
        return kExitUsage;
    }
    auto encode = ReadEncodeSettings(*args, settings->max_pixels);
    if (!encode.ok()) {
        PrintError(encode.error().message);
        return kExitUsage;
    }
    std::string extension = ".jb2";
    if (settings->format) {
        if (*settings->format != "jb2" && *settings->format != "pdf") {
            PrintError("--format for encode is jb2 or pdf, not \"" + *settings->format + "\"");
            return kExitUsage;
        }
        extension = "." + *settings->format;
    }
    auto jobs = MakeJobs("encode", *args, *settings, extension);
    if (!jobs.ok()) {
        PrintError(jobs.error().message);
        return kExitUsage;
    }
    // Gathered over the whole list because the --tpgdon decision below is made once per run, not
    // per job.
    bool any_pdf = false, any_jbig2 = false;
    for (const Job& job : *jobs) {
        const FileKind kind = jb2host::KindFromExtension(job.output);
        // An image extension here usually means the two commands were mixed up, so the message
        // points to decode instead of writing JBIG2 under an image's name.
        if (kind == FileKind::kPbm || kind == FileKind::kPng) {
            PrintError(job.output + ": encode writes JBIG2 (.jb2) or PDF (.pdf); to get a " +
                       jb2host::KindName(kind) + " file, use jb2 decode");
            return kExitUsage;
        }
        if (job.output == "-") {
            PrintError("encode cannot write to standard output; name a .jb2 or .pdf file");
            return kExitUsage;
        }
        (kind == FileKind::kPdf ? any_pdf : any_jbig2) = true;
    }
    if (encode->options.tpgdon) {
        // One PDF among the outputs refuses the entire run unless --force is given.
        if (any_pdf && !encode->force) {
            PrintError(
                "--tpgdon is refused for PDF output: PDF readers follow T.88's context "
                "numbering and may decode typical prediction into other pixels. Leave "
                "out --tpgdon, or add --force if only this filter reads the PDF");
            return kExitUsage;
        }
        // Reached for JBIG2 output and for forced PDFs alike: --force lifts the refusal but leaves
        // the warning, which --quiet turns off.
        if (!settings->quiet) {
            std::fprintf(stderr,
                         "jb2: warning: --tpgdon: other JBIG2 readers (jbig2dec, PDF viewers) "
                         "may decode %s differently from this filter (--quiet silences this)\n",
                         any_pdf && !any_jbig2 ? "this PDF" : "the file");
        }
    }
    auto library = jb2host::FilterLibrary::Shared();
    if (!library.ok()) {
        PrintError(library.error().message);
        return kExitFailed;
    }
    const EncodeSettings chosen = *encode;
    const jb2host::FilterLibrary& filter = **library;
    return RunJobs("encode", *jobs, *settings,
                   [&](const Job& job) { return EncodeOne(job, chosen, filter); });
}

}  // namespace jb2cli
