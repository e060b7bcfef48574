// jb2._jb2: the host library for Python. Reads, writes, encodes, decodes and describes JBIG2
// files through the filter (loaded by name, as jb2 does), with NumPy arrays for images; the
// GIL is released while the filter codes. The jb2 package (jb2/__init__.py) is the public face.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "arrays.h"
#include "documents.h"
#include "errors.h"
#include "jb2host/documents.h"
#include "jb2host/filter_library.h"
#include "jb2host/image_files.h"
#include "jb2host/jbig2.h"
#include "options.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace jb2py {
namespace {

constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 30;

const jb2host::FilterLibrary& Filter() {
    return *Take(jb2host::FilterLibrary::Shared());
}

py::list AtList(const std::vector<jb2host::AtPixel>& at) {
    py::list pairs;
    for (const jb2host::AtPixel& pixel : at) pairs.append(py::make_tuple(pixel.x, pixel.y));
    return pairs;
}

py::dict InfoDict(const jb2host::Jbig2Info& info) {
    py::dict result("width"_a = info.width, "height"_a = info.height,
                    "dpi"_a = py::make_tuple(info.dpi_x, info.dpi_y),
                    "bits_per_pixel"_a = info.bits_per_pixel, "format_name"_a = info.format_name,
                    "file_size"_a = info.file_size, "template"_a = py::none(), "at"_a = py::list(),
                    "tpgdon"_a = false, "mmr"_a = false, "coded_bytes"_a = py::none());
    if (const auto& region = info.region) {
        result["mmr"] = region->mmr;
        if (!region->mmr) {
            result["template"] = region->gb_template;
            result["at"] = AtList(region->at);
            result["tpgdon"] = region->tpgdon;
        }
        if (region->coded_bytes) result["coded_bytes"] = *region->coded_bytes;
    }
    return result;
}

py::dict EncodedDict(const jb2host::EncodeStats& stats) {
    const int count = jb2host::AtPixelCount(stats.gb_template);
    return py::dict("width"_a = stats.shape.width, "height"_a = stats.shape.height,
                    "dpi"_a = py::make_tuple(stats.shape.dpi_x, stats.shape.dpi_y),
                    "bytes"_a = stats.bytes_out, "template"_a = stats.gb_template,
                    "at"_a = AtList({stats.at.begin(), stats.at.begin() + count}), "pages"_a = 1,
                    "pixels"_a = uint64_t{stats.shape.width} * stats.shape.height);
}

// A document: its first page's figures, with the whole document's size, pages and pixels.
py::dict EncodedDict(const DocumentStats& stats) {
    py::dict result = EncodedDict(stats.pages.front());
    uint64_t pixels = 0;
    for (const jb2host::EncodeStats& page : stats.pages) {
        pixels += uint64_t{page.shape.width} * page.shape.height;
    }
    result["bytes"] = stats.bytes_out;
    result["pages"] = stats.pages.size();
    result["pixels"] = pixels;
    return result;
}

// Writes the source into `path`: a PDF when the name ends in .pdf, else a JBIG2 file.
jb2host::Result<jb2host::EncodeStats> EncodeInto(jb2host::RowSource& source,
                                                 const std::string& path,
                                                 const jb2host::EncodeOptions& options,
                                                 bool allow_tpgdon) {
    const jb2host::FilterLibrary& filter = Filter();
    py::gil_scoped_release unlocked;
    if (jb2host::KindFromExtension(path) == jb2host::FileKind::kPdf) {
        return jb2host::EncodeJbig2Pdf(source, path, options, filter, allow_tpgdon);
    }
    return jb2host::EncodeJbig2File(source, path, options, filter);
}

void CheckOutputName(const std::string& path) {
    const jb2host::FileKind kind = jb2host::KindFromExtension(path);
    if (kind == jb2host::FileKind::kPbm || kind == jb2host::FileKind::kPng) {
        throw py::value_error(path + ": jb2 writes JBIG2 (.jb2) or PDF (.pdf), not " +
                              jb2host::KindName(kind));
    }
}

py::array Read(const std::string& path, uint64_t max_pixels) {
    const jb2host::FilterLibrary& filter = Filter();
    ArraySink sink;
    jb2host::Result<jb2host::Jbig2Info> info = jb2host::MakeError("");
    {
        py::gil_scoped_release unlocked;
        info = jb2host::DecodeJbig2(path, sink, {max_pixels}, filter);
    }
    Take(std::move(info));
    return sink.Take();
}

py::array Decode(const py::object& data, uint64_t max_pixels) {
    const jb2host::FilterLibrary& filter = Filter();
    const ByteView view(data);
    ArraySink sink;
    jb2host::Result<jb2host::Jbig2Info> info = jb2host::MakeError("");
    {
        py::gil_scoped_release unlocked;
        info = jb2host::DecodeJbig2Bytes(view.bytes(), "the data", sink, {max_pixels}, filter);
    }
    Take(std::move(info));
    return sink.Take();
}

py::dict Info(const std::string& path) {
    const jb2host::FilterLibrary& filter = Filter();
    jb2host::Result<jb2host::Jbig2Info> info = jb2host::MakeError("");
    {
        py::gil_scoped_release unlocked;
        info = jb2host::InspectJbig2(path, filter);
    }
    return InfoDict(Take(std::move(info)));
}

py::dict InfoOfData(const py::object& data) {
    const jb2host::FilterLibrary& filter = Filter();
    const ByteView view(data);
    jb2host::Result<jb2host::Jbig2Info> info = jb2host::MakeError("");
    {
        py::gil_scoped_release unlocked;
        info = jb2host::InspectJbig2Bytes(view.bytes(), "the data", filter);
    }
    return InfoDict(Take(std::move(info)));
}

py::dict Write(const std::string& path, const py::array& image,
               const std::pair<uint32_t, uint32_t>& image_dpi, const py::object& gb_template,
               const py::object& at, const py::object& optimize, bool tpgdon, const py::object& dpi,
               bool force) {
    CheckOutputName(path);
    const jb2host::EncodeOptions options =
        EncodeOptionsFrom(gb_template, at, optimize, tpgdon, dpi);
    ArraySource source(image, image_dpi.first, image_dpi.second);
    return EncodedDict(Take(EncodeInto(source, path, options, force)));
}

py::bytes Encode(const py::array& image, const std::pair<uint32_t, uint32_t>& image_dpi,
                 const py::object& gb_template, const py::object& at, const py::object& optimize,
                 bool tpgdon, const py::object& dpi) {
    const jb2host::EncodeOptions options =
        EncodeOptionsFrom(gb_template, at, optimize, tpgdon, dpi);
    ArraySource source(image, image_dpi.first, image_dpi.second);
    const jb2host::FilterLibrary& filter = Filter();
    jb2host::Result<std::vector<uint8_t>> bytes = jb2host::MakeError("");
    {
        py::gil_scoped_release unlocked;
        bytes = jb2host::EncodeJbig2Bytes(source, options, filter);
    }
    const std::vector<uint8_t> data = Take(std::move(bytes));
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

uint32_t PageCount(const std::string& path) {
    jb2host::Result<uint32_t> count = jb2host::MakeError("");
    {
        py::gil_scoped_release unlocked;
        count = jb2host::CountPages(path);
    }
    return Take(std::move(count));
}

// One page into a JBIG2 file or a PDF; with page None, every page: a PDF document, or a JBIG2
// file when the input has one page.
py::dict Convert(const std::string& input, const std::string& output, const py::object& page,
                 const py::object& gb_template, const py::object& at, const py::object& optimize,
                 bool tpgdon, const py::object& dpi, bool force, int threshold,
                 uint64_t max_pixels) {
    CheckOutputName(output);
    jb2host::EncodeOptions options = EncodeOptionsFrom(gb_template, at, optimize, tpgdon, dpi);
    const jb2host::ReadOptions read = ReadOptionsFrom(threshold, max_pixels);
    const bool pdf = jb2host::KindFromExtension(output) == jb2host::FileKind::kPdf;
    const jb2host::FilterLibrary& filter = Filter();
    uint32_t first = 0;
    if (page.is_none()) {
        const uint32_t pages = PageCount(input);
        if (pages > 1 && pdf) {
            jb2host::Result<DocumentStats> stats = jb2host::MakeError("");
            {
                py::gil_scoped_release unlocked;
                stats = EncodePdfDocument(input, pages, output, options, read, filter, force);
            }
            return EncodedDict(Take(std::move(stats)));
        }
        if (pages > 1) {
            throw Failure(jb2host::MakeError(input + ": " + std::to_string(pages) +
                                             " pages, and a JBIG2 file holds one: give page=N "
                                             "(0 = the first), or write a PDF"));
        }
    } else {
        first = PageFrom(page);
    }
    jb2host::Result<std::unique_ptr<jb2host::RowSource>> source = jb2host::MakeError("");
    {
        py::gil_scoped_release unlocked;
        source = jb2host::OpenPageSource(input, first, read);
    }
    std::unique_ptr<jb2host::RowSource> rows = Take(std::move(source));
    SetDefaultDpi(options, rows->shape());
    return EncodedDict(Take(EncodeInto(*rows, output, options, force)));
}

// Raises TypeError or ValueError for options convert would refuse, before any work is sent.
void CheckConvertOptions(const py::object& gb_template, const py::object& at,
                         const py::object& optimize, bool tpgdon, const py::object& dpi, bool,
                         int threshold, uint64_t) {
    EncodeOptionsFrom(gb_template, at, optimize, tpgdon, dpi);
    ReadOptionsFrom(threshold, 0);
}

std::string FilterPath() {
    return Filter().path();
}

}  // namespace
}  // namespace jb2py

