// The image XObjects of a PDF document, listed through qpdf.
#include "entry_points.h"

namespace jb2host::documents {

Result<std::vector<PdfImageInfo>> ListPdfImages(const std::string& path) {
    return MakeError(path + ": PDF image listing is not built yet");
}

Status DecodePdfImage(const std::string& path, int, int, RowSink&, const PdfReadOptions&) {
    return MakeError(path + ": PDF image decoding is not built yet");
}

Result<std::vector<PdfDecodeResult>> DecodePdfImages(
    const std::string& path, const std::function<bool(const PdfImageInfo&)>&,
    const std::function<Result<std::unique_ptr<RowSink>>(const PdfImageInfo&)>&,
    const PdfReadOptions&) {
    return MakeError(path + ": PDF image decoding is not built yet");
}

Result<PdfOptimizeSummary> OptimizePdf(const std::string& in_path, const std::string&,
                                       const PdfOptimizeOptions&, const PdfProgress&) {
    return MakeError(in_path + ": PDF optimization is not built yet");
}

}  // namespace jb2host::documents
