/*
 * Opens the JBIG2 filter's shared library at run time and resolves its entry points into function
 * pointers. Shared keeps one instance for the process, made on first use by Load, which gives
 * LoadFrom to the search helper. LoadFrom succeeds only when every entry point is found. The
 * pointers stay valid only while the handle is open.
 */
#include "jb2host/jbig2/filter_library.h"

#include <dlfcn.h>

#include <mutex>

#include "system/library_search.h"

namespace jb2host {
namespace {

// The cast takes its signature from the type of out, since dlsym yields a bare address; out is
// untouched when the name is missing.
template <typename Function>
bool Lookup(void* handle, const char* name, Function& out) {
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) return false;
    out = reinterpret_cast<Function>(symbol);
    return true;
}

}  // namespace

void FilterLibrary::Closer::operator()(void* handle) const {
    if (handle != nullptr) dlclose(handle);
}

constexpr detail::LibraryLocation kFilterLocation = {FilterLibrary::kFileName, "JB2_FILTER",
#ifdef JB2_BUILD_FILTER_PATH
                                                     JB2_BUILD_FILTER_PATH,
#else
                                                     nullptr,
#endif
                                                     "the JBIG2 filter"};

std::vector<std::string> FilterLibrary::SearchPaths() {
    return detail::LibrarySearchPaths(kFilterLocation);
}

Result<FilterLibrary> FilterLibrary::LoadFrom(const std::string& path) {
    Result<void*> handle = detail::OpenLibrary(path, kFilterLocation.description);
    if (!handle.ok()) return handle.error();
    FilterLibrary library;
    // Ownership passes to the library before the lookups, so the error return below also closes
    // the handle.
    library.handle_.reset(*handle);
    library.path_ = path;
    struct Entry {
        const char* name;
        bool found;
    };
    const Entry entries[] = {
        {"fltInfo", Lookup(*handle, "fltInfo", library.info_)},
        {"fltLoad", Lookup(*handle, "fltLoad", library.load_)},
        {"fltSave", Lookup(*handle, "fltSave", library.save_)},
        {"fltGetDimension", Lookup(*handle, "fltGetDimension", library.get_dimension_)},
    };
    for (const Entry& entry : entries) {
        // With fltLoad and fltSave both missing, the message names fltLoad, the earlier entry.
        if (!entry.found) {
            return MakeError("the JBIG2 filter " + path + " lacks the entry point " + entry.name +
                             ": it is not a build of libjb2filter.so, or a broken "
                             "one; rebuild it or point JB2_FILTER at a good copy");
        }
    }
    return library;
}

Result<FilterLibrary> FilterLibrary::Load() {
    return detail::LoadFirstFound<FilterLibrary>(kFilterLocation, LoadFrom);
}

Result<std::shared_ptr<const FilterLibrary>> FilterLibrary::Shared() {
    static std::mutex mutex;
    static std::shared_ptr<const FilterLibrary> shared;
    std::lock_guard<std::mutex> lock(mutex);
    // Only success is stored: after a failed load the next call tries again. The lock spans the
    // load, so simultaneous first callers share one instance.
    if (!shared) {
        Result<FilterLibrary> library = Load();
        if (!library.ok()) return library.error();
        shared = std::make_shared<const FilterLibrary>(std::move(library).value());
    }
    return shared;
}

}  // namespace jb2host
