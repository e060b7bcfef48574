/*
 * Turns the loosely typed keyword arguments of the Python calls into the plain option structs the
 * host library takes. Each value passes through a small converter that tells a wrong type from a
 * wrong value, and the number converters share one range check, so the narrowing casts after it
 * lose nothing. EncodeOptionsFrom converts the template before the AT pixels, because their number
 * and defaults depend on it, and lets the host library judge the finished combination last. These
 * functions read Python objects and throw Python exceptions, so they run with the GIL held.
 */
#include "options.h"

#include <string>
#include <vector>

#include "errors.h"

namespace py = pybind11;

namespace jb2py {
namespace {

// Both dpi directions share this upper bound, which fits the uint32_t fields that SetDpi fills.
constexpr long long kMaxDpi = 1000000;

// A whole number (a Python int or anything with __index__, but not a bool).
long long WholeNumber(py::handle value, const std::string& what) {
    // bool is a subclass of int and has __index__, so without the first test True would pass as 1.
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(what + " wants a whole number, not " + TypeName(value));
    }
    // PyNumber_Index returns a new reference, hence the steal; null means __index__ itself raised,
    // and that exception is passed on.
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // On overflow the call returns -1 without setting an exception, so only the flag tells it from
    // a real -1. The message prints the Python value, as no long long can hold it.
    if (overflow != 0)
        throw py::value_error(what + ": " + std::string(py::str(value)) + " is out of range");
    return result;
}

// Both ends are included: -128 and 127 pass for an AT number, 128 raises ValueError.
long long InRange(py::handle value, const std::string& what, long long low, long long high) {
    const long long number = WholeNumber(value, what);
    if (number < low || number > high) {
        throw py::value_error(what + ": " + std::to_string(number) + " is outside " +
                              std::to_string(low) + " to " + std::to_string(high));
    }
    return number;
}

// Strings and bytes are Python sequences too; leaving them out stops "12" from being taken for a
// pair of items.
bool IsSequence(py::handle value) {
    return PySequence_Check(value.ptr()) && !py::isinstance<py::str>(value) &&
           !py::isinstance<py::bytes>(value);
}

std::vector<py::object> Items(py::handle value, const std::string& what) {
    if (!IsSequence(value)) {
        throw py::type_error(what + " wants a sequence, not " + TypeName(value));
    }
    std::vector<py::object> items;
    for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    return items;
}

// Strings are handled first, so that a wrong one raises ValueError; WholeNumber would answer it
// with TypeError.
int TemplateFrom(const py::object& value) {
    if (py::isinstance<py::str>(value)) {
        if (value.cast<std::string>() == "auto") return jb2host::kAutoTemplate;
        throw py::value_error("template wants 0, 1, 2, 3 or \"auto\", not \"" +
                              value.cast<std::string>() + "\"");
    }
    return static_cast<int>(InRange(value, "template", 0, 3));
}

// (x, y) pairs, or the same flat: [(3, -1), (-3, -1)] or [3, -1, -3, -1].
std::vector<long long> AtNumbers(const py::object& value) {
    std::vector<long long> numbers;
    const std::vector<py::object> items = Items(value, "at");
    // The first item settles the form for the whole argument, so mixing forms raises TypeError at
    // the first item that differs. An empty sequence yields no numbers and is refused by the count
    // check in AtFrom.
    const bool flat = !items.empty() && !IsSequence(items.front());
    for (const py::object& item : items) {
        if (flat) {
            numbers.push_back(InRange(item, "at", -128, 127));
            continue;
        }
        const std::vector<py::object> pair = Items(item, "each AT pixel");
        if (pair.size() != 2) {
            throw py::value_error("each AT pixel is a pair (x, y), not " +
                                  std::to_string(pair.size()) + " numbers");
        }
        for (const py::object& number : pair) numbers.push_back(InRange(number, "at", -128, 127));
    }
    return numbers;
}

std::array<jb2host::AtPixel, 4> AtFrom(const py::object& value, int gb_template) {
    const std::vector<long long> numbers = AtNumbers(value);
    if (numbers.size() != 2 && numbers.size() != 8) {
        throw py::value_error("at wants one pair (x, y) for A1, or four pairs (A1 to A4), not " +
                              std::to_string(numbers.size()) + " numbers");
    }
    // With "auto" the pixels are read as for template 0, so one pair or four are accepted.
    const int base = gb_template == jb2host::kAutoTemplate ? 0 : gb_template;
    if (base != 0 && numbers.size() == 8) {
        throw py::value_error("template " + std::to_string(base) +
                              " uses one AT pixel; give one pair (x, y)");
    }
    // Starting from the defaults lets a single pair replace A1 alone while A2 to A4 keep their
    // default places.
    std::array<jb2host::AtPixel, 4> at = jb2host::DefaultAtPixels(base);
    for (size_t i = 0; i < numbers.size(); ++i) {
        // Even positions are x and odd ones y: numbers[5] goes to at[2].y, the y of A3.
        int8_t& field = i % 2 == 0 ? at[i / 2].x : at[i / 2].y;
        field = static_cast<int8_t>(numbers[i]);
    }
    return at;
}

// Booleans are matched by type, so the integers 0 and 1 raise TypeError here.
jb2host::Optimize OptimizeFrom(const py::object& value) {
    if (value.is_none()) return jb2host::Optimize::kOff;
    if (PyBool_Check(value.ptr())) {
        return value.cast<bool>() ? jb2host::Optimize::kFast : jb2host::Optimize::kOff;
    }
    if (py::isinstance<py::str>(value)) {
        const std::string text = value.cast<std::string>();
        if (text == "fast") return jb2host::Optimize::kFast;
        if (text == "max") return jb2host::Optimize::kMax;
        throw py::value_error("optimize wants False, True (or \"fast\") or \"max\", not \"" + text +
                              "\"");
    }
    throw py::type_error("optimize wants False, True or \"max\", not " + TypeName(value));
}

// None leaves the resolution as EncodeOptions sets it. A single number is used for both
// directions, and 0 is refused.
void SetDpi(const py::object& value, jb2host::EncodeOptions& options) {
    if (value.is_none()) return;
    std::vector<py::object> values;
    if (IsSequence(value)) {
        values = Items(value, "dpi");
        if (values.size() != 2) throw py::value_error("dpi wants a number or a pair (x, y)");
    } else {
        values = {value, value};
    }
    options.dpi_x = static_cast<uint32_t>(InRange(values[0], "dpi", 1, kMaxDpi));
    options.dpi_y = static_cast<uint32_t>(InRange(values[1], "dpi", 1, kMaxDpi));
}

}  // namespace

