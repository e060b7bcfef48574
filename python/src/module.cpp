// jb2._jb2: the host library for Python. Reads, writes, encodes, decodes and describes JBIG2
// files through the filter (loaded by name, as jb2 does), with NumPy arrays for images; the
// GIL is released while the filter codes. The jb2 package (jb2/__init__.py) is the public face.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "arrays.h"
#include "documents.h"
#include "errors.h"
#include "jb2host/documents/documents.h"
#include "jb2host/images/image_files.h"
#include "jb2host/jbig2/filter_library.h"
#include "jb2host/jbig2/jbig2.h"
#include "options.h"
#include "page_decoder.h"
#include "pages.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace jb2py {
namespace {

// 1,073,741,824 pixels, for example 32768 x 32768. A decoded page takes one byte a pixel, so the
// default allows a bool array of up to 1 GiB.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 30;

// Raises jb2.Error when the library cannot be had. The callers that code or inspect fetch it
// before they release the GIL, so that failure comes before any such work starts.
const jb2host::FilterLibrary& Filter() {
    return *Take(jb2host::FilterLibrary::Shared());
}

// Runs host library work with the GIL released, so other threads run meanwhile; returns its
// value, or raises its error as jb2.Error once the GIL is back.
template <typename Work>
auto Unlocked(Work&& work) {
    // The inner lambda bounds the release: its guard takes the GIL back on return, before Take can
    // throw. The work must return a Result and must not touch Python objects unless it takes the
    // GIL itself, as ArraySink::Begin does.
    auto result = [&] {
        py::gil_scoped_release unlocked;
        return work();
    }();
    return Take(std::move(result));
}

py::list AtList(const std::vector<jb2host::AtPixel>& at) {
    py::list pairs;
    for (const jb2host::AtPixel& pixel : at) pairs.append(py::make_tuple(pixel.x, pixel.y));
    return pairs;
}

py::dict InfoDict(const jb2host::Jbig2Info& info) {
    // Every key is set here, with None, an empty list or False for what depends on a region, so
    // callers find the same keys whether or not the file has one.
    py::dict result("width"_a = info.width, "height"_a = info.height,
                    "dpi"_a = py::make_tuple(info.dpi_x, info.dpi_y),
                    "bits_per_pixel"_a = info.bits_per_pixel, "format_name"_a = info.format_name,
                    "file_size"_a = info.file_size, "template"_a = py::none(), "at"_a = py::list(),
                    "tpgdon"_a = false, "mmr"_a = false, "coded_bytes"_a = py::none(),
                    "segment_type"_a = py::none());
    if (const auto& region = info.region) {
        result["segment_type"] = region->segment_type;
        result["mmr"] = region->mmr;
        // MMR coding uses no template, adaptive pixels or typical prediction, so such a region
        // keeps the defaults set above.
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
    // The array in stats has a fixed size, but how many of its entries count depends on the
    // template: in JBIG2, template 0 has four adaptive pixels and template 1 has one. The rest are
    // cut off here.
    const int count = jb2host::AtPixelCount(stats.gb_template);
    return py::dict("width"_a = stats.shape.width, "height"_a = stats.shape.height,
                    "dpi"_a = py::make_tuple(stats.shape.dpi_x, stats.shape.dpi_y),
                    "bytes"_a = stats.bytes_out, "template"_a = stats.gb_template,
                    "at"_a = AtList({stats.at.begin(), stats.at.begin() + count}), "pages"_a = 1,
                    "pixels"_a = uint64_t{stats.shape.width} * stats.shape.height);
}

// A document: its first page's figures, with the whole document's size, pages and pixels.
py::dict EncodedDict(const DocumentStats& stats) {
    // Needs at least one page, as front() on an empty vector is undefined; Convert comes here only
    // with more than one. Width, height, dpi, template and at remain those of the first page,
    // while the three totals are overwritten below.
    py::dict result = EncodedDict(stats.pages.front());
    uint64_t pixels = 0;
    for (const jb2host::EncodeStats& page : stats.pages) {
        // Widened before multiplying: 65536 x 65536 would come out as 0 in 32 bits.
        pixels += uint64_t{page.shape.width} * page.shape.height;
    }
    result["bytes"] = stats.bytes_out;
    result["pages"] = stats.pages.size();
    result["pixels"] = pixels;
    return result;
}

// Writes the source into `path`: a PDF when the name ends in .pdf, else a JBIG2 file.
py::dict EncodeInto(jb2host::RowSource& source, const std::string& path,
                    const jb2host::EncodeOptions& options, bool allow_tpgdon) {
    const jb2host::FilterLibrary& filter = Filter();
    // The source is read without the GIL, which ArraySource allows because it serves rows from its
    // packed copy and not from the NumPy array. allow_tpgdon reaches the PDF branch alone; for a
    // JBIG2 file it has no effect.
    return EncodedDict(Unlocked([&] {
        if (jb2host::KindFromExtension(path) == jb2host::FileKind::kPdf) {
            return jb2host::EncodeJbig2Pdf(source, path, options, filter, allow_tpgdon);
        }
        return jb2host::EncodeJbig2File(source, path, options, filter);
    }));
}

// Refuses just the three image kinds it knows by extension. Any other name passes, and EncodeInto
// then writes JBIG2 data unless the extension means PDF.
void CheckOutputName(const std::string& path) {
    const jb2host::FileKind kind = jb2host::KindFromExtension(path);
    if (kind == jb2host::FileKind::kPbm || kind == jb2host::FileKind::kPng ||
        kind == jb2host::FileKind::kTiff) {
        throw py::value_error(path + ": jb2 writes JBIG2 (.jb2) or PDF (.pdf), not " +
                              jb2host::KindName(kind));
    }
}

// The file's pages as jb2.PageInfo fields, read again by the page decoder, which lists every
// page of any JBIG2 file (or embedded stream); a file only the filter reads (the page decoder
// refuses it) is the one page the filter described.
py::list PageList(const jb2host::Jbig2Info& info,
                  const jb2host::Result<jb2host::Jbig2Pages>& pages) {
    py::list list;
    if (pages.ok()) {
        for (const jb2host::Jbig2PageSummary& page : pages->pages()) list.append(PageDict(page));
        return list;
    }
    jb2host::Jbig2PageSummary page;
    page.number = 1;
    page.width = info.width;
    page.height = info.height;
    page.dpi_x = info.dpi_x;
    page.dpi_y = info.dpi_y;
    page.regions = info.region ? 1 : 0;
    if (info.region)
        page.holds = {info.region->mmr ? "generic region (MMR)" : "generic region (MQ)"};
    list.append(PageDict(page));
    return list;
}

// Today's fields of a file, with its pages, their count and the file's organisation.
py::dict InfoWithPages(const jb2host::Jbig2Info& info,
                       const jb2host::Result<jb2host::Jbig2Pages>& pages) {
    py::dict result = InfoDict(info);
    result["pages"] = PageList(info, pages);
    // Counted from the list just stored, so the two agree in the fallback case too, where the list
    // has one entry.
    result["page_count"] = py::len(result["pages"]);
    result["organisation"] =
        pages.ok() ? jb2host::OrganisationName(pages->organisation()) : "sequential";
    return result;
}

// Page `page` (0 = the first) of a JBIG2 file: `inspect` counts its pages, `decode` decodes
// one (DecodeJbig2 or DecodeJbig2Bytes: a file of the filter's shape streamed through the
// filter, any other through the page decoder).
template <typename Inspect, typename DecodeInto>
py::tuple ReadPageOf(const std::string& name, uint32_t page, uint64_t max_pixels, Inspect inspect,
                     DecodeInto decode) {
    // Created and destroyed with the GIL held, since it owns a Python array; only the decoding
    // between runs without it.
    ArraySink sink;
    // The returned info is dropped: the call matters for the rows put into the sink and for
    // raising an error. The return type is spelt out because the branches return different types,
    // a bare error or a result.
    Unlocked([&]() -> jb2host::Result<jb2host::Jbig2Info> {
        // Page 0 skips the inspection, leaving any error to the decoder. For other pages the count
        // is needed first: in a file of 2 pages, page 1 passes and page 2 is refused, as 2 >= 2.
        if (page != 0) {
            auto info = inspect();
            if (!info.ok()) return info.error();
            if (page >= info->page_count) return NoSuchPage(name, page, info->page_count);
        }
        // DecodeOptions counts pages from 1, so page 0 is asked for as 1. On failure WithPageIndex
        // gets both numbers, the decoder's and the caller's.
        auto decoded = decode(sink, jb2host::DecodeOptions{max_pixels, page + 1});
        if (!decoded.ok()) return WithPageIndex(decoded.error(), name, page + 1, page);
        return decoded;
    });
    return PixelsAndDpi(sink);
}

py::tuple Read(const std::string& path, const py::object& page, uint64_t max_pixels) {
    const jb2host::FilterLibrary& filter = Filter();
    // PageFrom works on a Python object, so it runs here as an argument, before ReadPageOf
    // releases the GIL.
    return ReadPageOf(
        path, PageFrom(page), max_pixels, [&] { return jb2host::InspectJbig2(path, filter); },
        [&](ArraySink& sink, const jb2host::DecodeOptions& options) {
            return jb2host::DecodeJbig2(path, sink, options, filter);
        });
}

// `name` is what messages call the data: the file it was read from, when known.
py::tuple Decode(const py::object& data, const std::string& name, const py::object& page,
                 uint64_t max_pixels) {
    const jb2host::FilterLibrary& filter = Filter();
    // Holds the buffer until the function returns, because both lambdas read its bytes with the
    // GIL released. While it is held, Python refuses to resize a bytearray.
    const ByteView view(data);
    return ReadPageOf(
        name, PageFrom(page), max_pixels,
        [&] { return jb2host::InspectJbig2Bytes(view.bytes(), name, filter); },
        [&](ArraySink& sink, const jb2host::DecodeOptions& options) {
            return jb2host::DecodeJbig2Bytes(view.bytes(), name, sink, options, filter);
        });
}

py::dict Info(const std::string& path) {
    const jb2host::FilterLibrary& filter = Filter();
    // Set inside the unlocked work, and only once the filter has described the file. Its own error
    // is not raised but passed on, so that PageList can fall back to the filter's single page.
    std::optional<jb2host::Result<jb2host::Jbig2Pages>> pages;
    const jb2host::Jbig2Info info = Unlocked([&] {
        auto described = jb2host::InspectJbig2(path, filter);
        if (described.ok()) pages.emplace(jb2host::Jbig2Pages::OpenFile(path));
        return described;
    });
    // Reached only when the description succeeded, since Unlocked throws otherwise; so the
    // optional has a value here, though that value may be an error.
    return InfoWithPages(info, *pages);
}

py::dict InfoOfData(const py::object& data, const std::string& name) {
    const jb2host::FilterLibrary& filter = Filter();
    const ByteView view(data);
    std::optional<jb2host::Result<jb2host::Jbig2Pages>> pages;
    const jb2host::Jbig2Info info = Unlocked([&] {
        auto described = jb2host::InspectJbig2Bytes(view.bytes(), name, filter);
        if (described.ok()) {
            // The page list gets its own copy of the bytes, made while the view still holds the
            // buffer.
            pages.emplace(
                jb2host::Jbig2Pages::Open({view.bytes().begin(), view.bytes().end()}, name));
        }
        return described;
    });
    return InfoWithPages(info, *pages);
}

py::dict Write(const std::string& path, const py::array& image,
               const std::pair<uint32_t, uint32_t>& image_dpi, const py::object& gb_template,
               const py::object& at, const py::object& optimize, bool tpgdon, const py::object& dpi,
               bool force, bool symbols) {
    // The name and then the options are checked before the array is packed, so a bad argument
    // costs no work on the image. The resolution has to wait for the source, whose shape it is
    // taken from.
    CheckOutputName(path);
    jb2host::EncodeOptions options =
        EncodeOptionsFrom(gb_template, at, optimize, tpgdon, dpi, symbols);
    ArraySource source(image, image_dpi.first, image_dpi.second);
    jb2host::SetRecordedDpi(options, source.shape());  // as jb2 encode records it
    return EncodeInto(source, path, options, force);
}

py::bytes Encode(const py::array& image, const std::pair<uint32_t, uint32_t>& image_dpi,
                 const py::object& gb_template, const py::object& at, const py::object& optimize,
                 bool tpgdon, const py::object& dpi, bool symbols) {
    // There is no force argument as in Write: it serves the PDF branch of EncodeInto, and this
    // function makes JBIG2 bytes.
    jb2host::EncodeOptions options =
        EncodeOptionsFrom(gb_template, at, optimize, tpgdon, dpi, symbols);
    ArraySource source(image, image_dpi.first, image_dpi.second);
    jb2host::SetRecordedDpi(options, source.shape());  // as jb2 encode records it
    const jb2host::FilterLibrary& filter = Filter();
    const std::vector<uint8_t> data =
        Unlocked([&] { return jb2host::EncodeJbig2Bytes(source, options, filter); });
    // py::bytes copies the data, so the vector may go when the function returns.
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// Images (each an array with its resolution) as the pages of one JBIG2 file's bytes.
py::bytes EncodePages(
    const std::vector<std::pair<py::array, std::pair<uint32_t, uint32_t>>>& images,
    const py::object& gb_template, const py::object& at, const py::object& optimize, bool tpgdon,
    const py::object& dpi, bool symbols) {
    // Left without a recorded resolution on purpose of the page loop below: each Image carries its
    // own dpi, which its page records when the options set none.
    const jb2host::EncodeOptions options =
        EncodeOptionsFrom(gb_template, at, optimize, tpgdon, dpi, symbols);
    // Built before the GIL is released, because the constructor checks Python arrays and may
    // raise. The vector outlives the unlocked work and is destroyed with the GIL back, as each
    // source owns an array reference.
    std::vector<ArraySource> sources;
    sources.reserve(images.size());
    for (const auto& [image, image_dpi] : images) {
        sources.emplace_back(image, image_dpi.first, image_dpi.second);
    }
    const jb2host::FilterLibrary& filter = Filter();
    const std::vector<uint8_t> data = Unlocked([&]() -> jb2host::Result<std::vector<uint8_t>> {
        std::vector<jb2host::Image> pages;
        pages.reserve(sources.size());
        // Copies each packed source into an Image, since the document encoder takes all its pages
        // at once as a span. Errors name the image by its place in the caller's list, counted from
        // 0.
        for (size_t p = 0; p < sources.size(); ++p) {
            const jb2host::ImageShape shape = sources[p].shape();
            auto page = jb2host::Image::Create(shape.width, shape.height, shape.dpi_x, shape.dpi_y);
            if (!page.ok()) {
                return jb2host::MakeError("image " + std::to_string(p) + ": " +
                                          page.error().message);
            }
            for (uint32_t y = 0; y < shape.height; ++y) {
                if (jb2host::Status row = sources[p].ReadRow(y, page->row(y)); !row) {
                    return row.error();
                }
            }
            pages.push_back(std::move(*page));
        }
        return EncodeJbig2Document(pages, options, filter);
    });
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// Releases the GIL itself, so it must be called with the GIL held and not from inside other
// Unlocked work.
uint32_t PageCount(const std::string& path) {
    return Unlocked([&] { return jb2host::CountPages(path); });
}

// One page into a JBIG2 file or a PDF; with page None, every page: a PDF document, or a JBIG2
// file when the input has one page.
py::dict Convert(const std::string& input, const std::string& output, const py::object& page,
                 const py::object& gb_template, const py::object& at, const py::object& optimize,
                 bool tpgdon, const py::object& dpi, bool force, int threshold, uint64_t max_pixels,
                 bool symbols) {
    CheckOutputName(output);
    jb2host::EncodeOptions options =
        EncodeOptionsFrom(gb_template, at, optimize, tpgdon, dpi, symbols);
    const jb2host::ReadOptions read = ReadOptionsFrom(threshold, max_pixels);
    const jb2host::FilterLibrary& filter = Filter();
    // With page None this is 0, which the one-page path at the end uses once the count has shown
    // there is no second page to lose.
    const uint32_t first = page.is_none() ? 0 : PageFrom(page);
    const uint32_t pages = PageCount(input);
    // Valid pages run from 0 to pages - 1: of 3 pages, 2 is accepted and 3 refused.
    if (!page.is_none() && first >= pages) {
        throw Failure(NoSuchPage(input, first, pages));
    }
    if (page.is_none()) {
        if (pages > 1 && jb2host::KindFromExtension(output) == jb2host::FileKind::kPdf) {
            const DocumentStats stats = Unlocked([&] {
                // The options go in without a recorded resolution, because EncodePdfDocument sets
                // it for each page from that page's own shape.
                return EncodePdfDocument(input, pages, output, options, read, filter, force);
            });
            // Issued here because warning needs the GIL. The PDF is already written by now, so a
            // warning that Python turns into an exception leaves the file in place.
            for (const std::string& warning : stats.warnings) Warn(warning);
            return EncodedDict(stats);
        }
        if (pages > 1) {
            throw Failure(jb2host::MakeError(input + ": " + std::to_string(pages) +
                                             " pages, and a JBIG2 file holds one: give page=N "
                                             "(0 = the first), or write a PDF"));
        }
    }
    std::unique_ptr<jb2host::RowSource> rows =
        Unlocked([&] { return jb2host::OpenPageSource(input, first, read); });
    // Comes before EncodeInto, so where warnings are errors the conversion stops with no output
    // begun.
    Warn(rows->warning());
    jb2host::SetRecordedDpi(options, rows->shape());
    return EncodeInto(*rows, output, options, force);
}

// Raises TypeError or ValueError for options convert would refuse, before any work is sent.
void CheckConvertOptions(const py::object& gb_template, const py::object& at,
                         const py::object& optimize, bool tpgdon, const py::object& dpi, bool,
                         int threshold, uint64_t, bool symbols) {
    // The results are dropped, as only the exceptions matter. Force and max_pixels are accepted
    // but not looked at, so a caller can pass the same keywords as for convert.
    EncodeOptionsFrom(gb_template, at, optimize, tpgdon, dpi, symbols);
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
    // Without this translator a Failure would reach Python as a plain RuntimeError. It imports
    // jb2._errors while this module is still loading, so that module must not need a finished
    // _jb2.
    RegisterErrors(module);
    module.attr("DEFAULT_MAX_PIXELS") = kDefaultMaxPixels;

    module.def("read", &Read, "path"_a, py::kw_only(), "page"_a = 0,
               "max_pixels"_a = kDefaultMaxPixels);
    module.def("decode", &Decode, "data"_a, "name"_a, py::kw_only(), "page"_a = 0,
               "max_pixels"_a = kDefaultMaxPixels);
    module.def("info", &Info, "path"_a);
    module.def("info_of_data", &InfoOfData, "data"_a, "name"_a);
    // Python's keyword is template, a reserved word in C++, hence gb_template in the functions.
    // These names and defaults are matched to the parameters by position, so keep both in the same
    // order.
    module.def("write", &Write, "path"_a, "image"_a, "image_dpi"_a, py::kw_only(), "template"_a = 0,
               "at"_a = py::none(), "optimize"_a = false, "tpgdon"_a = false, "dpi"_a = py::none(),
               "force"_a = false, "symbols"_a = false);
    module.def("encode", &Encode, "image"_a, "image_dpi"_a, py::kw_only(), "template"_a = 0,
               "at"_a = py::none(), "optimize"_a = false, "tpgdon"_a = false, "dpi"_a = py::none(),
               "symbols"_a = false);
    module.def("encode_pages", &EncodePages, "images"_a, py::kw_only(), "template"_a = 0,
               "at"_a = py::none(), "optimize"_a = false, "tpgdon"_a = false, "dpi"_a = py::none(),
               "symbols"_a = false);
    module.def("page_count", &PageCount, "path"_a);
    // Here page defaults to None, meaning the whole input, whereas read and decode default to 0,
    // the first page.
    module.def("convert", &Convert, "input"_a, "output"_a, py::kw_only(), "page"_a = py::none(),
               "template"_a = 0, "at"_a = py::none(), "optimize"_a = false, "tpgdon"_a = false,
               "dpi"_a = py::none(), "force"_a = false, "threshold"_a = 50,
               "max_pixels"_a = kDefaultMaxPixels, "symbols"_a = false);
    // Takes convert's keywords except page; an option added there has to be added here too, or
    // passing it on raises TypeError.
    module.def("check_convert_options", &CheckConvertOptions, py::kw_only(), "template"_a = 0,
               "at"_a = py::none(), "optimize"_a = false, "tpgdon"_a = false, "dpi"_a = py::none(),
               "force"_a = false, "threshold"_a = 50, "max_pixels"_a = kDefaultMaxPixels,
               "symbols"_a = false);
    module.def("filter_path", &FilterPath);
    RegisterPages(module);
    RegisterPageDecoder(module);
}
