#include "documents/documents_module.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "system/library_search.h"

// Defined in the document library only. Its own copy of the host library calls its functions
// directly through it; everywhere else the weak reference is null and the library is loaded.
extern "C" void* jb2_documents_entry(const char* name) __attribute__((weak));

namespace jb2host::detail {
namespace {

using EntryFunction = void* (*)(const char*);
using CleanupFunction = void (*)() noexcept;

// The document library's RemoveDocumentTemporaryFiles once it is loaded: it keeps its own
// table of temporary files, which a signal handler in the program must reach too.
std::atomic<CleanupFunction> g_documents_cleanup{nullptr};

constexpr LibraryLocation kDocumentsLocation = {kDocumentsFileName, "JB2_DOCUMENTS",
#ifdef JB2_BUILD_DOCUMENTS_PATH
                                                JB2_BUILD_DOCUMENTS_PATH,
#else
                                                nullptr,
#endif
                                                "the document library (TIFF and PDF)"};

// The library stays loaded for the life of the process: objects it made (row sources, sinks)
// may outlive any one call.
Result<EntryFunction> LoadEntryFunction(const std::string& path) {
    Result<void*> handle = OpenLibrary(path, kDocumentsLocation.description);
    if (!handle.ok()) return handle.error();
    void* symbol = dlsym(*handle, "jb2_documents_entry");
    if (symbol == nullptr) {
        dlclose(*handle);
        return MakeError(std::string(kDocumentsLocation.description) + " " + path +
                         " lacks jb2_documents_entry: it is not a build of " + kDocumentsFileName +
                         "; rebuild it or point JB2_DOCUMENTS at a good copy");
    }
    return reinterpret_cast<EntryFunction>(symbol);
}

}  // namespace

Result<void*> DocumentsEntry(const char* name) {
    if (jb2_documents_entry != nullptr) {
        if (void* function = jb2_documents_entry(name); function != nullptr) return function;
    }
    static std::once_flag once;
    static Result<EntryFunction> entry = MakeError("");
    std::call_once(once, [] {
        entry = LoadFirstFound<EntryFunction>(kDocumentsLocation, LoadEntryFunction);
        if (entry.ok()) {
            g_documents_cleanup.store(
                reinterpret_cast<CleanupFunction>((*entry)("RemoveDocumentTemporaryFiles")));
        }
    });
    if (!entry.ok()) return entry.error();
    void* function = (*entry)(name);
    if (function == nullptr) {
        return MakeError(std::string(kDocumentsLocation.description) + " has no function " + name +
                         ": it is older than this jb2; rebuild or reinstall it");
    }
    return function;
}

void RemoveDocumentsTemporaryFilesNow() noexcept {
    if (CleanupFunction cleanup = g_documents_cleanup.load(); cleanup != nullptr) cleanup();
}

}  // namespace jb2host::detail
