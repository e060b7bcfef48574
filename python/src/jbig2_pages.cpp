/*
 * Gives Python the pages of JBIG2 files, bytes and embedded streams. Each entry point opens its
 * input as a Jbig2Pages, which is then either listed as a dict or asked to decode one page into an
 * ArraySink with the GIL released. Callers count pages from 1 and the decoder from 0, so CheckPage
 * has to run before the subtraction. Library errors come back as results, and Take and Check throw
 * them as Failure.
 */
#include "jbig2_pages.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "arrays.h"
#include "errors.h"
#include "jb2host/jbig2/jbig2_pages.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace jb2py {
namespace {

// The caller's one figure bounds both a page and the dictionaries; anything else in Jbig2Limits
// keeps its default.
jb2host::Jbig2Limits Limits(uint64_t max_pixels) {
    jb2host::Jbig2Limits limits;
    limits.max_pixels = max_pixels;
    limits.max_dictionary_pixels = max_pixels;
    return limits;
}

// Decodes page `index`: (bool array, (dpi_x, dpi_y)) as jb2._jb2.read gives, the GIL released
// while the decoder runs.
py::tuple DecodeInto(const jb2host::Jbig2Pages& pages, size_t index, uint64_t max_pixels) {
    // Declared outside the unlocked block because it owns a Python array, which must be created
    // and released with the GIL held.
    ArraySink sink;
    jb2host::Status status;
    {
        py::gil_scoped_release unlocked;
        status = pages.DecodePageInto(index, sink, Limits(max_pixels));
    }
    // Comes before the lookup below, so a page the decoder refused is not indexed.
    Check(status);
    const jb2host::Jbig2PageSummary& page = pages.pages()[index];
    return py::make_tuple(sink.Take(), py::make_tuple(page.dpi_x, page.dpi_y));
}

// The bytes are copied into a vector the pages own, since the view lets go of the Python buffer
// when this returns.
jb2host::Jbig2Pages OpenData(const py::object& data, const std::string& name, bool embedded,
                             std::shared_ptr<const jb2host::Jbig2Globals> globals = nullptr) {
    ByteView view(data);
    return Take(
        jb2host::Jbig2Pages::Open(std::vector<uint8_t>(view.bytes().begin(), view.bytes().end()),
                                  name, embedded, std::move(globals)));
}

// {"organisation": ..., "pages": [{"number", "width", "height" (None: striped, unknown until
// decoded), "dpi", "striped", "regions", "holds"}, ...]}
py::dict PagesInfo(const jb2host::Jbig2Pages& pages) {
    py::list listed;
    for (const jb2host::Jbig2PageSummary& page : pages.pages()) {
        listed.append(py::dict("number"_a = page.number, "width"_a = page.width,
                               "height"_a = page.height ? py::cast(*page.height) : py::none(),
                               "dpi"_a = py::make_tuple(page.dpi_x, page.dpi_y),
                               "striped"_a = page.striped, "regions"_a = page.regions,
                               "holds"_a = page.holds));
    }
    return py::dict("organisation"_a = jb2host::OrganisationName(pages.organisation()),
                    "pages"_a = listed);
}

// The argument is unsigned, so 0 is the one value refused; let through, page - 1 would wrap to
// 4294967295. Pages past the end are left to the decoder.
void CheckPage(uint32_t page) {
    if (page < 1) throw py::value_error("page=" + std::to_string(page) + ": pages count from 1");
}

py::tuple ReadPage(const std::string& path, uint32_t page, uint64_t max_pixels) {
    CheckPage(page);
    // The opened file is a temporary that lives until DecodeInto has returned, which is long
    // enough for the reference it takes.
    return DecodeInto(Take(jb2host::Jbig2Pages::OpenFile(path)), page - 1, max_pixels);
}

// A JBIG2 file held in bytes (the Pillow plugin's): one page of it.
py::tuple DecodePage(const py::object& data, uint32_t page, const std::string& name,
                     uint64_t max_pixels) {
    CheckPage(page);
    return DecodeInto(OpenData(data, name, false), page - 1, max_pixels);
}

// A PDF image's JBIG2 stream (no file header) and, when it names them, its /JBIG2Globals.
py::tuple DecodeStream(const py::object& data, const py::object& globals, uint64_t max_pixels) {
    // Stays null when the caller passes None, and Open then gets no globals.
    std::shared_ptr<const jb2host::Jbig2Globals> decoded;
    if (!globals.is_none()) {
        ByteView view(globals);
        decoded = Take(jb2host::DecodeJbig2Globals(
            std::vector<uint8_t>(view.bytes().begin(), view.bytes().end()), "the globals",
            Limits(max_pixels)));
    }
    ByteView view(data);
    // Here embedded is true, as the stream has no file header, and index 0 below decodes its first
    // page.
    jb2host::Jbig2Pages pages = Take(
        jb2host::Jbig2Pages::Open(std::vector<uint8_t>(view.bytes().begin(), view.bytes().end()),
                                  "the JBIG2 stream", true, decoded));
    return DecodeInto(pages, 0, max_pixels);
}

}  // namespace

void RegisterJbig2Pages(py::module_& module) {
    // 1,073,741,824 pixels, the same figure as kDefaultMaxPixels in module.cpp; change the two
    // together, or the module's functions will differ in what they accept by default.
    const uint64_t default_max_pixels = uint64_t{1} << 30;
    module.def(
        "jbig2_pages",
        [](const std::string& path) {
            return PagesInfo(Take(jb2host::Jbig2Pages::OpenFile(path)));
        },
        "path"_a);
    module.def(
        "jbig2_pages_of_data",
        [](const py::object& data, const std::string& name) {
            return PagesInfo(OpenData(data, name, false));
        },
        "data"_a, "name"_a = "the JBIG2 data");
    module.def("read_jbig2_page", &ReadPage, "path"_a, "page"_a, py::kw_only(),
               "max_pixels"_a = default_max_pixels);
    module.def("decode_jbig2_page", &DecodePage, "data"_a, "page"_a, "name"_a = "the JBIG2 data",
               py::kw_only(), "max_pixels"_a = default_max_pixels);
    module.def("decode_jbig2_stream", &DecodeStream, "data"_a, "globals"_a = py::none(),
               py::kw_only(), "max_pixels"_a = default_max_pixels);
}

}  // namespace jb2py
