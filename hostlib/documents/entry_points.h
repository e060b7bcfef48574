// The functions of the document library that the host library calls by name (through
// JB2_CALL_DOCUMENTS in hostlib/src/documents_module.h). Each is defined in this folder and
// listed in entry_points.cpp; the public functions of jb2host/documents.h forward to them.
#pragma once

#include "jb2host/documents.h"

namespace jb2host::documents {

Result<uint32_t> CountTiffPages(const std::string& path, const ReadOptions& options);
Result<std::unique_ptr<RowSource>> OpenTiffPage(const std::string& path, uint32_t page,
                                                const ReadOptions& options);
Result<std::unique_ptr<RowSink>> CreateTiffSink(std::FILE* stream, const std::string& name);
Status WriteJbig2PdfDocument(const std::string& path, std::span<const PdfPage> pages);

}  // namespace jb2host::documents
