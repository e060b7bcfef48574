/*
 * Gives Python the kind of a file, the pages of image files and the images inside PDF files. The
 * functions that read pages or PDF images do their file work with the GIL released, keeping
 * results, errors and warnings in C++ values, and turn these into Python objects or exceptions
 * after it is held again. Pixels travel row by row from a source into an ArraySink, which then
 * supplies the returned array.
 */
#include "pages.h"

#include <pybind11/stl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "arrays.h"
#include "errors.h"
#include "jb2host/documents/documents.h"
#include "jb2host/documents/pdf_images.h"
#include "jb2host/images/image_files.h"
#include "options.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace jb2py {
namespace {

// "jbig2", "pdf", "tiff", "pbm", "png", or "unknown" (a file that cannot be read too).
std::string FileKind(const std::string& path) {
    uint8_t head[8] = {};
    size_t got = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "rb"); file != nullptr) {
        got = std::fread(head, 1, sizeof head, file);
        std::fclose(file);
    }
    // Only the bytes really read are passed on, so a short file is not judged by the zero padding,
    // and a file that did not open gives an empty span.
    switch (jb2host::KindFromContents(std::span<const uint8_t>(head, got))) {
        case jb2host::FileKind::kJbig2:
            return "jbig2";
        case jb2host::FileKind::kPdf:
            return "pdf";
        case jb2host::FileKind::kTiff:
            return "tiff";
        case jb2host::FileKind::kPbm:
            return "pbm";
        case jb2host::FileKind::kPng:
            return "png";
        case jb2host::FileKind::kUnknown:
            break;
    }
    return "unknown";
}

// Copies every row of the source into the sink.
jb2host::Status CopyRows(jb2host::RowSource& source, jb2host::RowSink& sink) {
    // The sink needs Begin before the first row and Finish after the last. Any failure returns at
    // once without Finish, so the caller must not use the sink then. One row buffer serves the
    // whole image.
    const jb2host::ImageShape shape = source.shape();
    if (jb2host::Status begun = sink.Begin(shape); !begun) return begun;
    std::vector<uint8_t> row(jb2host::RowBytes(shape.width));
    for (uint32_t y = 0; y < shape.height; ++y) {
        if (jb2host::Status read = source.ReadRow(y, row); !read) return read;
        if (jb2host::Status put = sink.PutRow(y, row); !put) return put;
    }
    return sink.Finish();
}

// Page `page` (0 = the first) of a TIFF, PBM or PNG file, with its resolution.
py::tuple ReadPage(const std::string& path, uint32_t page, int threshold, uint64_t max_pixels) {
    // The threshold is checked before the GIL is released, because a bad one raises a Python
    // exception.
    const jb2host::ReadOptions read = ReadOptionsFrom(threshold, max_pixels);
    ArraySink sink;
    std::string warning;
    jb2host::Status copied = [&]() -> jb2host::Status {
        py::gil_scoped_release unlocked;
        auto source = jb2host::OpenPageSource(path, page, read);
        if (!source.ok()) return source.error();
        // The text is copied out because the source is destroyed when the lambda returns, while
        // the warning can be issued only with the GIL held.
        warning = (*source)->warning();
        return CopyRows(**source, sink);
    }();
    // Errors come first: a failed read raises without also issuing its warning.
    Check(copied);
    Warn(warning);
    return PixelsAndDpi(sink);
}

py::list PdfImages(const std::string& path) {
    // The lambda returns the host library's result untouched, so that an error is raised and the
    // dictionaries are built only after the GIL is back.
    auto images = [&] {
        py::gil_scoped_release unlocked;
        return jb2host::ListPdfImages(path);
    }();
    py::list result;
    for (const jb2host::PdfImageInfo& image : Take(std::move(images))) {
        result.append(py::dict("page"_a = image.page, "index"_a = image.index,
                               "object_id"_a = image.object_id, "generation"_a = image.generation,
                               "width"_a = image.width, "height"_a = image.height,
                               "bilevel"_a = image.bilevel, "decodable"_a = image.decodable,
                               "reason"_a = image.reason));
    }
    return result;
}

// The image's appearance, with the resolution the page paints it at.
py::tuple ReadPdfImage(const std::string& path, int object_id, int generation,
                       uint64_t max_pixels) {
    ArraySink sink;
    jb2host::Status decoded = [&] {
        py::gil_scoped_release unlocked;
        return jb2host::DecodePdfImage(path, object_id, generation, sink, {max_pixels});
    }();
    Check(decoded);
    // The shape is copied before Take because C++ does not fix the order in which the arguments of
    // make_tuple are evaluated; the resolution then does not depend on what the sink holds
    // afterwards.
    const jb2host::ImageShape shape = sink.shape();
    return py::make_tuple(sink.Take(), py::make_tuple(shape.dpi_x, shape.dpi_y));
}

}  // namespace

// The page of read_page is a plain uint32_t, so pybind11 itself refuses a negative number with
// TypeError before ReadPage runs. Paths are std::string, so a pathlib.Path has to be turned into a
// str by the caller.
void RegisterPages(py::module_& module) {
    module.def("file_kind", &FileKind, "path"_a);
    module.def("read_page", &ReadPage, "path"_a, "page"_a, "threshold"_a, "max_pixels"_a);
    module.def("pdf_images", &PdfImages, "path"_a);
    module.def("read_pdf_image", &ReadPdfImage, "path"_a, "object_id"_a, "generation"_a,
               "max_pixels"_a);
}

}  // namespace jb2py
