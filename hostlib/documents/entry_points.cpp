// The one export of the document library: its functions by name.
#include "entry_points.h"

#include <cstring>

#include "jb2host/system/files.h"

namespace jb2host::documents {
namespace {

struct Entry {
    const char* name;
    void* function;
};

#define JB2_DOCUMENTS_ENTRY(name)               \
    Entry {                                     \
#name, reinterpret_cast < void*>(&name) \
    }

const Entry kEntries[] = {
    JB2_DOCUMENTS_ENTRY(CountTiffPages),
    JB2_DOCUMENTS_ENTRY(OpenTiffPage),
    JB2_DOCUMENTS_ENTRY(CreateTiffSink),
    JB2_DOCUMENTS_ENTRY(WriteJbig2PdfDocument),
    JB2_DOCUMENTS_ENTRY(RemoveDocumentTemporaryFiles),
    JB2_DOCUMENTS_ENTRY(ListPdfImages),
    JB2_DOCUMENTS_ENTRY(DecodePdfImage),
    JB2_DOCUMENTS_ENTRY(DecodePdfImages),
    JB2_DOCUMENTS_ENTRY(OptimizePdf),
};

}  // namespace

void RemoveDocumentTemporaryFiles() noexcept {
    RemoveTemporaryFilesNow();
}

}  // namespace jb2host::documents

extern "C" __attribute__((visibility("default"))) void* jb2_documents_entry(const char* name) {
    for (const auto& entry : jb2host::documents::kEntries) {
        if (std::strcmp(entry.name, name) == 0) return entry.function;
    }
    return nullptr;
}
