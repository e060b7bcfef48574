// The PDF side of jb2 info, jb2 decode and jb2 optimize, once their options are read.
#pragma once

#include <functional>
#include <string>

#include "jb2host/documents/pdf_images.h"

namespace jb2cli {

// jb2 info IN.pdf: one line per image XObject. Returns the exit status.
int InfoPdf(const std::string& path, const jb2host::PdfReadOptions& options);

struct PdfDecodeRequest {
    std::string input;
    std::string output_dir;
    std::string format = "pbm";  // pbm, png or tif
    bool all = false;            // every bi-level image jb2 decodes, not only the JBIG2 ones
    bool quiet = false;
    jb2host::PdfReadOptions read;
};

// jb2 decode IN.pdf -o DIR: the JBIG2 images (or all bi-level ones) into DIR/STEM-pPPPP-iN.EXT.
int DecodePdf(const PdfDecodeRequest& request);

struct PdfOptimizeRequest {
    std::string input;
    std::string output;  // ignored with options.dry_run
    // Run once the output is written, before anything is reported of it: copies it to a
    // stream output (StandardStreams::Deliver). A failure fails the file.
    std::function<jb2host::Status()> deliver;
    bool quiet = false;
    jb2host::PdfOptimizeOptions options;
};

// The files of a run of jb2 optimize, for its summary.
struct PdfOptimizeTotals {
    size_t files = 0;
    size_t failed = 0;
    uint64_t bytes_before = 0;
    uint64_t bytes_after = 0;
};

// jb2 optimize IN.pdf OUT.pdf (or with --dry-run, IN.pdf alone): adds the file to `totals`.
int OptimizePdfFile(const PdfOptimizeRequest& request, PdfOptimizeTotals& totals);

// "jb2 optimize: 3 files (0 failed), 1,234 -> 567 bytes (-54.1 %), 0.42 s"
void PrintOptimizeTotals(const PdfOptimizeTotals& totals, bool dry_run, double seconds);

}  // namespace jb2cli
