// The keywords of jb2.write, jb2.encode and jb2.convert as the host library's options, with
// the host library's checks: a wrong type raises TypeError, a wrong value ValueError.
#pragma once

#include <pybind11/pybind11.h>

#include "jb2host/images/image_files.h"
#include "jb2host/jbig2/jbig2.h"

namespace jb2py {

// template: 0 to 3 or "auto"; at: None, pairs (x, y) (one, or four for template 0), or the
// same as a flat sequence of numbers; optimize: False, True (or "fast") or "max"; dpi: None,
// a number or (x, y).
jb2host::EncodeOptions EncodeOptionsFrom(const pybind11::object& gb_template,
                                         const pybind11::object& at,
                                         const pybind11::object& optimize, bool tpgdon,
                                         const pybind11::object& dpi, bool symbols = false);

// page: a page number, 0 = the first.
uint32_t PageFrom(const pybind11::object& page);

// threshold: a percentage from 0 to 100; max_pixels: 0 for no limit.
jb2host::ReadOptions ReadOptionsFrom(int threshold, uint64_t max_pixels);

}  // namespace jb2py
