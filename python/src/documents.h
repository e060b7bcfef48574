// The pages of an input file for jb2.convert and the batch: PBM and PNG files hold one page.
// Every multi-page reader goes behind these two functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jb2host/image_files.h"
#include "jb2host/result.h"
#include "jb2host/rows.h"

namespace jb2py {

jb2host::Result<uint32_t> PageCount(const std::string& path, const jb2host::ReadOptions& options);

// The rows of page `page` (0 = the first).
jb2host::Result<std::unique_ptr<jb2host::RowSource>> OpenPage(const std::string& path,
                                                              uint32_t page,
                                                              const jb2host::ReadOptions& options);

}  // namespace jb2py
