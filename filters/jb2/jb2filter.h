/* The JBIG2 filter's host boundary: the four entry points, their request records, the host
 * callbacks and (through the host headers) the bitmap record and the status codes. Usable from
 * C and from C++.
 *
 * Each record keeps its fields in the order and at the offsets the host toolkit fixes for its
 * 32-bit build; gaps that belong to the host are reserved byte arrays. In a 64-bit build the
 * pointers take 8 bytes, so the offsets after the first pointer move; both sets are written
 * beside each record and asserted below. */
#ifndef JB2_JB2FILTER_H
#define JB2_JB2FILTER_H

#include <stddef.h>
#include <stdint.h>

#include "host/host_bitmap.h"
#include "host/status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FLT_FORMAT_CODE_JBIG2 183
#define FLT_FORMAT_NAME "ORVA 1 Bit Format"

/* Save flags (SaveOptions.flags). */
#define FLT_SAVE_NO_END_MARKER 0x01
#define FLT_SAVE_NO_FILE_HEADER 0x02
#define FLT_SAVE_NO_END_OF_PAGE 0x04
#define FLT_SAVE_NO_END_OF_FILE 0x08
#define FLT_SAVE_TPGDON 0x10

/* Flags of a row handed to LoadRowCallback. */
#define FLT_ROW_FLAGS_BASE 0x03
#define FLT_ROW_FIRST 0x04
#define FLT_ROW_LAST 0x08

/* Takes one decoded row: (LoadRequest value at 0x58, bitmap, row, row flags, row index, 1,
 * LoadRequest value at 0x10). Returns 1 to go on. */
typedef int32_t (*LoadRowCallback)(uint32_t host_value, HostBitmap* bitmap, const uint8_t* row,
                                   uint32_t row_flags, uint32_t row_index, uint32_t row_count,
                                   uint32_t user_value);

/* Names the image to save: (bitmap, image out, bits per pixel, in-out value, second out value,
 * 1, SaveRequest values at 0x14 and 0x18, start value out). Returns 1 to go on. */
typedef int32_t (*SaveStartCallback)(HostBitmap* bitmap, HostBitmap** image_out,
                                     uint32_t bits_per_pixel, uint32_t* in_out_value,
                                     uint32_t* second_out_value, uint32_t one, uint32_t value_14,
                                     uint32_t value_18, uint32_t* start_value_out);

/* Called once after every save that passed the request checks; its result is not used. */
typedef int32_t (*SaveEndCallback)(HostBitmap* bitmap, HostBitmap** image, uint32_t* in_out_value,
                                   uint32_t* second_out_value, uint32_t* start_value);

/* Writes row `row` of the image into `buffer` (width / 8 + 10 bytes), packed 1-bit pixels:
 * (request bitmap, image, buffer, row, 1, SaveRequest values at 0x10, 0x14, 0x18, start value).
 * Returns 1 to go on. */
typedef int32_t (*SaveRowCallback)(HostBitmap* bitmap, HostBitmap* image, uint8_t* buffer,
                                   uint32_t row, uint32_t row_count, uint32_t value_10,
                                   uint32_t value_14, uint32_t value_18, uint32_t start_value);

/* FileInfoRecord, filled by fltInfo. No pointers: the same offsets in both builds.
 * format_code 4, width 24, height 28, bits_per_pixel 32, image_size 40, format_name 44,
 * host_field_68 68, x_resolution 80, y_resolution 84, flags 88; sizeof 92. */
typedef struct FileInfoRecord {
    uint8_t host_00[4];
    uint32_t format_code;
    uint8_t host_08[16];
    uint32_t width;
    uint32_t height;
    uint32_t bits_per_pixel;
    uint8_t host_24[4];
    uint32_t image_size;
    char format_name[24];
    uint32_t host_field_68; /* set to 1 by fltInfo */
    uint8_t host_48[8];
    uint32_t x_resolution;
    uint32_t y_resolution;
    uint32_t flags; /* fltInfo sets bit 6 */
} FileInfoRecord;

/* InfoRequest: handle 4, info 8 (both builds); sizeof 12 / 16. */
typedef struct InfoRequest {
    uint8_t host_00[4];
    int32_t handle; /* a HostKernel file handle, opened for reading by the host */
    FileInfoRecord* info;
} InfoRequest;

/* DimensionRequest, 32-bit / 64-bit: width_out 0/0, height_out 4/8, requested_width 12/20,
 * requested_height 16/24; sizeof 20/32. */
typedef struct DimensionRequest {
    uint32_t* width_out;
    uint32_t* height_out;
    uint8_t host_08[4];
    uint32_t requested_width;
    uint32_t requested_height;
} DimensionRequest;

