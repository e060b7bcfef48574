/*
 * Opens JBIG2 data held in Python objects and decodes single pages of it into arrays. The input is
 * first copied into C++ memory with the GIL held; the parsing and decoding then run with the GIL
 * released, and results and errors go back to Python once it is held again. A Globals object is
 * decoded once and handed to each Document that names it. A Document decides on opening whether to
 * keep the raw bytes, and Decode later relies on that choice when it picks between the filter and
 * the page decoder.
 */
#include "page_decoder.h"

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "arrays.h"
#include "errors.h"
#include "jb2host/jbig2/filter_library.h"
#include "jb2host/jbig2/jbig2.h"
#include "options.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace jb2py {
namespace {

// The limits of one decode: max_pixels bounds the page, every intermediate bitmap and the sum
// the dictionaries hold, as the jb2 command's --max-pixels does.
jb2host::Jbig2Limits LimitsOf(uint64_t max_pixels) {
    return jb2host::Jbig2Limits{max_pixels, max_pixels};
}

// The copy lets the bytes be read after the GIL is released, when other Python threads could
// change or free the original buffer.
std::vector<uint8_t> CopyBytes(const py::object& data) {
    const ByteView view(data);
    return {view.bytes().begin(), view.bytes().end()};
}

// A decoded global stream, shared read-only by any number of documents and threads.
struct Globals {
    std::shared_ptr<const jb2host::Jbig2Globals> decoded;
    std::string name;
    // The length of the encoded input, shown to Python as size; it does not measure the decoded
    // data.
    uint64_t bytes = 0;
};

Globals DecodeGlobals(const py::object& data, const std::string& name, uint64_t max_pixels) {
    std::vector<uint8_t> bytes = CopyBytes(data);
    // The size is taken here because the move below gives the vector away.
    Globals globals{nullptr, name, bytes.size()};
    globals.decoded = [&] {
        // The guard takes the GIL back when the lambda ends, also when an exception leaves it, so
        // pybind11 can translate the error.
        py::gil_scoped_release unlocked;
        return Take(jb2host::DecodeJbig2Globals(std::move(bytes), name, LimitsOf(max_pixels)));
    }();
    return globals;
}

// A JBIG2 file or embedded stream, opened once. A file of the filter's own shape is decoded
// through the filter, which streams its rows; every other goes through the page decoder.
class Document {
  public:
    Document(const py::object& data, const std::string& name, bool embedded,
             const std::optional<Globals>& globals)
        : name_(name), embedded_(embedded) {
        std::vector<uint8_t> bytes = CopyBytes(data);
        py::gil_scoped_release unlocked;
        // The bytes are passed without a move, since the next statement may still keep them.
        pages_ = Take(
            jb2host::Jbig2Pages::Open(bytes, name, embedded, globals ? globals->decoded : nullptr));
        if (!embedded && pages_->filter_shape()) bytes_ = std::move(bytes);
    }

    size_t page_count() const { return pages_->pages().size(); }
    std::string organisation() const { return jb2host::OrganisationName(pages_->organisation()); }
    // The same condition as in the constructor, so true here means that bytes_ was filled. An
    // embedded stream always goes to the page decoder.
    bool filter_shape() const { return !embedded_ && pages_->filter_shape(); }
    uint64_t size() const { return pages_->size(); }

    py::list Pages() const {
        py::list pages;
        for (const jb2host::Jbig2PageSummary& page : pages_->pages()) pages.append(PageDict(page));
        return pages;
    }

    // Page `page` (0 = the first) as (pixels, dpi).
    py::tuple Decode(const py::object& page_number, uint64_t max_pixels) const {
        const uint32_t page = PageFrom(page_number);
        // This check has to come before either path: the filter call is given no page number, and
        // the page decoder's error path indexes pages() with it.
        if (page >= page_count()) throw Failure(NoSuchPage(name_, page, page_count()));
        ArraySink sink;
        // The filter library is asked for only when this file needs it, so other documents decode
        // without it. A null pointer selects the page decoder below.
        const jb2host::FilterLibrary* filter =
            filter_shape() ? &*Take(jb2host::FilterLibrary::Shared()) : nullptr;
        jb2host::Status decoded = [&]() -> jb2host::Status {
            py::gil_scoped_release unlocked;
            if (filter != nullptr) {
                auto info =
                    jb2host::DecodeJbig2Bytes(bytes_, name_, sink, {max_pixels, 1}, *filter);
                if (!info.ok()) return info.error();
                return {};
            }
            jb2host::Status status = pages_->DecodePageInto(page, sink, LimitsOf(max_pixels));
            if (status.ok()) return status;
            // Only the page decoder's errors need this; it adds the Python index beside the page
            // number stored in the file.
            return WithPageIndex(status.error(), name_, pages_->pages()[page].number, page);
        }();
        Check(decoded);
        return PixelsAndDpi(sink);
    }

  private:
    std::string name_;
    bool embedded_ = false;
    std::optional<jb2host::Jbig2Pages> pages_;
    std::vector<uint8_t> bytes_;  // kept for the filter, for a file of its shape
};

}  // namespace

// Zero has its own wording because pages - 1 would wrap around to a huge number.
jb2host::Error NoSuchPage(const std::string& name, uint32_t page, size_t pages) {
    const std::string held =
        pages == 0 ? std::string("no page")
        : pages == 1
            ? std::string("1 page (page=0)")
            : std::to_string(pages) + " pages (page=0 to page=" + std::to_string(pages - 1) + ")";
    return jb2host::MakeError(name + ": page=" + std::to_string(page) + " asked for, but it has " +
                              held);
}

jb2host::Error WithPageIndex(jb2host::Error error, const std::string& name, uint32_t number,
                             uint32_t index) {
    const std::string named = name + ": page " + std::to_string(number);
    // The comma keeps "f: page 1" from matching "f: page 12, ...". The index goes in just before
    // it, and a message of another form is returned unchanged.
    if (error.message.starts_with(named + ",")) {
        error.message.insert(named.size(), " (page=" + std::to_string(index) + ")");
    }
    return error;
}

py::dict PageDict(const jb2host::Jbig2PageSummary& page) {
    return py::dict("number"_a = page.number, "width"_a = page.width,
                    "height"_a = page.height ? py::object(py::int_(*page.height)) : py::none(),
                    "dpi"_a = py::make_tuple(page.dpi_x, page.dpi_y), "striped"_a = page.striped,
                    "max_stripe"_a = page.max_stripe, "regions"_a = page.regions,
                    "holds"_a = py::tuple(py::cast(page.holds)));
}

// Globals is registered before Document so that the constructor's signature shows its Python name.
// None for globals becomes an empty optional, through the casters in pybind11/stl.h.
void RegisterPageDecoder(py::module_& module) {
    py::class_<Globals>(module, "Globals")
        .def(py::init(&DecodeGlobals), "data"_a, "name"_a, "max_pixels"_a)
        .def_readonly("name", &Globals::name)
        .def_readonly("size", &Globals::bytes);
    py::class_<Document>(module, "Document")
        .def(py::init<const py::object&, const std::string&, bool, const std::optional<Globals>&>(),
             "data"_a, "name"_a, "embedded"_a, "globals"_a)
        .def_property_readonly("page_count", &Document::page_count)
        .def_property_readonly("organisation", &Document::organisation)
        .def_property_readonly("filter_shape", &Document::filter_shape)
        .def_property_readonly("size", &Document::size)
        .def("pages", &Document::Pages)
        .def("decode", &Document::Decode, "page"_a, "max_pixels"_a);
}

}  // namespace jb2py
