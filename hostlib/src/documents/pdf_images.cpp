// The PDF image functions of the host library: forwarded to the document library, which owns
// qpdf, libtiff and their use.
#include "jb2host/documents/pdf_images.h"

#include "../../documents/entry_points.h"
#include "documents/documents_module.h"

namespace jb2host {

// The macro hands over the name twice: as the text that is looked up in the library, and as the
// declaration that gives the pointer its type. A library that cannot be loaded comes back as the
// Error of the Result.
Result<std::vector<PdfImageInfo>> ListPdfImages(const std::string& path,
                                                const PdfReadOptions& options) {
    return JB2_CALL_DOCUMENTS(ListPdfImages, path, options);
}

Status DecodePdfImage(const std::string& path, int object_id, int generation, RowSink& sink,
                      const PdfReadOptions& options) {
    return JB2_CALL_DOCUMENTS(DecodePdfImage, path, object_id, generation, sink, options);
}

// Runs DecodePdfImage with a sink that gathers the rows in memory, so it fails for the same
// reasons as a decode into a caller's sink.
Result<Image> ReadPdfImage(const std::string& path, int object_id, int generation,
                           const PdfReadOptions& options) {
    ImageSink sink;
    // The sink is local, so rows it took before a failure go with it and the caller gets the Error
    // alone.
    if (Status status = DecodePdfImage(path, object_id, generation, sink, options); !status) {
        return status.error();
    }
    return std::move(sink.image());
}

Result<std::vector<PdfDecodeResult>> DecodePdfImages(
    const std::string& path, const std::function<bool(const PdfImageInfo&)>& wanted,
    const std::function<Result<std::unique_ptr<RowSink>>(const PdfImageInfo&)>& make_sink,
    const PdfReadOptions& options) {
    return JB2_CALL_DOCUMENTS(DecodePdfImages, path, wanted, make_sink, options);
}

Result<PdfOptimizeSummary> OptimizePdf(const std::string& in_path, const std::string& out_path,
                                       const PdfOptimizeOptions& options,
                                       const PdfProgress& progress,
                                       const PdfProgress& shared_progress) {
    return JB2_CALL_DOCUMENTS(OptimizePdf, in_path, out_path, options, progress, shared_progress);
}

// The names are string literals: the caller must not free them and may keep the pointer. With no
// default label, a compiler that checks switches over enums can report an enumerator without a
// case.
const char* PdfImageOutcomeName(PdfImageOutcome outcome) {
    switch (outcome) {
        case PdfImageOutcome::kRecompressed:
            return "recompressed";
        case PdfImageOutcome::kNotSmaller:
            return "not smaller";
        case PdfImageOutcome::kNotBilevel:
            return "not bi-level";
        case PdfImageOutcome::kNotDecodable:
            return "not decodable";
        case PdfImageOutcome::kFailed:
            return "failed";
        case PdfImageOutcome::kOverLimit:
            return "over the pixel limit";
    }
    // Reached only by a value that matches no case above.
    return "unknown";
}

}  // namespace jb2host
