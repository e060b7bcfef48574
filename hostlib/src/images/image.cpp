/*
 * Keeps a bi-level image in a bitmap of the host kernel, which the Image owns and gives back
 * through HostDestroyBitmap. Create checks the sides, allocates and clears; the pixel functions
 * then reach the data through row. Pixels are packed eight to a byte, the leftmost in the highest
 * bit, and a set bit is black. An Image without a bitmap reports zero for its size and resolution.
 */
#include "jb2host/images/image.h"

#include <cstring>
#include <string>

#include "host_kernel_extras.h"

namespace jb2host {

void Image::Destroyer::operator()(HostBitmap* bitmap) const {
    if (bitmap != nullptr) HostDestroyBitmap(bitmap);
}

Result<Image> Image::Create(uint32_t width, uint32_t height, uint32_t dpi_x, uint32_t dpi_y) {
    // Tested before the casts to int32_t below, which would turn a side above 2147483647 negative.
    if (width > kMaxSide || height > kMaxSide) {
        return MakeError("an image of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels is too large (at most " + std::to_string(kMaxSide) +
                         " pixels a side)");
    }
    HostBitmap* bitmap = HostCreateBitmap(static_cast<int32_t>(width), static_cast<int32_t>(height),
                                          dpi_x, dpi_y, HOST_LAYOUT_TOP_DOWN);
    if (bitmap == nullptr) {
        return MakeError("not enough memory for an image of " + std::to_string(width) + " x " +
                         std::to_string(height) + " pixels");
    }
    Image image;
    image.bitmap_.reset(bitmap);
    // The kernel's bitmap is not promised to be cleared.
    for (uint32_t y = 0; y < height; ++y) {
        std::span<uint8_t> bytes = image.row(y);
        std::memset(bytes.data(), 0, bytes.size());
    }
    return image;
}

uint32_t Image::width() const {
    return bitmap_ ? static_cast<uint32_t>(bitmap_->width) : 0;
}
uint32_t Image::height() const {
    return bitmap_ ? static_cast<uint32_t>(bitmap_->height) : 0;
}
uint32_t Image::dpi_x() const {
    return bitmap_ ? bitmap_->x_resolution : 0;
}
uint32_t Image::dpi_y() const {
    return bitmap_ ? bitmap_->y_resolution : 0;
}

void Image::set_dpi(uint32_t dpi_x, uint32_t dpi_y) {
    if (!bitmap_) return;
    bitmap_->x_resolution = dpi_x;
    bitmap_->y_resolution = dpi_y;
}

// The span is empty when HostBitmapRow gives null. pixel and set_pixel index it without a check,
// so their callers must keep x and y inside the image.
std::span<uint8_t> Image::row(uint32_t y) {
    uint8_t* start = HostBitmapRow(bitmap_.get(), static_cast<int32_t>(y));
    return {start, start != nullptr ? static_cast<size_t>(row_bytes()) : 0};
}

std::span<const uint8_t> Image::row(uint32_t y) const {
    const uint8_t* start = HostBitmapRow(bitmap_.get(), static_cast<int32_t>(y));
    return {start, start != nullptr ? static_cast<size_t>(row_bytes()) : 0};
}

void Image::set_pixel(uint32_t x, uint32_t y, bool black) {
    uint8_t& byte = row(y)[x / 8];
    // For x = 10 the byte is 10 / 8 = 1 and the bit 0x80 >> 2 = 0x20.
    const uint8_t bit = static_cast<uint8_t>(0x80u >> (x % 8));
    byte = black ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
}

bool Image::pixel(uint32_t x, uint32_t y) const {
    return (row(y)[x / 8] >> (7 - x % 8)) & 1;
}

// Compares size and pixels only; images that differ just in resolution are the same here.
bool Image::SamePixels(const Image& other) const {
    if (width() != other.width() || height() != other.height()) return false;
    const uint64_t full = width() / 8;
    const unsigned rest = width() % 8;
    // Keeps the top `rest` bits of the last byte. A width of 13 gives full = 1 and rest = 5;
    // 0xFF00 >> 5 is 0x7F8, and the cast leaves 0xF8.
    const uint8_t mask = static_cast<uint8_t>(0xFF00u >> rest);
    for (uint32_t y = 0; y < height(); ++y) {
        std::span<const uint8_t> a = row(y);
        std::span<const uint8_t> b = other.row(y);
        if (std::memcmp(a.data(), b.data(), full) != 0) return false;
        // Bits right of the last pixel are masked out, as they may differ between equal images.
        // The test of rest comes first because with whole bytes only, a[full] may lie past the
        // row.
        if (rest != 0 && ((a[full] ^ b[full]) & mask) != 0) return false;
    }
    return true;
}

}  // namespace jb2host
