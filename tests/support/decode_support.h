// Helpers shared by the load-path tests: images, PBM files, files saved through fltSave or put
// together by hand, and fltLoad with a recording row callback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jb2filter.h"

namespace decode_test {

// A bi-level image, rows of (width + 7) / 8 bytes, leftmost pixel in the top bit, 1 = black,
// the bits past the width 0.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bits;

    uint32_t RowBytes() const { return (width + 7) / 8; }
    const uint8_t* Row(uint32_t y) const { return bits.data() + size_t{y} * RowBytes(); }
    uint8_t* Row(uint32_t y) { return bits.data() + size_t{y} * RowBytes(); }
    int Pixel(int64_t x, int64_t y) const;  // 0 outside the image
    void SetPixel(uint32_t x, uint32_t y, int value);
};

Image MakeImage(uint32_t width, uint32_t height);
// Reproducible content: black blobs and strokes on white, rows repeated now and then so that
// typical prediction has something to copy.
Image PatternImage(uint32_t width, uint32_t height, uint32_t seed);

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool ReadPbm(const std::string& path, Image* image);
std::string ConformancePath(const std::string& name);  // tests/data/conformance/NAME

// A file path that is removed when the object goes.
class TempFile {
  public:
    explicit TempFile(const std::string& stem);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    void Write(const std::vector<uint8_t>& bytes) const { WriteBytes(path_, bytes); }

  private:
    std::string path_;
};

struct SaveSettings {
    uint8_t gb_template = 0;
    int8_t at[8] = {3, -1, -3, -1, 2, -2, -2, -2};
    uint32_t flags = 0;  // FLT_SAVE_*
};
// The AT pixels T.88 gives each template as its nominal ones.
SaveSettings NominalSettings(uint8_t gb_template, uint32_t flags = 0);

// Saves `image` with fltSave; returns its status.
int32_t SaveImage(const std::string& path, const Image& image, const SaveSettings& settings);
// Saves to a temporary file and returns the bytes written (empty when the save failed).
std::vector<uint8_t> EncodeImage(const Image& image, const SaveSettings& settings);

// Offsets into a complete file as the save driver writes it.
inline constexpr size_t kRegionHeaderOffset = 13 + 30;
inline constexpr size_t kDataLengthOffset = kRegionHeaderOffset + 7;
size_t CodedDataOffset(uint8_t gb_template);  // 43 + 31 or 37
uint32_t GetBigEndian32(const std::vector<uint8_t>& bytes, size_t offset);
void PutBigEndian32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

// A whole file put together from its parts, for streams the save driver does not write.
struct FileParts {
    uint32_t width = 8;
    uint32_t height = 1;
    uint8_t region_type = 38;
    uint8_t region_flags = 0;  // generic region segment flags: GBTEMPLATE << 1, TPGDON 0x08
    int8_t at[8] = {3, -1, -3, -1, 2, -2, -2, -2};
    std::vector<uint8_t> coded;
    bool unknown_length = false;   // data length 0xFFFFFFFF (type 39)
    int64_t data_length = -1;      // when not -1: this data length instead of the exact one
    std::vector<uint8_t> trailer;  // bytes between the coded data and the end of page
    bool end_of_page = true;
    bool end_of_file = true;
};
std::vector<uint8_t> BuildFile(const FileParts& settings);

// fltLoad with a row callback that records every row it is handed.
struct LoadOptions {
    int64_t stop_row = -1;  // the row for which the callback returns stop_value
    int32_t stop_value = 0;
    HostBitmap* bitmap = nullptr;  // the request's bitmap; a plain record when null
};
struct LoadResult {
    int32_t status = 0;
    Image image;  // the rows delivered, in delivery order
    std::vector<uint32_t> row_flags;
    std::vector<uint32_t> row_indices;
    bool rows_in_order = true;  // every row index equal to its position, row count 1
};
LoadResult LoadFile(const std::string& path, uint32_t width, const LoadOptions& options = {});
LoadResult LoadBytes(const std::vector<uint8_t>& file, uint32_t width,
                     const LoadOptions& options = {});

}  // namespace decode_test
