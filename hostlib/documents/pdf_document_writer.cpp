// PDF documents of JBIG2 pages, written with qpdf.
#include <qpdf/QPDF.hh>

#include "entry_points.h"

namespace jb2host::documents {

Status WriteJbig2PdfDocument(const std::string& path, std::span<const PdfPage>) {
    return MakeError(path + ": multi-page PDF output is not built yet");
}

}  // namespace jb2host::documents
