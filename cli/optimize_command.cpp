// jb2 optimize IN.pdf OUT.pdf: the bi-level images of a PDF recompressed as JBIG2.
#include <memory>
#include <thread>

#include "commands.h"
#include "convert_settings.h"
#include "pdf_commands.h"

namespace jb2cli {
namespace {

struct OptimizeArguments {
    PdfOptimizeRequest request;
    std::string level = "fast";
    std::vector<std::string> files;
};

int Optimize(OptimizeArguments& arguments) {
    if (arguments.files.size() != 2) {
        return UsageError("optimize: name IN.pdf and OUT.pdf; see jb2 optimize --help");
    }
    PdfOptimizeRequest& request = arguments.request;
    request.input = arguments.files[0];
    request.output = arguments.files[1];
    request.options.encode.optimize = OptimizeLevelNamed(arguments.level);
    return OptimizePdfFile(request);
}

}  // namespace

Command AddOptimizeCommand(CLI::App& jb2) {
    CLI::App* optimize = AddCommand(
        jb2,
        {"optimize", "recompress the 1-bit images of a PDF as JBIG2",
         "jb2 optimize [OPTIONS] IN.pdf OUT.pdf",
         "Recompresses every 1-bit image of IN.pdf that jb2 can decode (CCITT fax, Flate, LZW,\n"
         "RunLength, uncompressed, JBIG2 of the shape jb2 reads) as a JBIG2 generic region, and\n"
         "keeps the new stream only when it is smaller. Every image decodes to the same samples\n"
         "as before; the rest of the document is kept as qpdf keeps it. OUT.pdf appears only\n"
         "when complete. Encrypted PDFs are refused, and signed ones unless --force.\n"});
    auto arguments = std::make_shared<OptimizeArguments>();
    const auto add_options = [optimize, arguments] {
        jb2host::PdfOptimizeOptions& options = arguments->request.options;
        options.jobs = std::max(1u, std::thread::hardware_concurrency());
        optimize
            ->add_option("-j,--jobs", options.jobs,
                         "images coded at once (default: the number of processors)")
            ->option_text("N")
            ->check(WholeNumber(1, 1024));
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
        optimize
            ->add_option_function<uint64_t>(
                "--memory", [&options](uint64_t mib) { options.memory_budget = mib << 20; },
                "the memory the images coded at once may take together, in MiB (default\n"
                "1024; 0: no limit): large images are coded fewer at a time, one that alone\n"
                "needs more is left as it is, and an object stream qpdf would expand past it\n"
                "is refused")
            ->option_text("MIB")
            ->check(WholeNumber(0, uint64_t{1} << 40));
        optimize->add_flag(
            "--force", options.force,
            "rewrite a signed PDF too (its signatures stop being valid), and a damaged\none with "
            "what qpdf could read of it (its warnings are errors otherwise)");
        optimize->add_flag("--no-verify{false}", options.verify,
                           "use each new stream without decoding it again to compare");
        optimize->add_flag("-q,--quiet", arguments->request.quiet,
                           "no progress bar and no summary");
        AddFiles(*optimize, arguments->files, "IN.pdf OUT.pdf");
    };
    return {optimize, add_options, [arguments] { return Optimize(*arguments); }, &arguments->files};
}

}  // namespace jb2cli
