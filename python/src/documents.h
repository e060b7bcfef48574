// Image files of several pages (a multi-page TIFF) as one PDF document of JBIG2 pages, each
// page encoded as jb2 encode encodes one, and the resolution jb2 encode records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jb2host/images/image_files.h"
#include "jb2host/jbig2/filter_library.h"
#include "jb2host/jbig2/jbig2.h"

namespace jb2py {

struct DocumentStats {
    std::vector<jb2host::EncodeStats> pages;
    uint64_t bytes_out = 0;
};

// Writes the `pages` pages of `input` into the PDF `output`, which appears only when complete.
// TPGDON is refused unless allow_tpgdon, as for a one-page PDF.
jb2host::Result<DocumentStats> EncodePdfDocument(const std::string& input, uint32_t pages,
                                                 const std::string& output,
                                                 const jb2host::EncodeOptions& options,
                                                 const jb2host::ReadOptions& read,
                                                 const jb2host::FilterLibrary& library,
                                                 bool allow_tpgdon);

}  // namespace jb2py
