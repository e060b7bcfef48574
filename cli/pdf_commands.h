// The PDF side of jb2 info, jb2 decode and jb2 optimize, once their options are read.
#pragma once

#include <string>

#include "jb2host/documents/pdf_images.h"

namespace jb2cli {

// jb2 info IN.pdf: one line per image XObject. Returns the exit status.
int InfoPdf(const std::string& path);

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
    std::string output;
    bool quiet = false;
    jb2host::PdfOptimizeOptions options;
};

// jb2 optimize IN.pdf OUT.pdf.
int OptimizePdfFile(const PdfOptimizeRequest& request);

}  // namespace jb2cli
