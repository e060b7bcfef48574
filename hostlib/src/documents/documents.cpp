// The document functions of the host library: PBM and PNG pages here, TIFF and PDF work in the
// document library, loaded on first use.
#include "jb2host/documents/documents.h"

#include "../../documents/entry_points.h"
#include "documents/documents_module.h"
#include "jb2host/system/files.h"

namespace jb2host {
namespace {

// What the first bytes of the file say it is (kUnknown when it cannot be read: the opener that
// follows reports why).
FileKind SniffKind(const std::string& path) {
    uint8_t head[8] = {};
    size_t got = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "rb"); file != nullptr) {
        got = std::fread(head, 1, sizeof head, file);
        std::fclose(file);
    }
    return KindFromContents(std::span<const uint8_t>(head, got));
}

}  // namespace

Result<uint32_t> CountPages(const std::string& path, const ReadOptions& options) {
    const FileKind kind = SniffKind(path);
    if (kind == FileKind::kTiff) return JB2_CALL_DOCUMENTS(CountTiffPages, path, options);
    // A PBM or PNG is one page, checked when it is opened: counting does not decode a PNG a
    // second time. Other files get the opener's reason (no such file, not an image).
    if (kind == FileKind::kPbm || kind == FileKind::kPng) return uint32_t{1};
    Result<std::unique_ptr<RowSource>> source = OpenRowSource(path, options);
    if (!source.ok()) return source.error();
    return uint32_t{1};
}

Result<std::unique_ptr<RowSource>> OpenPageSource(const std::string& path, uint32_t page,
                                                  const ReadOptions& options) {
    if (SniffKind(path) == FileKind::kTiff) {
        return JB2_CALL_DOCUMENTS(OpenTiffPage, path, page, options);
    }
    if (page != 0) {
        return MakeError(path + ": has one page, so there is no page " + std::to_string(page + 1));
    }
    return OpenRowSource(path, options);
}

Result<std::unique_ptr<RowSink>> CreateTiffSink(std::FILE* stream, const std::string& name) {
    return JB2_CALL_DOCUMENTS(CreateTiffSink, stream, name);
}

Status WriteJbig2PdfDocument(const std::string& path, std::span<const PdfPage> pages) {
    return JB2_CALL_DOCUMENTS(WriteJbig2PdfDocument, path, pages);
}

}  // namespace jb2host
