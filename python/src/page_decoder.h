// Any JBIG2 file or embedded stream for Python, page by page, through the host library's page
// decoder: _jb2.Globals (a PDF's global stream, decoded once and shared by the page streams
// that name it) and _jb2.Document (a file or stream opened once, its pages listed and decoded
// on request, from any thread, with the GIL released).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "jb2host/jbig2/jbig2_pages.h"
#include "jb2host/result.h"

namespace jb2py {

// "NAME: page=5 asked for, but it has 3 pages (page=0 to page=2)": page= counts from 0 in
// Python, where the host library's messages number pages from 1.
jb2host::Error NoSuchPage(const std::string& name, uint32_t page, size_t pages);

// The error with page= beside the page the decoder names: "NAME: page 2, segment 10 (...)"
// becomes "NAME: page 2 (page=1), segment 10 (...)" when page `number` of the file is page=index.
jb2host::Error WithPageIndex(jb2host::Error error, const std::string& name, uint32_t number,
                             uint32_t index);

// The page summary as jb2.PageInfo's fields.
pybind11::dict PageDict(const jb2host::Jbig2PageSummary& page);

// Adds Globals and Document to the module.
void RegisterPageDecoder(pybind11::module_& module);

}  // namespace jb2py
