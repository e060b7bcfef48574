// Shared helpers of the save-path tests: a host that serves rows from a kernel bitmap through
// the save callbacks and counts the calls, request set-up, file parsing, and a plain per-pixel
// reference decoder of the coded region.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jb2filter.h"

namespace encode_support {

// A byte sink in memory for the MQ encoder: the same coder, the bytes kept in a vector. Records
// the size of the code at each carry (the carried byte is the last one then).
struct MemorySink {
    std::vector<uint8_t> bytes;
    std::vector<size_t> carry_sizes;
};
inline void PutOutputByte(MemorySink& sink, uint8_t byte) {
    sink.bytes.push_back(byte);
}
inline void RewriteLastOutputByte(MemorySink& sink, uint8_t byte) {
    sink.carry_sizes.push_back(sink.bytes.size());
    sink.bytes.back() = byte;
}

// What the save callbacks serve and what they saw. One in use at a time (see Host()).
struct SaveHost {
    HostBitmap* image = nullptr;  // named by the start callback
    int32_t start_status = 1;     // returned by the start callback
    uint32_t in_out_write = 0;    // written to the in-out value by the start callback when set
    bool write_in_out = false;
    int64_t fail_row_call = 0;  // the n-th row callback call (1-based) returns row_status
    int32_t row_status = -100;
    int start_calls = 0;
    int end_calls = 0;
    int64_t row_calls = 0;
    uint32_t layout_at_start = 0;       // the request bitmap's layout when the start callback ran
    std::vector<int32_t> rows_fetched;  // row argument of each row callback call
    HostBitmap* end_image = nullptr;    // image pointer the end callback was given
    // Values the start callback hands out, when set, and the arguments the callbacks saw.
    bool write_outputs = false;
    uint32_t second_out_write = 0;
    uint32_t start_value_write = 0;
    std::vector<uint32_t> start_args;  // bits per pixel, in-out, second out, one, 0x14, 0x18,
                                       // start value (the values pointed to on entry)
    std::vector<uint32_t> row_args;    // of the last row call: row count, 0x10, 0x14, 0x18, start
    bool row_bitmaps_ok = true;        // every row call got the request bitmap and the image
    HostBitmap* request_bitmap = nullptr;  // for row_bitmaps_ok, when set
    std::vector<uint32_t> end_values;      // in-out, second out, start value at the end callback
};

SaveHost& Host();
void ResetHost(HostBitmap* image);

int32_t StartCallback(HostBitmap* bitmap, HostBitmap** image_out, uint32_t bits_per_pixel,
                      uint32_t* in_out_value, uint32_t* second_out_value, uint32_t one,
                      uint32_t value_14, uint32_t value_18, uint32_t* start_value_out);
int32_t EndCallback(HostBitmap* bitmap, HostBitmap** image, uint32_t* in_out_value,
                    uint32_t* second_out_value, uint32_t* start_value);
int32_t RowCallback(HostBitmap* bitmap, HostBitmap* image, uint8_t* buffer, uint32_t row,
                    uint32_t row_count, uint32_t value_10, uint32_t value_14, uint32_t value_18,
                    uint32_t start_value);

using AtPixels = std::array<int8_t, 8>;
inline constexpr AtPixels kNominalAt0 = {3, -1, -3, -1, 2, -2, -2, -2};
inline constexpr AtPixels kNominalAt1 = {3, -1, 0, 0, 0, 0, 0, 0};
inline constexpr AtPixels kNominalAt23 = {2, -1, 0, 0, 0, 0, 0, 0};
AtPixels NominalAt(int gb_template);

// A zeroed request with the test host's callbacks.
std::unique_ptr<SaveRequest> MakeRequest(const std::string& file_name, HostBitmap* bitmap,
                                         uint32_t flags, uint8_t gb_template, AtPixels at);

struct BitmapDeleter {
    void operator()(HostBitmap* bitmap) const;
};
using BitmapPtr = std::unique_ptr<HostBitmap, BitmapDeleter>;
BitmapPtr MakeBitmap(int32_t width, int32_t height, uint32_t layout = 1);

// Fills the image: kind 0 all white, 1 all black, 2 random (density of black in 1/256),
// 3 structured (text-like blocks and lines, rows repeating), 4 checkerboard.
void FillBitmap(HostBitmap* bitmap, int kind, uint32_t seed, uint32_t density = 128);
// The bitmap's pixels, (width + 7) / 8 bytes per row, bits past the width cleared.
std::vector<uint8_t> PackedPixels(HostBitmap* bitmap);
void SetPixel(HostBitmap* bitmap, int32_t x, int32_t y, int value);

std::string TempPath(const std::string& name);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The pieces of a file fltSave wrote with the given flags.
struct SavedFile {
    bool ok = false;
    size_t region_offset = 0;  // of the region segment header
    uint32_t data_length = 0;  // as in the file
    uint32_t data_header_length = 0;
    uint8_t region_flags = 0;
    std::vector<uint8_t> coded;  // the coded bytes, marker included when written
    size_t end_offset = 0;       // just past the coded data
};
SavedFile ParseSavedFile(const std::vector<uint8_t>& bytes, uint32_t flags);

// Decodes coded data pixel by pixel with the context numbering the format fixes (the plain
// form, no windows), into (width + 7) / 8 bytes per row. Data without the marker is read as if
// it ended with one.
std::vector<uint8_t> ReferenceDecode(const std::vector<uint8_t>& coded, int32_t width,
                                     int32_t height, int gb_template, AtPixels at, bool tpgdon);

// Codes packed rows ((width + 7) / 8 bytes each) one decision at a time, each context formed
// pixel by pixel with the numbering the format fixes, through the plain MQ encoder into
// memory; ends with the marker as fltSave writes it. The model of the region encoder's bytes.
std::vector<uint8_t> ReferenceEncode(const std::vector<uint8_t>& rows, int32_t width,
                                     int32_t height, int gb_template, AtPixels at, bool tpgdon);

// Bytes of a PBM (P4) file's pixels, (width + 7) / 8 per row; false when not a P4 file.
bool ReadPbm(const std::string& path, int32_t* width, int32_t* height, std::vector<uint8_t>* rows);
void WritePbm(const std::string& path, int32_t width, int32_t height,
              const std::vector<uint8_t>& rows);
// A kernel bitmap holding the packed rows.
BitmapPtr BitmapFromRows(int32_t width, int32_t height, const std::vector<uint8_t>& rows);

// Saves `bitmap` through fltSave to `path`; returns the status.
int32_t SaveBitmap(const std::string& path, HostBitmap* bitmap, uint32_t flags, uint8_t gb_template,
                   AtPixels at);

// Loads a JBIG2 file through fltLoad into packed rows ((width + 7) / 8 bytes each, bits past
// the width cleared); returns fltLoad's status.
int32_t LoadRows(const std::string& path, int32_t width, std::vector<uint8_t>* rows);

// The file header, end of page and end of file segments as fltSave writes them.
std::vector<uint8_t> FileHeaderBytes();
std::vector<uint8_t> EndOfPageBytes();
std::vector<uint8_t> EndOfFileBytes();

}  // namespace encode_support