jb2host::EncodeOptions EncodeOptionsFrom(const py::object& gb_template, const py::object& at,
                                         const py::object& optimize, bool tpgdon,
                                         const py::object& dpi, bool symbols) {
    jb2host::EncodeOptions options;
    options.symbols = symbols;
    options.gb_template = TemplateFrom(gb_template);
    if (!at.is_none()) options.at = AtFrom(at, options.gb_template);
    options.optimize = OptimizeFrom(optimize);
    options.tpgdon = tpgdon;
    SetDpi(dpi, options);
    // The converters above look at one keyword at a time; this check sees them together, and its
    // message is reworded for Python before it is raised.
    if (jb2host::Status checked = jb2host::CheckEncodeOptions(options); !checked) {
        throw py::value_error(InPythonTerms(checked.error().message));
    }
    return options;
}

// The upper bound stops one short of UINT32_MAX, so index + 1, the page counted from 1, still fits
// a uint32_t.
uint32_t PageFrom(const py::object& page) {
    return static_cast<uint32_t>(InRange(page, "page", 0, UINT32_MAX - 1));
}

jb2host::ReadOptions ReadOptionsFrom(int threshold, uint64_t max_pixels) {
    if (threshold < 0 || threshold > 100) {
        throw py::value_error("threshold wants a percentage from 0 to 100, not " +
                              std::to_string(threshold));
    }
    jb2host::ReadOptions options;
    options.threshold_percent = threshold;
    options.max_pixels = max_pixels;
    return options;
}

}  // namespace jb2py
