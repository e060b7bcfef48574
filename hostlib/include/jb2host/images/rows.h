// Row-by-row image transfer: a RowSource serves the rows an encoder asks for (in any order), a
// RowSink takes the rows a decoder delivers (top row first). Rows are packed 1-bit pixels,
// leftmost pixel in the most significant bit, 1 = black, RowBytes(width) bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "jb2host/images/image.h"
#include "jb2host/result.h"

namespace jb2host {

struct ImageShape {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t dpi_x = 0;  // dots per inch, 0 = unknown
    uint32_t dpi_y = 0;
};

class RowSource {
  public:
    virtual ~RowSource() = default;
    virtual ImageShape shape() const = 0;
    // Writes row y into out (RowBytes(width) bytes); the bits past the width are cleared.
    virtual Status ReadRow(uint32_t y, std::span<uint8_t> out) = 0;
    // What the rows are read from, for messages.
    virtual std::string name() const = 0;
    // Whether the rows read so far held grey or colour pixels (neither pure black nor pure
    // white) that the threshold made black or white: the page was not bi-level.
    virtual bool thresholded() const { return false; }
    // What the reader guessed at that the user should know (a resolution taken from the other
    // direction), naming the file and page; empty when nothing.
    virtual std::string warning() const { return {}; }
};

class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual Status Begin(const ImageShape& shape) = 0;
    virtual Status PutRow(uint32_t y, std::span<const uint8_t> row) = 0;
    // Rows y to y + count - 1 of a page held in memory, each `stride` bytes after the one
    // before (stride >= RowBytes(width)). A sink that can take them whole (a PBM stream, one
    // write without copying each row) says so; by default each goes to PutRow.
    virtual Status PutRows(uint32_t y, uint32_t count, const uint8_t* rows, size_t stride);
    virtual Status Finish() = 0;
};

// Serves the rows of an image in memory.
class ImageSource final : public RowSource {
  public:
    explicit ImageSource(const Image& image, std::string name = "image")
        : image_(image), name_(std::move(name)) {}
    ImageShape shape() const override;
    Status ReadRow(uint32_t y, std::span<uint8_t> out) override;
    std::string name() const override { return name_; }

  private:
    const Image& image_;
    std::string name_;
};

// Collects the rows into an image.
class ImageSink final : public RowSink {
  public:
    Status Begin(const ImageShape& shape) override;
    Status PutRow(uint32_t y, std::span<const uint8_t> row) override;
    Status Finish() override { return {}; }
    Image& image() { return image_; }

  private:
    Image image_;
};

// Clears the bits past `width` in the last byte of a packed row.
void ClearPadding(std::span<uint8_t> row, uint32_t width);

}  // namespace jb2host
