// The pages of documents as arrays, for jb2.pages: the kind of a file by its first bytes, a page
// of a TIFF, PBM or PNG file, and the bi-level images of a PDF.
#pragma once

#include <pybind11/pybind11.h>

namespace jb2py {

// Adds file_kind, read_page, pdf_images and read_pdf_image to the module.
void RegisterPages(pybind11::module_& module);

}  // namespace jb2py