/* LoadRequest, 32-bit / 64-bit: file_name 0x00/0x00, bitmap 0x04/0x08, row_callback 0x0C/0x18,
 * user_value 0x10/0x20, host_value 0x58/0x68; sizeof 0x5C/0x70. */
typedef struct LoadRequest {
    const char* file_name;
    HostBitmap* bitmap;
    uint8_t host_08[4];
    LoadRowCallback row_callback;
    uint32_t user_value; /* last argument of row_callback */
    uint8_t host_14[68];
    uint32_t host_value; /* first argument of row_callback */
} LoadRequest;

#pragma pack(push, 1)

/* SaveOptions, byte-packed: flags 4, gb_template 8, at 9 (A1X, A1Y, ... A4X, A4Y); sizeof 17. */
typedef struct SaveOptions {
    uint8_t host_00[4];
    uint32_t flags;
    uint8_t gb_template;
    int8_t at[8];
} SaveOptions;

/* SaveRequest, byte-packed, 32-bit / 64-bit: file_name 0x000/0x000, bitmap 0x004/0x008,
 * bits_per_pixel 0x008/0x010, in_out_value 0x010/0x018, value_14 0x014/0x01C,
 * value_18 0x018/0x020, start_callback 0x69E/0x6A6, end_callback 0x6A2/0x6AE,
 * row_callback 0x6A6/0x6B6, options 0x101E/0x1032; sizeof 0x102F/0x1043. */
typedef struct SaveRequest {
    const char* file_name;
    HostBitmap* bitmap;
    uint32_t bits_per_pixel;
    uint8_t host_0c[4];
    uint32_t in_out_value;
    uint32_t value_14;
    uint32_t value_18;
    uint8_t host_1c[0x682];
    SaveStartCallback start_callback;
    SaveEndCallback end_callback;
    SaveRowCallback row_callback;
    uint8_t host_6aa[0x974];
    SaveOptions options;
} SaveRequest;

#pragma pack(pop)

