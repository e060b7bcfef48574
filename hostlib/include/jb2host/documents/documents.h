// Documents: the pages of multi-page image files (TIFF; PBM and PNG count as one page), TIFF
// output, and PDF documents of JBIG2 pages. TIFF and PDF work runs in the document library
// (libjb2documents.so, with libtiff and qpdf), which the host library loads on first use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "jb2host/images/image_files.h"
#include "jb2host/images/rows.h"
#include "jb2host/result.h"

namespace jb2host {

// How many pages the file holds: every directory of a TIFF, one for a PBM or PNG (by its first
// bytes; its contents are checked when the page is opened).
Result<uint32_t> CountPages(const std::string& path, const ReadOptions& options = {});

// The rows of page `page` (0 = the first) of a TIFF, PBM or PNG file. Rows of a TIFF page
// stream from libtiff; each source has its own open file, so pages may be read on different
// threads at once.
Result<std::unique_ptr<RowSource>> OpenPageSource(const std::string& path, uint32_t page,
                                                  const ReadOptions& options = {});

// Writes a bi-level TIFF (CCITT Group 4, MinIsWhite, the resolution in dots per inch) row by
// row to `stream`, which stays the caller's; `name` is for messages.
Result<std::unique_ptr<RowSink>> CreateTiffSink(std::FILE* stream, const std::string& name);

// One page of a PDF document: its image as a JBIG2 stream (the page information and generic
// region segments, no file header and no end segments: save flags 0x0E) and its geometry.
struct PdfPage {
    std::vector<uint8_t> jbig2_segments;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t dpi_x = 0;  // 0: 72 dpi
    uint32_t dpi_y = 0;
    // Global segments the page's segments refer to (a symbol dictionary), written once as a
    // /JBIG2Globals stream for every page that holds the same pointer; null: none.
    std::shared_ptr<const std::vector<uint8_t>> jbig2_globals = nullptr;
};

// Writes a PDF of the pages in order, each page covered by its JBIG2 image, into `path`, which
// appears only when complete.
Status WriteJbig2PdfDocument(const std::string& path, std::span<const PdfPage> pages);

}  // namespace jb2host
