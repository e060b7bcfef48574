// TIFF pages as row sources, through libtiff.
#include <tiffio.h>

#include "entry_points.h"

namespace jb2host::documents {

Result<uint32_t> CountTiffPages(const std::string& path, const ReadOptions&) {
    return MakeError(path + ": TIFF input is not built yet");
}

Result<std::unique_ptr<RowSource>> OpenTiffPage(const std::string& path, uint32_t,
                                                const ReadOptions&) {
    return MakeError(path + ": TIFF input is not built yet");
}

Result<std::unique_ptr<RowSink>> CreateTiffSink(std::FILE*, const std::string& name) {
    return MakeError(name + ": TIFF output is not built yet");
}

}  // namespace jb2host::documents