#if UINTPTR_MAX == 0xFFFFFFFFu
JB2_STATIC_ASSERT(offsetof(FileInfoRecord, format_code) == 4, "FileInfoRecord.format_code");
JB2_STATIC_ASSERT(offsetof(InfoRequest, info) == 8, "InfoRequest.info");
JB2_STATIC_ASSERT(offsetof(DimensionRequest, height_out) == 4, "DimensionRequest.height_out");
JB2_STATIC_ASSERT(offsetof(DimensionRequest, requested_width) == 12, "DimensionRequest.w");
JB2_STATIC_ASSERT(offsetof(DimensionRequest, requested_height) == 16, "DimensionRequest.h");
JB2_STATIC_ASSERT(offsetof(LoadRequest, bitmap) == 0x04, "LoadRequest.bitmap");
JB2_STATIC_ASSERT(offsetof(LoadRequest, row_callback) == 0x0C, "LoadRequest.row_callback");
JB2_STATIC_ASSERT(offsetof(LoadRequest, user_value) == 0x10, "LoadRequest.user_value");
JB2_STATIC_ASSERT(offsetof(LoadRequest, host_value) == 0x58, "LoadRequest.host_value");
JB2_STATIC_ASSERT(offsetof(SaveRequest, bitmap) == 0x004, "SaveRequest.bitmap");
JB2_STATIC_ASSERT(offsetof(SaveRequest, bits_per_pixel) == 0x008, "SaveRequest.bits_per_pixel");
JB2_STATIC_ASSERT(offsetof(SaveRequest, in_out_value) == 0x010, "SaveRequest.in_out_value");
JB2_STATIC_ASSERT(offsetof(SaveRequest, value_14) == 0x014, "SaveRequest.value_14");
JB2_STATIC_ASSERT(offsetof(SaveRequest, value_18) == 0x018, "SaveRequest.value_18");
JB2_STATIC_ASSERT(offsetof(SaveRequest, start_callback) == 0x69E, "SaveRequest.start_callback");
JB2_STATIC_ASSERT(offsetof(SaveRequest, end_callback) == 0x6A2, "SaveRequest.end_callback");
JB2_STATIC_ASSERT(offsetof(SaveRequest, row_callback) == 0x6A6, "SaveRequest.row_callback");
JB2_STATIC_ASSERT(offsetof(SaveRequest, options) == 0x101E, "SaveRequest.options");
#else
JB2_STATIC_ASSERT(offsetof(FileInfoRecord, format_code) == 4, "FileInfoRecord.format_code");
JB2_STATIC_ASSERT(offsetof(InfoRequest, info) == 8, "InfoRequest.info");
JB2_STATIC_ASSERT(offsetof(DimensionRequest, height_out) == 8, "DimensionRequest.height_out");
JB2_STATIC_ASSERT(offsetof(DimensionRequest, requested_width) == 20, "DimensionRequest.w");
JB2_STATIC_ASSERT(offsetof(DimensionRequest, requested_height) == 24, "DimensionRequest.h");
JB2_STATIC_ASSERT(offsetof(LoadRequest, bitmap) == 0x08, "LoadRequest.bitmap");
JB2_STATIC_ASSERT(offsetof(LoadRequest, row_callback) == 0x18, "LoadRequest.row_callback");
JB2_STATIC_ASSERT(offsetof(LoadRequest, user_value) == 0x20, "LoadRequest.user_value");
JB2_STATIC_ASSERT(offsetof(LoadRequest, host_value) == 0x68, "LoadRequest.host_value");
JB2_STATIC_ASSERT(offsetof(SaveRequest, bitmap) == 0x008, "SaveRequest.bitmap");
JB2_STATIC_ASSERT(offsetof(SaveRequest, bits_per_pixel) == 0x010, "SaveRequest.bits_per_pixel");
JB2_STATIC_ASSERT(offsetof(SaveRequest, in_out_value) == 0x018, "SaveRequest.in_out_value");
JB2_STATIC_ASSERT(offsetof(SaveRequest, value_14) == 0x01C, "SaveRequest.value_14");
JB2_STATIC_ASSERT(offsetof(SaveRequest, value_18) == 0x020, "SaveRequest.value_18");
JB2_STATIC_ASSERT(offsetof(SaveRequest, start_callback) == 0x6A6, "SaveRequest.start_callback");
JB2_STATIC_ASSERT(offsetof(SaveRequest, end_callback) == 0x6AE, "SaveRequest.end_callback");
JB2_STATIC_ASSERT(offsetof(SaveRequest, row_callback) == 0x6B6, "SaveRequest.row_callback");
JB2_STATIC_ASSERT(offsetof(SaveRequest, options) == 0x1032, "SaveRequest.options");
#endif
JB2_STATIC_ASSERT(offsetof(FileInfoRecord, width) == 24, "FileInfoRecord.width");
JB2_STATIC_ASSERT(offsetof(FileInfoRecord, height) == 28, "FileInfoRecord.height");
JB2_STATIC_ASSERT(offsetof(FileInfoRecord, bits_per_pixel) == 32, "FileInfoRecord.bpp");
JB2_STATIC_ASSERT(offsetof(FileInfoRecord, image_size) == 40, "FileInfoRecord.image_size");
JB2_STATIC_ASSERT(offsetof(FileInfoRecord, format_name) == 44, "FileInfoRecord.format_name");
JB2_STATIC_ASSERT(offsetof(FileInfoRecord, host_field_68) == 68, "FileInfoRecord.host_field");
JB2_STATIC_ASSERT(offsetof(FileInfoRecord, x_resolution) == 80, "FileInfoRecord.x_resolution");
JB2_STATIC_ASSERT(offsetof(FileInfoRecord, y_resolution) == 84, "FileInfoRecord.y_resolution");
JB2_STATIC_ASSERT(offsetof(FileInfoRecord, flags) == 88, "FileInfoRecord.flags");
JB2_STATIC_ASSERT(offsetof(InfoRequest, handle) == 4, "InfoRequest.handle");
JB2_STATIC_ASSERT(offsetof(SaveOptions, flags) == 4, "SaveOptions.flags");
JB2_STATIC_ASSERT(offsetof(SaveOptions, gb_template) == 8, "SaveOptions.gb_template");
JB2_STATIC_ASSERT(offsetof(SaveOptions, at) == 9, "SaveOptions.at");
JB2_STATIC_ASSERT(sizeof(SaveOptions) == 17, "SaveOptions size");

#define JB2_EXPORT __attribute__((visibility("default")))

JB2_EXPORT int32_t fltInfo(InfoRequest* request);
JB2_EXPORT int32_t fltLoad(LoadRequest* request);
JB2_EXPORT int32_t fltSave(SaveRequest* request);
JB2_EXPORT int32_t fltGetDimension(DimensionRequest* request);

/* Types of the entry points, for hosts that look them up by name. */
typedef int32_t (*FltInfoFunction)(InfoRequest*);
typedef int32_t (*FltLoadFunction)(LoadRequest*);
typedef int32_t (*FltSaveFunction)(SaveRequest*);
typedef int32_t (*FltGetDimensionFunction)(DimensionRequest*);

#ifdef __cplusplus
}
#endif

#endif
