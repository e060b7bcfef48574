/*
 * Finds the JBIG2 filter library, loads it with dlopen and binds its four entry points, so a
 * caller gets either a complete FilterLibrary or an Error. SearchPaths lists the candidates in
 * order, Load tries them through LoadFrom, and Shared keeps the first success for the whole
 * process. A JB2_FILTER that is set and not empty replaces the search, with no fallback to the
 * other places. The FilterLibrary owns the handle, so the bound functions may be called only while
 * it lives.
 */
#include "jb2host/filter_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "host/kernel.h"

namespace jb2host {
namespace {

namespace fs = std::filesystem;

// /proc/self/exe is Linux's link to the running program. If it cannot be read the result is empty,
// and SearchPaths then leaves out the places derived from it.
std::string ExecutableDirectory() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return exe.parent_path().string();
}

// The directory of the loaded kernel library: an installed filter sits beside it.
std::string KernelDirectory() {
    // dladdr names the loaded object that holds the address of HostAlloc, so the answer follows
    // the copy of the kernel in use. A name without a slash has an empty parent path, which
    // SearchPaths skips.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&HostAlloc), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return fs::path(info.dli_fname).parent_path().string();
}

// stat follows symbolic links, so a link to a directory counts; a path that does not exist gives
// false.
bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Function is deduced from the member passed as out, and dlsym cannot check it: the member's type
// must match the library's function. A missing symbol leaves out unchanged.
template <typename Function>
bool Lookup(void* handle, const char* name, Function& out) {
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) return false;
    out = reinterpret_cast<Function>(symbol);
    return true;
}

}  // namespace

// Also runs when LoadFrom returns early over a missing entry point, so a rejected library does not
// stay open.
void FilterLibrary::Closer::operator()(void* handle) const {
    if (handle != nullptr) dlclose(handle);
}

// The order is the priority. A program at /opt/x/bin/jb2 gives /opt/x/bin first, then /opt/x/lib,
// then the other places.
std::vector<std::string> FilterLibrary::SearchPaths() {
    std::vector<std::string> paths;
    // An empty value counts as unset. Otherwise the list has exactly one path, which Load relies
    // on when it takes paths.front().
    if (const char* env = std::getenv("JB2_FILTER"); env != nullptr && *env != '\0') {
        std::string path = env;
        if (IsDirectory(path)) path = (fs::path(path) / kFileName).string();
        paths.push_back(path);
        return paths;
    }
    const std::string exe_dir = ExecutableDirectory();
    if (!exe_dir.empty()) {
        paths.push_back((fs::path(exe_dir) / kFileName).string());
        // lexically_normal folds the ".." in the text alone, so the file need not exist and equal
        // places compare equal as strings below.
        paths.push_back((fs::path(exe_dir) / ".." / "lib" / kFileName).lexically_normal().string());
#ifdef JB2_INSTALL_LIBDIR
        std::string libdir =
            (fs::path(exe_dir) / ".." / JB2_INSTALL_LIBDIR / kFileName).lexically_normal().string();
        // With a library directory of "lib" this is the path just added, and listing it twice
        // would repeat it in Load's error.
        if (libdir != paths.back()) paths.push_back(libdir);
#endif
    }
    if (const std::string kernel_dir = KernelDirectory(); !kernel_dir.empty()) {
        const std::string beside_kernel = (fs::path(kernel_dir) / kFileName).string();
        if (std::find(paths.begin(), paths.end(), beside_kernel) == paths.end()) {
            paths.push_back(beside_kernel);
        }
    }
#ifdef JB2_BUILD_FILTER_PATH
    paths.push_back(JB2_BUILD_FILTER_PATH);
#endif
    // A name without a slash makes dlopen search the system's library directories; being last, it
    // yields to the copies found by path.
    paths.push_back(kFileName);
    return paths;
}

Result<FilterLibrary> FilterLibrary::LoadFrom(const std::string& path) {
    dlerror();
    // RTLD_NOW resolves the filter's undefined functions here, so a missing one fails the load and
    // not a later call. RTLD_LOCAL keeps its symbols from being used to resolve libraries loaded
    // later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        return MakeError("cannot load the JBIG2 filter " + path + ": " +
                         (reason != nullptr ? reason : "unknown reason"));
    }
    FilterLibrary library;
    library.handle_.reset(handle);
    library.path_ = path;
    struct Entry {
        const char* name;
        bool found;
    };
    // The lookups all run before any is checked; the error names the first one missing in this
    // order.
    const Entry entries[] = {
        {"fltInfo", Lookup(handle, "fltInfo", library.info_)},
        {"fltLoad", Lookup(handle, "fltLoad", library.load_)},
        {"fltSave", Lookup(handle, "fltSave", library.save_)},
        {"fltGetDimension", Lookup(handle, "fltGetDimension", library.get_dimension_)},
    };
    for (const Entry& entry : entries) {
        if (!entry.found) {
            return MakeError("the JBIG2 filter " + path + " lacks the entry point " + entry.name +
                             ": it is not a build of libjb2filter.so, or a broken "
                             "one; rebuild it or point JB2_FILTER at a good copy");
        }
    }
    return library;
}

Result<FilterLibrary> FilterLibrary::Load() {
    const std::vector<std::string> paths = SearchPaths();
    const char* env = std::getenv("JB2_FILTER");
    if (env != nullptr && *env != '\0') {
        // Checked apart from dlopen so that the message can name the variable and the file it led
        // to.
        if (access(paths.front().c_str(), F_OK) != 0) {
            return MakeError("JB2_FILTER is set to " + std::string(env) + ", but there is no " +
                             paths.front() +
                             "; point it at libjb2filter.so (or its directory), "
                             "or unset it to search beside jb2");
        }
        return LoadFrom(paths.front());
    }
    std::string tried;
    for (const std::string& path : paths) {
        // Skip absent files without a dlopen, so the error lists where we looked; the bare
        // name goes to the dynamic linker's search.
        const bool bare = path.find('/') == std::string::npos;
        if (!bare && access(path.c_str(), F_OK) != 0) {
            tried += "\n  " + path + " (not found)";
            continue;
        }
        Result<FilterLibrary> library = LoadFrom(path);
        if (library.ok()) return library;
        // A file that exists but does not load is an error worth showing, not a miss.
        if (!bare) return library.error();
        tried += "\n  " + path + " (not found by the dynamic linker)";
    }
    return MakeError(std::string("cannot find the JBIG2 filter ") + kFileName + "; looked in:" +
                     tried + "\nSet JB2_FILTER to its path, or install it beside jb2 (../lib).");
}

// The lock is held through the load, so threads that arrive together load the filter once. A
// failure is not stored: the next call searches again. The static pointer keeps a loaded filter
// open until the process exits.
Result<std::shared_ptr<const FilterLibrary>> FilterLibrary::Shared() {
    static std::mutex mutex;
    static std::shared_ptr<const FilterLibrary> shared;
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) {
        Result<FilterLibrary> library = Load();
        if (!library.ok()) return library.error();
        shared = std::make_shared<const FilterLibrary>(std::move(library).value());
    }
    return shared;
}

}  // namespace jb2host
