#include "arrays.h"

#include <array>
#include <bit>
#include <cstring>

#include "errors.h"
#include "jb2host/images/image.h"

namespace py = pybind11;

namespace jb2py {
namespace {

// Each byte value as its eight pixels, leftmost first, one byte (0 or 1) a pixel.
constexpr std::array<uint64_t, 256> MakeUnpackTable() {
    std::array<uint64_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        uint64_t pixels = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            // Little-endian memory order: pixel `bit` is byte `bit` of the word.
            if (value & (0x80u >> bit)) pixels |= uint64_t{1} << (8 * bit);
        }
        table[value] = pixels;
    }
    return table;
}
constexpr std::array<uint64_t, 256> kUnpack = MakeUnpackTable();
static_assert(std::endian::native == std::endian::little, "the unpack table is little-endian");

bool IsPixelType(const py::dtype& type) {
    return (type.kind() == 'b' || type.kind() == 'u') && type.itemsize() == 1;
}

}  // namespace

ArraySource::ArraySource(py::array array, uint32_t dpi_x, uint32_t dpi_y)
    : array_(std::move(array)) {
    if (!IsPixelType(array_.dtype())) {
        throw py::type_error("the image must be a bool or uint8 array (True or 1 = black), not " +
                             std::string(py::str(array_.dtype())));
    }
    if (array_.ndim() != 2) {
        throw py::value_error("the image must be a 2-D array (height, width), not " +
                              std::to_string(array_.ndim()) + "-D");
    }
    const py::ssize_t height = array_.shape(0);
    const py::ssize_t width = array_.shape(1);
    if (width > jb2host::Image::kMaxSide || height > jb2host::Image::kMaxSide) {
        throw py::value_error("the image of " + std::to_string(width) + " x " +
                              std::to_string(height) + " pixels is too large (at most " +
                              std::to_string(jb2host::Image::kMaxSide) + " a side)");
    }
    shape_ = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), dpi_x, dpi_y};
    data_ = static_cast<const uint8_t*>(array_.data());
    row_stride_ = array_.strides(0);
    column_stride_ = array_.strides(1);
    if (array_.dtype().kind() == 'u') {
        // A grey image passed by mistake would come out as noise; refuse anything but 0 and 1.
        for (py::ssize_t y = 0; y < height; ++y) {
            const uint8_t* row = data_ + y * row_stride_;
            for (py::ssize_t x = 0; x < width; ++x) {
                if (row[x * column_stride_] > 1) {
                    throw py::value_error(
                        "a uint8 image holds 0 (white) and 1 (black) only, but pixel (" +
                        std::to_string(x) + ", " + std::to_string(y) + ") is " +
                        std::to_string(row[x * column_stride_]) +
                        "; threshold a grey image first, e.g. image < 128");
                }
            }
        }
    }
}

jb2host::Status ArraySource::ReadRow(uint32_t y, std::span<uint8_t> out) {
    const uint64_t row_bytes = jb2host::RowBytes(shape_.width);
    if (y >= shape_.height || out.size() < row_bytes) {
        return jb2host::MakeError("row " + std::to_string(y) + " asked for, outside the image");
    }
    const uint8_t* pixel = data_ + static_cast<ptrdiff_t>(y) * row_stride_;
    std::memset(out.data(), 0, static_cast<size_t>(row_bytes));
    for (uint32_t x = 0; x < shape_.width; ++x, pixel += column_stride_) {
        if (*pixel != 0) out[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    }
    return {};
}

ByteView::ByteView(const py::object& data) {
    if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        throw py::type_error("the data must be bytes (or a contiguous buffer), not " +
                             TypeName(data));
    }
}

jb2host::Status ArraySink::Begin(const jb2host::ImageShape& shape) {
    py::gil_scoped_acquire gil;
    shape_ = shape;
    try {
        array_ = py::array_t<bool>(
            {static_cast<py::ssize_t>(shape.height), static_cast<py::ssize_t>(shape.width)});
    } catch (const py::error_already_set& error) {
        return jb2host::MakeError("cannot make an array of " + std::to_string(shape.width) + " x " +
                                  std::to_string(shape.height) + " pixels: " + error.what());
    }
    data_ = static_cast<uint8_t*>(array_.mutable_data());
    return {};
}

jb2host::Status ArraySink::PutRow(uint32_t y, std::span<const uint8_t> row) {
    if (y >= shape_.height || row.size() < jb2host::RowBytes(shape_.width)) {
        return jb2host::MakeError("row " + std::to_string(y) + " delivered outside the image");
    }
    uint8_t* target = data_ + static_cast<size_t>(y) * shape_.width;
    const uint32_t whole = shape_.width / 8;
    for (uint32_t i = 0; i < whole; ++i) std::memcpy(target + 8 * i, &kUnpack[row[i]], 8);
    if (const uint32_t rest = shape_.width % 8; rest != 0) {
        std::memcpy(target + 8 * whole, &kUnpack[row[whole]], rest);
    }
    return {};
}

}  // namespace jb2py
