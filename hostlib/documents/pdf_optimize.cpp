// Rewriting a document with its bi-level images recompressed as JBIG2 generic regions.
#include "entry_points.h"

namespace jb2host::documents {

Result<PdfOptimizeSummary> OptimizePdf(const std::string& in_path, const std::string&,
                                       const PdfOptimizeOptions&, const PdfProgress&) {
    return MakeError(in_path + ": PDF optimization is not built yet");
}

}  // namespace jb2host::documents
