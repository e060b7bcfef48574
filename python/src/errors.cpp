#include "errors.h"

namespace py = pybind11;

namespace jb2py {

void RegisterErrors(py::module_& module) {
    // Kept for the life of the process: the translator may run until the interpreter ends.
    static PyObject* error_type =
        py::object(py::module_::import("jb2._errors").attr("Error")).release().ptr();
    module.attr("Error") = py::handle(error_type);
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const Failure& failure) {
            py::object error =
                py::handle(error_type)(failure.error().message, failure.error().filter_status);
            PyErr_SetObject(error_type, error.ptr());
        }
    });
}

}  // namespace jb2py
