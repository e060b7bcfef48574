#include "errors.h"

#include <array>
#include <string_view>

namespace py = pybind11;

namespace jb2py {
namespace {

// The host library's messages name the jb2 command's options; a Python caller gives keyword
// arguments instead.
struct Spelling {
    std::string_view option;
    std::string_view keyword;
};
constexpr std::array<Spelling, 3> kKeywordSpellings{{
    {"--max-pixels N", "max_pixels=N"},
    {"--tpgdon", "tpgdon=True"},
    {"--force", "force=True"},
}};

}  // namespace

std::string InPythonTerms(std::string message) {
    for (const Spelling& spelling : kKeywordSpellings) {
        for (size_t at = message.find(spelling.option); at != std::string::npos;
             at = message.find(spelling.option, at + spelling.keyword.size())) {
            message.replace(at, spelling.option.size(), spelling.keyword);
        }
    }
    return message;
}

void RegisterErrors(py::module_& module) {
    // Kept for the life of the process: the translator may run until the interpreter ends.
    static PyObject* error_type =
        py::object(py::module_::import("jb2._errors").attr("Error")).release().ptr();
    module.attr("Error") = py::handle(error_type);
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const Failure& failure) {
            py::object error = py::handle(error_type)(InPythonTerms(failure.error().message),
                                                      failure.error().filter_status);
            PyErr_SetObject(error_type, error.ptr());
        }
    });
}

void Warn(const std::string& warning) {
    if (warning.empty()) return;
    if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) != 0) {
        throw pybind11::error_already_set();
    }
}

}  // namespace jb2py
