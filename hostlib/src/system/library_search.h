// Where the host finds the libraries it loads by name at run time (the filter, the document
// library), and loading one of them with an error that lists where it looked.
#pragma once

#include <string>
#include <vector>

#include "jb2host/result.h"

namespace jb2host::detail {

struct LibraryLocation {
    const char* file_name;    // "libjb2filter.so"
    const char* env_var;      // a path (file or directory) that, when set, is the only place tried
    const char* build_path;   // the build tree's copy, or null
    const char* description;  // "the JBIG2 filter", for messages
};

// In order: the environment variable's path (alone when set); beside the running executable;
// ../lib (and the install's library directory) relative to it; beside the loaded
// libhostkernel.so; the build tree; the bare name for the dynamic linker's own search.
std::vector<std::string> LibrarySearchPaths(const LibraryLocation& location);

// dlopen of the first candidate that exists. `load` loads one path and may check it further.
template <typename Loaded, typename LoadOne>
Result<Loaded> LoadFirstFound(const LibraryLocation& location, LoadOne load);

// The handle of `path` opened with RTLD_NOW | RTLD_LOCAL, or the dynamic linker's reason.
Result<void*> OpenLibrary(const std::string& path, const char* description);

std::string MissingLibraryMessage(const LibraryLocation& location, const std::string& tried);
std::string MissingEnvPathMessage(const LibraryLocation& location, const std::string& env_value,
                                  const std::string& path);
bool FileExists(const std::string& path);

template <typename Loaded, typename LoadOne>
Result<Loaded> LoadFirstFound(const LibraryLocation& location, LoadOne load) {
    const std::vector<std::string> paths = LibrarySearchPaths(location);
    if (const char* env = std::getenv(location.env_var); env != nullptr && *env != '\0') {
        if (!FileExists(paths.front())) {
            return MakeError(MissingEnvPathMessage(location, env, paths.front()));
        }
        return load(paths.front());
    }
    std::string tried;
    for (const std::string& path : paths) {
        // Skip absent files without a dlopen, so the error lists where we looked; the bare
        // name goes to the dynamic linker's search.
        const bool bare = path.find('/') == std::string::npos;
        if (!bare && !FileExists(path)) {
            tried += "\n  " + path + " (not found)";
            continue;
        }
        Result<Loaded> loaded = load(path);
        if (loaded.ok()) return loaded;
        // A file that exists but does not load is an error worth showing, not a miss.
        if (!bare) return loaded.error();
        tried += "\n  " + path + " (not found by the dynamic linker)";
    }
    return MakeError(MissingLibraryMessage(location, tried));
}

}  // namespace jb2host::detail
