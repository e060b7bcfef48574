// Host library errors as Python exceptions: a refusal or failure raises jb2.Error, with the
// filter's status (.status, 0 when the filter was not the one to refuse) and the message jb2
// prints (.message). Bad arguments raise TypeError or ValueError instead (pybind11's
// type_error and value_error).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <utility>

#include "jb2host/result.h"

namespace jb2py {

// Carries a host library error to the translator that raises it as jb2.Error.
class Failure : public std::exception {
  public:
    explicit Failure(jb2host::Error error) : error_(std::move(error)) {}
    const char* what() const noexcept override { return error_.message.c_str(); }
    const jb2host::Error& error() const { return error_; }

  private:
    jb2host::Error error_;
};

// The value of a result, or a Failure.
template <typename T>
T Take(jb2host::Result<T> result) {
    if (!result.ok()) throw Failure(result.error());
    return std::move(result).value();
}

inline void Check(const jb2host::Status& status) {
    if (!status.ok()) throw Failure(status.error());
}

// The name of a value's type, for TypeError messages: "str", "float".
inline std::string TypeName(pybind11::handle value) {
    return pybind11::str(pybind11::type::handle_of(value).attr("__name__"));
}

// The message with the jb2 command's options (--max-pixels N, --tpgdon, --force) spelt as the
// keyword arguments of the jb2 module (max_pixels=N, tpgdon=True, force=True).
std::string InPythonTerms(std::string message);

// Issues a UserWarning (Python's warnings module: shown once on stderr by default, an error
// under -W error) of what the reader guessed at; nothing when `warning` is empty. With the GIL.
void Warn(const std::string& warning);

// Installs the translation of Failure into jb2.Error (the class in jb2._errors).
void RegisterErrors(pybind11::module_& module);

}  // namespace jb2py
