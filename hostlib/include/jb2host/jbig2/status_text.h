// The filter's status codes in plain words.
#pragma once

#include <cstdint>
#include <string>

namespace jb2host {

// The code's name, e.g. "FLT_ERR_FORMAT"; "status N" for a code the filter does not define.
std::string StatusName(int32_t status);

// What the code means to a person, e.g. "not a JBIG2 file".
std::string StatusText(int32_t status);

}  // namespace jb2host