PYBIND11_MODULE(_jb2, module) {
    using namespace jb2py;
    module.doc() = "JBIG2 images through the jb2 filter (the jb2 package is the public face)";
    RegisterErrors(module);
    module.attr("DEFAULT_MAX_PIXELS") = kDefaultMaxPixels;

    module.def("read", &Read, "path"_a, py::kw_only(), "max_pixels"_a = kDefaultMaxPixels);
    module.def("decode", &Decode, "data"_a, py::kw_only(), "max_pixels"_a = kDefaultMaxPixels);
    module.def("info", &Info, "path"_a);
    module.def("info_of_data", &InfoOfData, "data"_a);
    module.def("write", &Write, "path"_a, "image"_a, "image_dpi"_a, py::kw_only(), "template"_a = 0,
               "at"_a = py::none(), "optimize"_a = false, "tpgdon"_a = false, "dpi"_a = py::none(),
               "force"_a = false);
    module.def("encode", &Encode, "image"_a, "image_dpi"_a, py::kw_only(), "template"_a = 0,
               "at"_a = py::none(), "optimize"_a = false, "tpgdon"_a = false, "dpi"_a = py::none());
    module.def("page_count", &PageCount, "path"_a);
    module.def("convert", &Convert, "input"_a, "output"_a, py::kw_only(), "page"_a = py::none(),
               "template"_a = 0, "at"_a = py::none(), "optimize"_a = false, "tpgdon"_a = false,
               "dpi"_a = py::none(), "force"_a = false, "threshold"_a = 50,
               "max_pixels"_a = kDefaultMaxPixels);
    module.def("check_convert_options", &CheckConvertOptions, py::kw_only(), "template"_a = 0,
               "at"_a = py::none(), "optimize"_a = false, "tpgdon"_a = false, "dpi"_a = py::none(),
               "force"_a = false, "threshold"_a = 50, "max_pixels"_a = kDefaultMaxPixels);
    module.def("filter_path", &FilterPath);
}
