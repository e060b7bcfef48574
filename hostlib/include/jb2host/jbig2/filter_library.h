// Loads the JBIG2 filter (libjb2filter.so) by name at run time and looks up its four entry
// points, as the host toolkit's loader does. The library stays loaded while the object lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jb2filter.h"
#include "jb2host/result.h"

namespace jb2host {

class FilterLibrary {
  public:
    static constexpr const char* kFileName = "libjb2filter.so";

    // Searches, in order: the path in the environment variable JB2_FILTER (a file, or a
    // directory holding libjb2filter.so; when set, nothing else is tried); beside the running
    // executable; ../lib (and the install's library directory) relative to it; beside the
    // loaded libhostkernel.so; the build tree; the dynamic linker's own search.
    static Result<FilterLibrary> Load();
    // Loads exactly this file.
    static Result<FilterLibrary> LoadFrom(const std::string& path);
    // The places Load tries, in order (the last entry is the bare name for the linker).
    static std::vector<std::string> SearchPaths();

    // One library for the whole process, loaded on first use; safe to call from any thread.
    static Result<std::shared_ptr<const FilterLibrary>> Shared();

    FilterLibrary(FilterLibrary&&) noexcept = default;
    FilterLibrary& operator=(FilterLibrary&&) noexcept = default;

    FltInfoFunction info() const { return info_; }
    FltLoadFunction load() const { return load_; }
    FltSaveFunction save() const { return save_; }
    FltGetDimensionFunction get_dimension() const { return get_dimension_; }
    const std::string& path() const { return path_; }

  private:
    struct Closer {
        void operator()(void* handle) const;
    };

    FilterLibrary() = default;

    std::unique_ptr<void, Closer> handle_;
    std::string path_;
    FltInfoFunction info_ = nullptr;
    FltLoadFunction load_ = nullptr;
    FltSaveFunction save_ = nullptr;
    FltGetDimensionFunction get_dimension_ = nullptr;
};

}  // namespace jb2host
