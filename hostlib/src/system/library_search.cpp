/*
 * Builds the ordered list of places a shared library may be, opens one candidate with dlopen, and
 * words the errors. LoadFirstFound in the header walks the list, using FileExists to pass over
 * absent files before it calls its loader. Both it and LibrarySearchPaths read the environment
 * variable, so they must agree on when it counts as set.
 */
#include "system/library_search.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "host/kernel.h"

namespace jb2host::detail {
namespace {

namespace fs = std::filesystem;

std::string ExecutableDirectory() {
    std::error_code error;
    // The error_code overload reports failure without throwing; the empty result makes the caller
    // leave out the paths relative to the executable.
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return exe.parent_path().string();
}

// The directory of the loaded kernel library: an installed library sits beside it.
std::string KernelDirectory() {
    Dl_info info{};
    // dladdr finds the loaded object that contains HostAlloc, wherever the dynamic linker took it
    // from.
    if (dladdr(reinterpret_cast<void*>(&HostAlloc), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return fs::path(info.dli_fname).parent_path().string();
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void AddOnce(std::vector<std::string>& paths, std::string path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
        paths.push_back(std::move(path));
    }
}

}  // namespace

bool FileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> LibrarySearchPaths(const LibraryLocation& location) {
    std::vector<std::string> paths;
    const fs::path file_name = location.file_name;
    // An empty value counts as unset. When set, the list holds exactly one path, which
    // LoadFirstFound takes with front().
    if (const char* env = std::getenv(location.env_var); env != nullptr && *env != '\0') {
        std::string path = env;
        // A directory /opt/x becomes /opt/x/libjb2filter.so; a path that does not exist stays as
        // given, for the error message.
        if (IsDirectory(path)) path = (fs::path(path) / file_name).string();
        paths.push_back(path);
        return paths;
    }
    const std::string exe_dir = ExecutableDirectory();
    if (!exe_dir.empty()) {
        paths.push_back((fs::path(exe_dir) / file_name).string());
        // Folding ".." as text turns /opt/bin/../lib into /opt/lib, so that AddOnce, which
        // compares strings, can spot repeats.
        paths.push_back((fs::path(exe_dir) / ".." / "lib" / file_name).lexically_normal().string());
#ifdef JB2_INSTALL_LIBDIR
        AddOnce(paths, (fs::path(exe_dir) / ".." / JB2_INSTALL_LIBDIR / file_name)
                           .lexically_normal()
                           .string());
#endif
    }
    if (const std::string kernel_dir = KernelDirectory(); !kernel_dir.empty()) {
        AddOnce(paths, (fs::path(kernel_dir) / file_name).string());
    }
    if (location.build_path != nullptr) paths.push_back(location.build_path);
    // Last, because without a slash dlopen does its own search and no existence check can come
    // first.
    paths.push_back(location.file_name);
    return paths;
}

Result<void*> OpenLibrary(const std::string& path, const char* description) {
    // Clears any earlier error, so that the reason read below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here, not at a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        return MakeError(std::string("cannot load ") + description + " " + path + ": " +
                         (reason != nullptr ? reason : "unknown reason"));
    }
    return handle;
}

std::string MissingLibraryMessage(const LibraryLocation& location, const std::string& tried) {
    // Each entry in tried brings its own leading newline and indent.
    return std::string("cannot find ") + location.description + " " + location.file_name +
           "; looked in:" + tried + "\nSet " + location.env_var +
           " to its path, or install it beside jb2 (../lib).";
}

std::string MissingEnvPathMessage(const LibraryLocation& location, const std::string& env_value,
                                  const std::string& path) {
    // The two paths differ when the variable names a directory: path then has the file name added.
    return std::string(location.env_var) + " is set to " + env_value + ", but there is no " + path +
           "; point it at " + location.file_name +
           " (or its directory), or unset it to search beside jb2";
}

}  // namespace jb2host::detail
