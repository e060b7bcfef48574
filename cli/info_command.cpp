// jb2 info FILE...: one line per file from fltInfo and the region header.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "jb2host/images/image_files.h"
#include "jb2host/jbig2/jbig2.h"
#include "pdf_commands.h"
#include "standard_streams.h"

namespace jb2cli {
namespace {

// Turns each named file into text on standard output: a single line for a JBIG2 file, or for a
// file that cannot be read the reason in its place. AddInfoCommand binds the parser's options to
// shared storage, and Info later walks that list, sending PDFs to InfoPdf and the rest through
// InspectJbig2 to Describe. The filter library must load before the first file is looked at. A
// file that fails does not stop the run; it only turns the exit status to failed.
std::string Describe(const jb2host::Jbig2Info& info) {
    // With a page decoder the description is already composed in contents, so none of the
    // single-region fields below are consulted.
    if (info.page_decoder) return info.contents;
    std::string line = std::to_string(info.width) + " x " + std::to_string(info.height) + ", " +
                       std::to_string(info.bits_per_pixel) + " bit per pixel, ";
    // Both values must be 0 to count as unrecorded; 0 and 300 would still print as "0 x 300 dpi".
    if (info.dpi_x == 0 && info.dpi_y == 0) {
        line += "resolution not recorded";
    } else {
        // The filter's format records the resolution in dots per inch, as the host gives it;
        // T.88 itself (and so other JBIG2 readers) takes the same fields as pixels per metre.
        line += std::to_string(info.dpi_x) + " x " + std::to_string(info.dpi_y) +
                " dpi (as recorded; T.88 readers take it as pixels per metre)";
    }
    line += ", " + info.format_name;
    // region is empty when no generic region segment was found, so this return has to come before
    // the dereference below.
    if (!info.region) {
        line += ", no generic region segment after the page information";
        return line;
    }
    const jb2host::RegionInfo& region = *info.region;
    // An MMR region ends its line here, without template, AT pixels, TPGDON or byte count.
    if (region.mmr) {
        line += ", MMR-coded generic region (not handled)";
        return line;
    }
    line += ", GBTEMPLATE " + std::to_string(region.gb_template) + ", AT";
    // Appends each AT pixel as a signed offset pair: x 3 and y -1 add " (3,-1)". An empty list
    // leaves just "AT".
    for (const jb2host::AtPixel& at : region.at) {
        line += " (" + std::to_string(at.x) + "," + std::to_string(at.y) + ")";
    }
    // Type 38 comes from other writers and is read with T.88's SLTP context; type 39, which jb2
    // writes, with the format's own.
    if (!region.tpgdon) {
        line += ", TPGDON off";
    } else {
        line += region.segment_type == 38 ? ", TPGDON on (T.88 SLTP context)"
                                          : ", TPGDON on (format SLTP context)";
    }
    // Tests whether a count is present, not whether it is nonzero: a recorded 0 prints "0 coded
    // bytes", while an absent one means the data runs to its end marker.
    if (region.coded_bytes) {
        line += ", " + std::to_string(*region.coded_bytes) + " coded bytes";
    } else {
        line += ", coded bytes up to the end marker";
    }
    return line;
}

// Checks usage first, then the library, then works through the files in the order given. Without
// the filter library it returns before printing a line, even when all the names are PDFs.
int Info(const std::vector<std::string>& files, const jb2host::PdfReadOptions& pdf_options) {
    if (files.empty()) {
        PrintError("info: name at least one file; see jb2 info --help");
        return kExitUsage;
    }
    auto library = jb2host::FilterLibrary::Shared();
    if (!library.ok()) {
        PrintError(library.error().message);
        return kExitFailed;
    }
    // Only ever moves from ok to failed, so a later file that reads well cannot hide an earlier
    // failure.
    int status = kExitOk;
    StandardStreams streams;
    for (std::string path : files) {
        if (jb2host::Status taken = streams.TakeInput(path, kJbig2OrPdf); !taken) {
            // As every file info cannot read: the reason on its line.
            std::printf("%s\n", ShownNames(taken.error().message).c_str());
            status = kExitFailed;
            continue;
        }
        // Asked after TakeInput has accepted the path, and before InspectJbig2, which is given
        // only what is not a PDF.
        if (IsPdfFile(path)) {
            if (InfoPdf(path, pdf_options) != kExitOk) status = kExitFailed;
            continue;
        }
        jb2host::Result<jb2host::Jbig2Info> info = jb2host::InspectJbig2(path, **library);
        if (info.ok()) {
            std::printf("%s: %s\n", ShownNames(path).c_str(), Describe(*info).c_str());
        } else {
            // The message starts with the file's name.
            std::printf("%s\n", ShownNames(info.error().message).c_str());
            status = kExitFailed;
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace

Command AddInfoCommand(CLI::App& jb2) {
    CLI::App* info = AddCommand(
        jb2,
        {"info", "describe JBIG2 files, one line each (a PDF: one per image)", "jb2 info FILE...",
         "Prints one line per file: name, width x height, bits per pixel, resolution (in dots\n"
         "per inch, as this filter records it; T.88 readers such as jbig2dec take the same\n"
         "values as pixels per metre), format\n"
         "name and, when a generic region segment follows, its GBTEMPLATE, AT pixels, TPGDON\n"
         "and the number of coded bytes. Any other JBIG2 file (several pages, symbols, text,\n"
         "halftones, refinement, MMR, stripes, random access) gets its pages: size,\n"
         "resolution, striping and what each holds. A file that cannot be read gets the\n"
         "reason in plain words. A PDF gets one line per image XObject: page, object,\n"
         "width x height, bits per component, colour space or image mask, filters, stream\n"
         "bytes, and whether jb2 can decode it. Exit status 1 when any file was refused.\n"});
    // Held by shared pointers because both lambdas run after this function has returned: the
    // parser writes into these objects and Info reads them.
    auto files = std::make_shared<std::vector<std::string>>();
    auto pdf_options = std::make_shared<jb2host::PdfReadOptions>();
    auto add_options = [info, files, pdf_options] {
        AddFiles(*info, *files, "FILE");
        AddMemoryOption(*info, pdf_options->memory_budget,
                        "for a PDF, what qpdf may hold whole to read it, in MiB: a PDF\n"
                        "whose cross-reference or object streams expand past it is refused");
    };
    // The last member is a plain pointer to the file list; it stays valid because the lambdas
    // beside it share ownership of that list.
    return {info, add_options, [files, pdf_options] { return Info(*files, *pdf_options); },
            files.get()};
}

}  // namespace jb2cli
