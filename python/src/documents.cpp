#include "documents.h"

#include "jb2host/documents.h"
#include "jb2host/files.h"

namespace jb2py {
namespace {

// What jb2 encode records for an input without a resolution.
constexpr uint32_t kDefaultDpi = 72;

}  // namespace

void SetDefaultDpi(jb2host::EncodeOptions& options, const jb2host::ImageShape& shape) {
    if (options.dpi_x) return;
    const bool known = shape.dpi_x != 0 && shape.dpi_y != 0;
    options.dpi_x = known ? shape.dpi_x : kDefaultDpi;
    options.dpi_y = known ? shape.dpi_y : kDefaultDpi;
}

jb2host::Result<DocumentStats> EncodePdfDocument(const std::string& input, uint32_t pages,
                                                 const std::string& output,
                                                 const jb2host::EncodeOptions& options,
                                                 const jb2host::ReadOptions& read,
                                                 const jb2host::FilterLibrary& library,
                                                 bool allow_tpgdon) {
    if (options.tpgdon && !allow_tpgdon) {
        return jb2host::MakeError(output +
                                  ": TPGDON is refused for PDF output: PDF readers follow "
                                  "T.88's context numbering and may decode such streams into "
                                  "other pixels");
    }
    // The segments a PDF's JBIG2Decode filter takes: no file header, no end segments.
    jb2host::EncodeOptions segments = options;
    segments.no_file_header = true;
    segments.no_end_of_page = true;
    segments.no_end_of_file = true;
    DocumentStats stats;
    std::vector<jb2host::PdfPage> document;
    for (uint32_t page = 0; page < pages; ++page) {
        auto source = jb2host::OpenPageSource(input, page, read);
        if (!source.ok()) return source.error();
        jb2host::EncodeOptions page_options = segments;
        SetDefaultDpi(page_options, (*source)->shape());
        jb2host::EncodeStats page_stats;
        auto bytes = jb2host::EncodeJbig2Bytes(**source, page_options, library, &page_stats);
        if (!bytes.ok()) return bytes.error();
        document.push_back({std::move(bytes).value(), page_stats.shape.width,
                            page_stats.shape.height, page_stats.shape.dpi_x,
                            page_stats.shape.dpi_y});
        stats.pages.push_back(page_stats);
    }
    if (jb2host::Status written = jb2host::WriteJbig2PdfDocument(output, document); !written) {
        return written.error();
    }
    stats.bytes_out = jb2host::FileSize(output);
    return stats;
}

}  // namespace jb2py
