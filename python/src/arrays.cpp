#include "arrays.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Each byte value with its bits in the opposite order.
constexpr std::array<uint8_t, 256> MakeReversedBits() {
    std::array<uint8_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        unsigned reversed = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (value & (1u << bit)) reversed |= 0x80u >> bit;
        }
        table[value] = static_cast<uint8_t>(reversed);
    }
    return table;
}
[[maybe_unused]] constexpr std::array<uint8_t, 256> kReversedBits = MakeReversedBits();

constexpr uint64_t kLowBits = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Eight pixel bytes (the leftmost at the lowest address) as one packed byte, leftmost pixel in
// the most significant bit, a nonzero byte black. The high bit of each nonzero byte is moved
// down to bit 0, then one multiplication gathers byte i's bit at bit 63 - i: the partial
// products of other bytes land below bit 56 or above bit 63, on distinct bits, so nothing
// carries into the result.
uint8_t PackEight(const uint8_t* pixels) {
    uint64_t word;
    std::memcpy(&word, pixels, 8);
    const uint64_t nonzero = (((word & ~kHighBits) + ~kHighBits) | word) & kHighBits;
    return static_cast<uint8_t>(((nonzero >> 7) * 0x8040201008040201) >> 56);
}

// Packs the adjacent pixel bytes of a row into `packed`, eight pixels a byte, as far as whole
// bytes go; returns the pixels packed.
uint32_t PackWholeBytes(const uint8_t* pixels, uint32_t width, uint8_t* packed) {
    uint32_t x = 0;
#if defined(__SSE2__)
    // Sixteen pixels at a time: the mask of the nonzero bytes, pixel i in bit i, each half
    // bit-reversed into the leftmost-pixel-first order of a packed byte.
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= width; x += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + x));
        const unsigned nonzero =
            ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
        *packed++ = kReversedBits[nonzero & 0xFF];
        *packed++ = kReversedBits[(nonzero >> 8) & 0xFF];
    }
#endif
    for (; x + 8 <= width; x += 8) *packed++ = PackEight(pixels + x);
    return x;
}

// Packs one row of pixel bytes `stride` apart into RowBytes(width) bytes, the padding bits clear.
void PackRow(const uint8_t* pixels, ptrdiff_t stride, uint32_t width, uint8_t* packed) {
    const uint32_t whole = stride == 1 ? PackWholeBytes(pixels, width, packed) : 0;
    std::memset(packed + whole / 8, 0, static_cast<size_t>(jb2host::RowBytes(width) - whole / 8));
    for (uint32_t x = whole; x < width; ++x) {
        if (pixels[static_cast<ptrdiff_t>(x) * stride] != 0) {
            packed[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
        }
    }
}

// Whether every byte of the row is 0 or 1, eight at a time.
bool HoldsOnlyZeroAndOne(const uint8_t* row, size_t count) {
    uint64_t others = 0;
    size_t x = 0;
    for (; x + 8 <= count; x += 8) {
        uint64_t word;
        std::memcpy(&word, row + x, 8);
        others |= word & ~kLowBits;
    }
    for (; x < count; ++x) others |= row[x] & ~1u;
    return others == 0;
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
    if (array_.dtype().kind() == 'u') CheckZeroAndOne();
    PackRows();
}

void ArraySource::CheckZeroAndOne() const {
    // A grey image passed by mistake would come out as noise; refuse anything but 0 and 1.
    for (uint32_t y = 0; y < shape_.height; ++y) {
        const uint8_t* row = data_ + static_cast<ptrdiff_t>(y) * row_stride_;
        if (column_stride_ == 1 && HoldsOnlyZeroAndOne(row, shape_.width)) continue;
        for (uint32_t x = 0; x < shape_.width; ++x) {
            const uint8_t value = row[static_cast<ptrdiff_t>(x) * column_stride_];
            if (value > 1) {
                throw py::value_error(
                    "a uint8 image holds 0 (white) and 1 (black) only, but pixel (" +
                    std::to_string(x) + ", " + std::to_string(y) + ") is " + std::to_string(value) +
                    "; threshold a grey image first, e.g. image < 128");
            }
        }
    }
}

void ArraySource::PackRows() {
    const uint64_t row_bytes = jb2host::RowBytes(shape_.width);
    packed_.resize(row_bytes * shape_.height);
    py::gil_scoped_release unlocked;
    for (uint32_t y = 0; y < shape_.height; ++y) {
        PackRow(data_ + static_cast<ptrdiff_t>(y) * row_stride_, column_stride_, shape_.width,
                packed_.data() + y * row_bytes);
    }
}

jb2host::Status ArraySource::ReadRow(uint32_t y, std::span<uint8_t> out) {
    const uint64_t row_bytes = jb2host::RowBytes(shape_.width);
    if (y >= shape_.height || out.size() < row_bytes) {
        return jb2host::MakeError("row " + std::to_string(y) + " asked for, outside the image");
    }
    std::memcpy(out.data(), packed_.data() + y * row_bytes, static_cast<size_t>(row_bytes));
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

py::tuple PixelsAndDpi(ArraySink& sink) {
    const jb2host::ImageShape shape = sink.shape();
    return py::make_tuple(sink.Take(), py::make_tuple(shape.dpi_x, shape.dpi_y));
}

}  // namespace jb2py
