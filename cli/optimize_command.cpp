// jb2 optimize IN.pdf OUT.pdf: the bi-level images of a PDF recompressed as JBIG2.
#include <cstdio>
#include <thread>

#include "args.h"
#include "commands.h"
#include "pdf_commands.h"

namespace jb2cli {
namespace {

constexpr const char* kOptimizeHelp =
    "Usage: jb2 optimize [OPTIONS] IN.pdf OUT.pdf\n"
    "\n"
    "Recompresses every 1-bit image of IN.pdf that jb2 can decode (CCITT fax, Flate, LZW,\n"
    "RunLength, uncompressed, JBIG2 of the shape jb2 reads) as a JBIG2 generic region, and\n"
    "keeps the new stream only when it is smaller. Every image decodes to the same samples as\n"
    "before; the rest of the document is kept as qpdf keeps it. OUT.pdf appears only when\n"
    "complete. Encrypted PDFs are refused, and signed ones unless --force.\n"
    "\n"
    "Options:\n"
    "  -j, --jobs N          images coded at once (default: the number of processors)\n"
    "  -O, --optimize[=fast|max|off]  the template and AT pixel search (default fast)\n"
    "  --max-pixels N        leave images of more than N pixels alone, unread\n"
    "                        (default 1073741824 = 2^30; 0: no limit)\n"
    "  --force               rewrite a signed PDF too (its signatures stop being valid)\n"
    "  --no-verify           use each new stream without decoding it again to compare\n"
    "  -q, --quiet           no progress bar and no summary\n"
    "  -h, --help            this text\n";

jb2host::Result<jb2host::Optimize> OptimizeLevel(const std::string& text) {
    if (text.empty() || text == "fast") return jb2host::Optimize::kFast;
    if (text == "max") return jb2host::Optimize::kMax;
    if (text == "off") return jb2host::Optimize::kOff;
    return jb2host::MakeError("--optimize is fast, max or off, not \"" + text + "\"");
}

}  // namespace

int RunOptimize(const std::vector<std::string>& raw) {
    // --optimize takes its level only as --optimize=LEVEL; a bare -O or --optimize is "fast".
    std::vector<std::string> args;
    std::string level;
    for (const std::string& arg : raw) {
        if (arg.rfind("--optimize=", 0) == 0) {
            level = arg.substr(11);
        } else if (arg != "--optimize" && arg != "-O") {
            args.push_back(arg);
        }
    }
    auto parsed = Arguments::Parse("optimize",
                                   {{"--jobs", "-j", true},
                                    {"--max-pixels", "", true},
                                    {"--force", "", false},
                                    {"--no-verify", "", false},
                                    {"--quiet", "-q", false},
                                    {"--help", "-h", false}},
                                   args);
    if (!parsed.ok()) {
        PrintError(parsed.error().message);
        return kExitUsage;
    }
    if (parsed->has("--help")) {
        std::fputs(kOptimizeHelp, stdout);
        return kExitOk;
    }
    if (parsed->positional().size() != 2) {
        PrintError("optimize: name IN.pdf and OUT.pdf; see jb2 optimize --help");
        return kExitUsage;
    }
    PdfOptimizeRequest request;
    request.input = parsed->positional()[0];
    request.output = parsed->positional()[1];
    request.quiet = parsed->has("--quiet");
    request.options.force = parsed->has("--force");
    request.options.verify = !parsed->has("--no-verify");
    auto optimize = OptimizeLevel(level);
    if (!optimize.ok()) {
        PrintError(optimize.error().message);
        return kExitUsage;
    }
    request.options.encode.optimize = *optimize;
    request.options.jobs = std::max(1u, std::thread::hardware_concurrency());
    if (auto jobs = parsed->value("--jobs")) {
        auto value = ParseUnsigned("--jobs", *jobs, 1024);
        if (!value.ok() || *value == 0) {
            PrintError(value.ok() ? "--jobs wants at least 1 thread" : value.error().message);
            return kExitUsage;
        }
        request.options.jobs = static_cast<unsigned>(*value);
    }
    if (auto max = parsed->value("--max-pixels")) {
        auto value = ParseUnsigned("--max-pixels", *max, UINT64_MAX);
        if (!value.ok()) {
            PrintError(value.error().message);
            return kExitUsage;
        }
        request.options.max_pixels = *value;
    }
    return OptimizePdfFile(request);
}

}  // namespace jb2cli
