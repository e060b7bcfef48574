/*
 * Moves packed 1-bit rows between images in memory and the row-by-row source and sink interfaces.
 * Begin must run before PutRow, as it creates the image that the rows are copied into. Both
 * directions clear the unused bits after the last pixel.
 */
#include "jb2host/images/rows.h"

#include <algorithm>
#include <cstring>

namespace jb2host {

void ClearPadding(std::span<uint8_t> row, uint32_t width) {
    const unsigned rest = width % 8;
    if (rest != 0 && width / 8 < row.size()) {
        // For width 10, rest is 2 and 0xFF00 >> 2 ends in 0xC0, which keeps the two leftmost bits
        // of byte 1.
        row[width / 8] &= static_cast<uint8_t>(0xFF00u >> rest);
    }
}

Status RowSink::PutRows(uint32_t y, uint32_t count, const uint8_t* rows, size_t stride) {
    for (uint32_t i = 0; i < count; ++i) {
        if (Status status = PutRow(y + i, {rows + size_t{i} * stride, stride}); !status) {
            return status;
        }
    }
    return {};
}

ImageShape ImageSource::shape() const {
    return {image_.width(), image_.height(), image_.dpi_x(), image_.dpi_y()};
}

Status ImageSource::ReadRow(uint32_t y, std::span<uint8_t> out) {
    if (y >= image_.height() || out.size() < image_.row_bytes()) {
        return MakeError(name_ + ": row " + std::to_string(y) + " asked for, outside the image");
    }
    std::span<const uint8_t> row = image_.row(y);
    std::memcpy(out.data(), row.data(), row.size());
    ClearPadding(out.first(row.size()), image_.width());
    return {};
}

Status ImageSink::Begin(const ImageShape& shape) {
    Result<Image> image = Image::Create(shape.width, shape.height, shape.dpi_x, shape.dpi_y);
    if (!image.ok()) return image.error();
    image_ = std::move(image).value();
    return {};
}

Status ImageSink::PutRow(uint32_t y, std::span<const uint8_t> row) {
    if (y >= image_.height()) {
        return MakeError("row " + std::to_string(y) + " delivered outside the image");
    }
    std::span<uint8_t> target = image_.row(y);
    // PutRows passes rows a whole stride long, so the copy stops at the shorter of the two
    // lengths.
    std::memcpy(target.data(), row.data(), std::min(row.size(), target.size()));
    ClearPadding(target, image_.width());
    return {};
}

}  // namespace jb2host
