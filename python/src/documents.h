// Documents of several pages: image files of several pages (a multi-page TIFF) as one PDF
// document of JBIG2 pages, each page encoded as jb2 encode encodes one, and the resolution jb2
// encode records; images in memory as one JBIG2 file of several pages.
#pragma once

#include <span>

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
    std::vector<std::string> warnings;  // what reading the pages guessed at (RowSource::warning)
};

// Writes the `pages` pages of `input` into the PDF `output`, which appears only when complete.
// TPGDON is refused unless allow_tpgdon, as for a one-page PDF.
jb2host::Result<DocumentStats> EncodePdfDocument(const std::string& input, uint32_t pages,
                                                 const std::string& output,
                                                 const jb2host::EncodeOptions& options,
                                                 const jb2host::ReadOptions& read,
                                                 const jb2host::FilterLibrary& library,
                                                 bool allow_tpgdon);

// The images as the pages of one JBIG2 file, as jb2 encode --symbols writes several inputs into
// one .jb2: a global symbol dictionary of the symbols pages share, then each page symbol coded
// or as the generic region alone, whichever is smaller. Each page records options' dpi when
// set, else its own (72 when it has none).
jb2host::Result<std::vector<uint8_t>> EncodeJbig2Document(std::span<const jb2host::Image> pages,
                                                          const jb2host::EncodeOptions& options,
                                                          const jb2host::FilterLibrary& library);

}  // namespace jb2py
