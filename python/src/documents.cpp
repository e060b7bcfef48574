/*
 * Builds a whole document from several pages: the PDF path reads and encodes page by page and
 * writes once at the end, the JBIG2 path hands all images to the symbol coder together, and both
 * return the first error instead of throwing.
 */
#include "documents.h"

#include "jb2host/documents/documents.h"
#include "jb2host/symbols/symbol_coding.h"
#include "jb2host/system/files.h"

namespace jb2py {

jb2host::Result<DocumentStats> EncodePdfDocument(const std::string& input, uint32_t pages,
                                                 const std::string& output,
                                                 const jb2host::EncodeOptions& options,
                                                 const jb2host::ReadOptions& read,
                                                 const jb2host::FilterLibrary& library,
                                                 bool allow_tpgdon) {
    DocumentStats stats;
    std::vector<jb2host::PdfPage> document;
    for (uint32_t page = 0; page < pages; ++page) {
        auto source = jb2host::OpenPageSource(input, page, read);
        if (!source.ok()) return source.error();
        // A fresh copy for each page, because SetRecordedDpi changes it from the page's shape;
        // with one shared copy, page 0's resolution could carry over to page 1.
        jb2host::EncodeOptions page_options = options;
        jb2host::SetRecordedDpi(page_options, (*source)->shape());
        if (std::string warning = (*source)->warning(); !warning.empty()) {
            stats.warnings.push_back(std::move(warning));
        }
        jb2host::EncodeStats page_stats;
        auto encoded =
            jb2host::EncodePdfPage(**source, page_options, library, allow_tpgdon, &page_stats);
        if (!encoded.ok()) return encoded.error();
        document.push_back(std::move(encoded).value());
        stats.pages.push_back(page_stats);
    }
    // The coded pages stay in memory until here, so an error on page 3 of 5 returns before the
    // output is touched.
    if (jb2host::Status written = jb2host::WriteJbig2PdfDocument(output, document); !written) {
        return written.error();
    }
    // Taken from the finished file, so it counts the PDF's own structure besides the coded pages.
    stats.bytes_out = jb2host::FileSize(output);
    return stats;
}

jb2host::Result<std::vector<uint8_t>> EncodeJbig2Document(std::span<const jb2host::Image> pages,
                                                          const jb2host::EncodeOptions& options,
                                                          const jb2host::FilterLibrary& library) {
    if (jb2host::Status checked = jb2host::CheckEncodeOptions(options); !checked) {
        return checked.error();
    }
    return jb2host::EncodeSymbolJbig2Document(pages, options, library);
}

}  // namespace jb2py
