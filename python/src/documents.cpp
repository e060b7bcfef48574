#include "documents.h"

namespace jb2py {

jb2host::Result<uint32_t> PageCount(const std::string&, const jb2host::ReadOptions&) {
    return uint32_t{1};
}

jb2host::Result<std::unique_ptr<jb2host::RowSource>> OpenPage(const std::string& path,
                                                              uint32_t page,
                                                              const jb2host::ReadOptions& options) {
    if (page != 0) {
        return jb2host::MakeError(path + ": there is no page " + std::to_string(page + 1) +
                                  " (the file holds one page)");
    }
    return jb2host::OpenRowSource(path, options);
}

}  // namespace jb2py
