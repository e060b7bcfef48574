// The cross-reference streams of a PDF file, checked before qpdf opens it: qpdf decodes each
// whole while it opens the document, so a small file whose cross-reference stream declares a
// huge predictor row or expands to gigabytes would take that memory before anything else of
// this library could look.
#pragma once

#include <cstdint>
#include <string>

#include "jb2host/result.h"

namespace jb2host::documents {

// Finds the cross-reference sections as qpdf does when it opens the file (the last startxref,
// then each section's /Prev, and a table's /XRefStm), and refuses the file when the streams
// among them would take more than `limit` bytes to read (0: no limit): their predictor rows,
// their decoded data and the table qpdf builds from them. A damaged section stops the walk
// where qpdf stops following sections too (it then rebuilds the table from the objects, without
// decoding a cross-reference stream).
Status CheckXrefStreams(const std::string& path, uint64_t limit);

}  // namespace jb2host::documents
