// NumPy arrays and byte buffers as the host library's rows and bytes: a 2-D bool or uint8 array
// (True or 1 = black) is packed whole before encoding (sixteen pixels at a time where a row's
// pixels are adjacent: packing row by row as the encoder asks measured three times slower) and
// served to the encoder row by row; decoded rows are unpacked into a new bool array. Neither
// touches Python while the filter runs, except to create the array once the page's size is known.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jb2host/images/rows.h"

namespace jb2py {

class ArraySource final : public jb2host::RowSource {
  public:
    // Checks the array (TypeError, ValueError) and packs its rows (an eighth of the array's
    // bytes); call with the GIL held.
    ArraySource(pybind11::array array, uint32_t dpi_x, uint32_t dpi_y);

    jb2host::ImageShape shape() const override { return shape_; }
    jb2host::Status ReadRow(uint32_t y, std::span<uint8_t> out) override;
    std::string name() const override { return "the image"; }

  private:
    // ValueError naming the first pixel of a uint8 array that is neither 0 nor 1.
    void CheckZeroAndOne() const;
    // Packs every row into packed_ with the GIL released.
    void PackRows();

    pybind11::array array_;
    const uint8_t* data_ = nullptr;
    ptrdiff_t row_stride_ = 0;
    ptrdiff_t column_stride_ = 0;
    jb2host::ImageShape shape_;
    std::vector<uint8_t> packed_;
};

// The bytes of a contiguous buffer (bytes, bytearray, memoryview...), held for the view's life.
class ByteView {
  public:
    // TypeError for an object without a contiguous buffer.
    explicit ByteView(const pybind11::object& data);
    ~ByteView() { PyBuffer_Release(&view_); }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;

    std::span<const uint8_t> bytes() const {
        return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
    }

  private:
    Py_buffer view_{};
};

// Collects the decoded rows into a bool array of the page's size (True = black).
class ArraySink final : public jb2host::RowSink {
  public:
    // Creates the array, taking the GIL for that alone.
    jb2host::Status Begin(const jb2host::ImageShape& shape) override;
    jb2host::Status PutRow(uint32_t y, std::span<const uint8_t> row) override;
    jb2host::Status Finish() override { return {}; }

    // The array, once decoding succeeded; call with the GIL held.
    pybind11::array Take() { return std::move(array_); }
    // The page's size and resolution, once Begin was called.
    const jb2host::ImageShape& shape() const { return shape_; }

  private:
    pybind11::array array_;
    uint8_t* data_ = nullptr;
    jb2host::ImageShape shape_;
};

// (pixels, (dpi_x, dpi_y)) of a sink that received a page: what the module's reading
// functions return; call with the GIL held.
pybind11::tuple PixelsAndDpi(ArraySink& sink);

}  // namespace jb2py
