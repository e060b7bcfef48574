// jb2 optimize IN.pdf OUT.pdf: the bi-level images of a PDF recompressed as JBIG2.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "commands.h"
#include "convert_settings.h"
#include "jb2host/images/image_files.h"
#include "pdf_commands.h"
#include "standard_streams.h"

namespace jb2cli {
namespace {

using jb2host::MakeError;
using jb2host::Result;
using jb2host::Status;

// Recompresses PDFs one after another, based on a single set of parsed arguments. The parser fills
// an OptimizeArguments shared by the command's lambdas, PlanOptimize turns its file names into
// pairs of input and output, and Optimize hands each pair to OptimizePdfFile. The order matters:
// the plan is checked before the output directory is made, and every standard stream is claimed
// before the first PDF is processed. One request object serves all jobs, with just its input and
// output replaced, and one totals object is passed to each of them.
struct OptimizeArguments {
    PdfOptimizeRequest request;
    // Stands when no -O is given; Optimize converts the name to a level once parsing is over.
    std::string level = "fast";
    // Empty means -o was not given, which is what selects the two-name form IN OUT.
    std::optional<std::string> output_dir;
    std::vector<std::string> files;
};

// IN OUT, -o DIR with the inputs (DIR/NAME.pdf each), or with --dry-run the inputs alone.
Result<std::vector<Job>> PlanOptimize(const OptimizeArguments& arguments) {
    const std::vector<std::string>& files = arguments.files;
    std::vector<Job> jobs;
    // Here each name is an input: "a.pdf b.pdf" gives two jobs with empty outputs, where without
    // --dry-run the same names give one job writing b.pdf. A dry run with -o skips this branch and
    // goes through the directory checks below.
    if (arguments.request.options.dry_run && !arguments.output_dir) {
        if (files.empty()) return MakeError("optimize --dry-run: name at least one IN.pdf");
        for (const std::string& input : files) jobs.push_back({input, ""});
        return jobs;
    }
    if (arguments.output_dir) {
        CommonSettings settings;
        settings.output_dir = arguments.output_dir;
        settings.files = files;
        // An output in DIR takes its name from the input, so stream inputs are turned away before
        // any job is made.
        for (const std::string& input : files) {
            if (IsStreamInput(input)) {
                return MakeError(StreamInOutputDirectory("optimize", input, "OUT.pdf"));
            }
        }
        // This jobs is a Result that hides the vector declared above, which stays empty on this
        // path.
        auto jobs = MakeJobs("optimize", settings, ".pdf");
        if (!jobs.ok()) return jobs;
        // Inputs from different directories can share a name: x/a.pdf and y/a.pdf would both be
        // written to DIR/a.pdf. Such a plan is refused as a whole, before anything is written.
        if (Status distinct = CheckDistinctOutputs(*jobs); !distinct) return distinct.error();
        return jobs;
    }
    // Exactly two names are accepted, so a third is an error rather than another input, and an
    // empty list ends here too.
    if (files.size() != 2) {
        return MakeError(
            "optimize: name IN.pdf and OUT.pdf, or -o DIR with the inputs; see jb2 optimize "
            "--help");
    }
    const std::string& output = files[1];
    // Only the output's extension is checked here; a stream output such as "-" is exempt, having
    // none to go by.
    if (!IsStreamOutput(output) && jb2host::KindFromExtension(output) != jb2host::FileKind::kPdf) {
        return MakeError(output +
                         ": optimize writes a PDF: name the output .pdf (or - for standard "
                         "output)");
    }
    jobs.push_back({files[0], output});
    return jobs;
}

// Every failure up to the job loop returns before any PDF is processed: a bad plan as a usage
// error, a directory or stream that cannot be had as a failed run.
int Optimize(OptimizeArguments& arguments) {
    // Started before planning, so the time in the totals covers the whole command.
    const auto start = std::chrono::steady_clock::now();
    PdfOptimizeRequest& request = arguments.request;
    request.options.encode.optimize = OptimizeLevelNamed(arguments.level);
    auto jobs = PlanOptimize(arguments);
    if (!jobs.ok()) return UsageError(jobs.error().message);
    // A dry run writes nothing there.
    if (!request.options.dry_run && !MadeOutputDirectory(arguments.output_dir)) return kExitFailed;
    StandardStreams streams;
    // One output without -o DIR: "-" or another stream (a FIFO, /dev/stdout).
    std::vector<Status> taken;
    // front() needs at least one job: without -o, PlanOptimize returns either a nonempty dry-run
    // list or the single IN OUT pair.
    if (!arguments.output_dir) taken.push_back(streams.TakeOutput(jobs->front().output, ".pdf"));
    // All inputs are claimed up front, so a conflict over the last one is found before the first
    // is processed.
    for (Job& job : *jobs) taken.push_back(streams.TakeInput(job.input, kPdfOnly));
    // Reports the first refusal only, with the output's ahead of those of the inputs.
    for (const Status& each : taken) {
        if (!each) {
            PrintError(each.error().message);
            return kExitFailed;
        }
    }
    PdfOptimizeTotals totals;
    int status = kExitOk;
    // Captures the local streams by reference, while the request belongs to the longer-lived
    // arguments; deliver may therefore be called only while this function runs.
    request.deliver = [&streams] { return streams.Deliver(); };
    for (const Job& job : *jobs) {
        request.input = job.input;
        request.output = job.output;
        // Keeps the worst result while still running the remaining jobs: statuses 0, 1, 0 end as
        // 1. This relies on the exit codes growing with severity.
        status = std::max(status, OptimizePdfFile(request, totals));
    }
    if (jobs->size() > 1 && !request.quiet) {
        PrintOptimizeTotals(totals, request.options.dry_run, SecondsSince(start));
    }
    return status;
}

}  // namespace

Command AddOptimizeCommand(CLI::App& jb2) {
    CLI::App* optimize = AddCommand(
        jb2,
        {"optimize", "recompress the 1-bit images of a PDF as JBIG2",
         "jb2 optimize [OPTIONS] IN.pdf OUT.pdf\n"
         "       jb2 optimize [OPTIONS] -o DIR IN.pdf...\n"
         "       jb2 optimize --dry-run IN.pdf...",
         "Recompresses every 1-bit image of IN.pdf that jb2 can decode (CCITT fax, Flate, LZW,\n"
         "RunLength, uncompressed, JBIG2 of the shape jb2 reads) as a JBIG2 generic region, and\n"
         "keeps the new stream only when it is smaller. Every image decodes to the same samples\n"
         "as before; the rest of the document is kept as qpdf keeps it. OUT.pdf appears only\n"
         "when complete. Encrypted PDFs are refused, and signed or damaged ones (which qpdf\n"
         "had to repair) unless --force. - names standard input or output. With -o DIR each\n"
         "IN.pdf goes to DIR/IN.pdf; --dry-run writes nothing and reports what it would save.\n"});
    // Shared by both lambdas, so the option targets bound below remain valid until the command
    // runs.
    auto arguments = std::make_shared<OptimizeArguments>();
    const auto add_options = [optimize, arguments] {
        jb2host::PdfOptimizeOptions& options = arguments->request.options;
        optimize
            ->add_option("-j,--jobs", options.jobs,
                         "images coded at once (default: the number of processors)")
            ->option_text("N")
            ->check(WholeNumber(1, 1024));
        // The {fast} suffix is the value a bare -O or --optimize stores; --optimize=max stores
        // "max" instead. The check limits the text to the three names given to OptimizeLevelNamed.
        optimize
            ->add_flag("-O{fast},--optimize{fast}", arguments->level,
                       "the template and AT pixel search: fast (the default), or\n"
                       "--optimize=max to search much wider, --optimize=off for none")
            ->check(OneOf({"off", "fast", "max"}));
        optimize
            ->add_option("--max-pixels", options.max_pixels,
                         "leave images of more than N pixels alone, unread\n"
                         "(default 1073741824 = 2^30; 0: no limit)")
            ->option_text("N")
            ->check(WholeNumber(0, UINT64_MAX));
        optimize->add_flag("--symbols", options.encode.symbols,
                           "lossless symbol coding of the images (as jb2 encode --symbols):\n"
                           "one dictionary they share (/JBIG2Globals), and each its own");
        AddMemoryOption(*optimize, options.memory_budget,
                        "the memory the images coded at once may take together, in MiB:\n"
                        "large images are coded fewer at a time, one that alone needs more\n"
                        "is left as it is, and a PDF whose cross-reference or object streams\n"
                        "qpdf would expand past it is refused");
        optimize->add_flag(
            "--force", options.force,
            "rewrite a signed PDF too (its signatures stop being valid), and a damaged\none with "
            "what qpdf could read or repair of it (refused otherwise)");
        optimize
            ->add_option("-o,--output-dir", arguments->output_dir,
                         "write each IN.pdf into DIR under its own name (DIR is created)")
            ->option_text("DIR");
        optimize->add_flag("--dry-run", options.dry_run,
                           "write nothing: report the images and the saving it would make");
        // The {false} suffix makes the flag store false in verify, so giving it switches the check
        // off and omitting it leaves the option's default.
        optimize->add_flag("--no-verify{false}", options.verify,
                           "use each new stream without decoding it again to compare");
        optimize->add_flag("-q,--quiet", arguments->request.quiet,
                           "no progress bar and no summary");
        AddFiles(*optimize, arguments->files, "FILES");
    };
    return {optimize, add_options, [arguments] { return Optimize(*arguments); }, &arguments->files};
}

}  // namespace jb2cli
