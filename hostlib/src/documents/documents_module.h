// The document library, libjb2documents.so: TIFF through libtiff and PDF through qpdf. It is
// loaded on first use, so a PBM, PNG or JBIG2 conversion never pays for loading those libraries
// (together they would add several milliseconds to every start of jb2).
//
// The library exports one C function, jb2_documents_entry(name), which returns its functions by
// name; each is declared in hostlib/documents/entry_points.h, and the host library calls it
// through CallDocuments with the type of that declaration.
#pragma once

#include <type_traits>
#include <utility>

#include "jb2host/result.h"

namespace jb2host::detail {

inline constexpr const char* kDocumentsFileName = "libjb2documents.so";

// The function `name` of the document library, loading the library on first use (thread-safe).
Result<void*> DocumentsEntry(const char* name);

// Removes the temporary files of the document library's own AtomicOutputs, if it is loaded.
// Async-signal-safe: RemoveTemporaryFilesNow calls it.
void RemoveDocumentsTemporaryFilesNow() noexcept;

// Calls the document library's function `name`, declared as Function; a library that cannot be
// loaded, or lacks the function, gives the Error instead.
template <typename Function, typename... Args>
auto CallDocuments(const char* name, Args&&... args) -> std::invoke_result_t<Function*, Args...> {
    Result<void*> entry = DocumentsEntry(name);
    if (!entry.ok()) return entry.error();
    return reinterpret_cast<Function*>(*entry)(std::forward<Args>(args)...);
}

}  // namespace jb2host::detail

// The call of documents::NAME through the document library, typed by its declaration.
#define JB2_CALL_DOCUMENTS(name, ...) \
    ::jb2host::detail::CallDocuments<decltype(::jb2host::documents::name)>(#name, __VA_ARGS__)
