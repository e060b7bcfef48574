// The page decoder for Python: the pages of any JBIG2 file, one page of it, and a PDF's
// embedded page stream with its global stream, as bool arrays (True = black).
#pragma once

#include <pybind11/pybind11.h>

namespace jb2py {

// Adds jbig2_pages, read_jbig2_page and decode_jbig2_stream to the module.
void RegisterJbig2Pages(pybind11::module_& module);

}  // namespace jb2py
