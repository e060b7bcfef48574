/* HostBitmap: the host's bitmap record, as far as the filter reads it. The gaps belong to
 * the host. Offsets, 32-bit build (ILP32) / 64-bit build (LP64):
 *   size 0x00/0x00, width 0x0C/0x0C, height 0x10/0x10, bytes_per_line 0x18/0x18,
 *   palette 0x2C/0x30, layout 0x30/0x38, x_resolution 0x48/0x50, y_resolution 0x4C/0x54;
 *   sizeof 0x50/0x58. */
#ifndef JB2_HOST_HOST_BITMAP_H
#define JB2_HOST_HOST_BITMAP_H

#include <stddef.h>
#include <stdint.h>

/* Layout field value of top-down rows of packed 1-bit pixels: the layout the save path reads. */
#define HOST_LAYOUT_TOP_DOWN 1

typedef struct HostBitmap {
    uint32_t size;           /* the record's size, handed to HostNormalizeBitmap */
    uint8_t host_04[8];      /* host-owned */
    int32_t width;           /* pixels */
    int32_t height;          /* rows */
    uint8_t host_14[4];      /* host-owned */
    int32_t bytes_per_line;  /* bytes from one row to the next */
    uint8_t host_1c[16];     /* host-owned */
    uint8_t* palette;        /* 4-byte entries (blue, green, red, reserved), or null */
    uint32_t layout;         /* HOST_LAYOUT_TOP_DOWN is what the save path reads */
    uint8_t host_34[20];     /* host-owned */
    uint32_t x_resolution;
    uint32_t y_resolution;
} HostBitmap;

#if defined(__cplusplus)
#define JB2_STATIC_ASSERT static_assert
#else
#define JB2_STATIC_ASSERT _Static_assert
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
JB2_STATIC_ASSERT(offsetof(HostBitmap, width) == 0x0C, "HostBitmap.width");
JB2_STATIC_ASSERT(offsetof(HostBitmap, height) == 0x10, "HostBitmap.height");
JB2_STATIC_ASSERT(offsetof(HostBitmap, bytes_per_line) == 0x18, "HostBitmap.bytes_per_line");
JB2_STATIC_ASSERT(offsetof(HostBitmap, palette) == 0x2C, "HostBitmap.palette");
JB2_STATIC_ASSERT(offsetof(HostBitmap, layout) == 0x30, "HostBitmap.layout");
JB2_STATIC_ASSERT(offsetof(HostBitmap, x_resolution) == 0x48, "HostBitmap.x_resolution");
JB2_STATIC_ASSERT(offsetof(HostBitmap, y_resolution) == 0x4C, "HostBitmap.y_resolution");
JB2_STATIC_ASSERT(sizeof(HostBitmap) == 0x50, "HostBitmap size");
#else
JB2_STATIC_ASSERT(offsetof(HostBitmap, width) == 0x0C, "HostBitmap.width");
JB2_STATIC_ASSERT(offsetof(HostBitmap, height) == 0x10, "HostBitmap.height");
JB2_STATIC_ASSERT(offsetof(HostBitmap, bytes_per_line) == 0x18, "HostBitmap.bytes_per_line");
JB2_STATIC_ASSERT(offsetof(HostBitmap, palette) == 0x30, "HostBitmap.palette");
JB2_STATIC_ASSERT(offsetof(HostBitmap, layout) == 0x38, "HostBitmap.layout");
JB2_STATIC_ASSERT(offsetof(HostBitmap, x_resolution) == 0x50, "HostBitmap.x_resolution");
JB2_STATIC_ASSERT(offsetof(HostBitmap, y_resolution) == 0x54, "HostBitmap.y_resolution");
JB2_STATIC_ASSERT(sizeof(HostBitmap) == 0x58, "HostBitmap size");
#endif

#endif
