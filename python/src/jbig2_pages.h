// The page decoder for Python: the pages of any JBIG2 file, one page of it, and a PDF's
// embedded page stream with its global stream, as bool arrays (True = black).
#pragma once

#include <pybind11/pybind11.h>

namespace jb2py {

// Adds to the module: jbig2_pages(path) and jbig2_pages_of_data(data, name), the organisation
// and pages of a file; read_jbig2_page(path, page) and decode_jbig2_page(data, page, name), one
// page (from 1) as (bool array, dpi); decode_jbig2_stream(data, globals), a PDF image's stream
// with its /JBIG2Globals (or None), as (bool array, dpi). Hooks for jb2.read(page=...),
// jb2.decode(globals=...), jb2.pages and the Pillow plugin's n_frames and seek.
void RegisterJbig2Pages(pybind11::module_& module);

}  // namespace jb2py
