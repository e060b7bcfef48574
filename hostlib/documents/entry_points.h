// The functions of the document library that the host library calls by name (through
// JB2_CALL_DOCUMENTS in hostlib/src/documents/documents_module.h). Each is defined in this folder
// and listed in entry_points.cpp; the public functions of jb2host/documents/documents.h forward to
// them.
#pragma once

#include "jb2host/documents/documents.h"
#include "jb2host/documents/pdf_images.h"

namespace jb2host::documents {

Result<uint32_t> CountTiffPages(const std::string& path, const ReadOptions& options);
Result<std::unique_ptr<RowSource>> OpenTiffPage(const std::string& path, uint32_t page,
                                                const ReadOptions& options);
Result<std::unique_ptr<RowSink>> CreateTiffSink(std::FILE* stream, const std::string& name);
Status WriteJbig2PdfDocument(const std::string& path, std::span<const PdfPage> pages);

// Removes the temporary files of this library's AtomicOutputs (async-signal-safe).
void RemoveDocumentTemporaryFiles() noexcept;

Result<std::vector<PdfImageInfo>> ListPdfImages(const std::string& path,
                                                const PdfReadOptions& options);
Status DecodePdfImage(const std::string& path, int object_id, int generation, RowSink& sink,
                      const PdfReadOptions& options);
Result<std::vector<PdfDecodeResult>> DecodePdfImages(
    const std::string& path, const std::function<bool(const PdfImageInfo&)>& wanted,
    const std::function<Result<std::unique_ptr<RowSink>>(const PdfImageInfo&)>& make_sink,
    const PdfReadOptions& options);
Result<PdfOptimizeSummary> OptimizePdf(const std::string& in_path, const std::string& out_path,
                                       const PdfOptimizeOptions& options,
                                       const PdfProgress& progress,
                                       const PdfProgress& shared_progress);

}  // namespace jb2host::documents
