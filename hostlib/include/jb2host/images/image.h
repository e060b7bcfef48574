// Image: a 1-bit image in a kernel bitmap (rows of packed pixels, leftmost pixel in the most
// significant bit, 1 = black), with its resolution in dots per inch (0 = unknown).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "jb2host/result.h"

struct HostBitmap;

namespace jb2host {

// Bytes of one packed row of `width` pixels.
constexpr uint64_t RowBytes(uint64_t width) {
    return (width + 7) / 8;
}

class Image {
  public:
    // Largest width or height: the bitmap record holds signed 32-bit sizes.
    static constexpr uint32_t kMaxSide = 0x7FFFFFFF;

    // A white image. Fails for sizes the kernel cannot hold or when memory runs out.
    static Result<Image> Create(uint32_t width, uint32_t height, uint32_t dpi_x = 0,
                                uint32_t dpi_y = 0);

    Image() = default;
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;

    uint32_t width() const;
    uint32_t height() const;
    uint32_t dpi_x() const;
    uint32_t dpi_y() const;
    void set_dpi(uint32_t dpi_x, uint32_t dpi_y);
    uint64_t row_bytes() const { return RowBytes(width()); }

    // Row y (0 = top), row_bytes() long. y must be below height().
    std::span<uint8_t> row(uint32_t y);
    std::span<const uint8_t> row(uint32_t y) const;

    // Sets or reads pixel (x, y); 1 = black.
    void set_pixel(uint32_t x, uint32_t y, bool black);
    bool pixel(uint32_t x, uint32_t y) const;

    bool SamePixels(const Image& other) const;

    HostBitmap* record() const { return bitmap_.get(); }
    bool empty() const { return !bitmap_; }

  private:
    struct Destroyer {
        void operator()(HostBitmap* bitmap) const;
    };
    std::unique_ptr<HostBitmap, Destroyer> bitmap_;
};

}  // namespace jb2host
