/* Operations of the kernel stand-in beyond those the filter calls: its own bitmaps, and the
 * controls with which tests make any allocation, read or write fail and count what is held.
 * C linkage. */
#ifndef JB2_HOST_KERNEL_EXTRAS_H
#define JB2_HOST_KERNEL_EXTRAS_H

#include <stdint.h>

#include "host/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bitmaps. A stand-in bitmap is a HostBitmap with its pixel and palette storage; rows are
 * bytes_per_line apart (whole 32-bit words). Layout HOST_LAYOUT_TOP_DOWN (1) keeps row 0 first;
 * layout 0 keeps rows bottom-up, and HostNormalizeBitmap turns it into layout 1. A palette given
 * with HostSetPalette is kept with the bitmap (up to 256 entries). */
HostBitmap* HostCreateBitmap(int32_t width, int32_t height, uint32_t x_resolution,
                             uint32_t y_resolution, uint32_t layout);
void HostDestroyBitmap(HostBitmap* bitmap);
/* Row `row` (0 = top) of a stand-in bitmap, in either layout; null when out of range. */
uint8_t* HostBitmapRow(HostBitmap* bitmap, int32_t row);
/* Entries given by the last HostSetPalette, 0 when none. */
int32_t HostBitmapPaletteCount(const HostBitmap* bitmap);
/* Whether the record was made by HostCreateBitmap. */
int32_t HostIsKernelBitmap(const HostBitmap* bitmap);

/* Files. A read-only file served from memory (for fuzzing, without disk I/O): HostFileRead,
 * HostFileSeek and HostFileClose take the handle; HostFileWrite refuses it. The data must stay
 * alive and unchanged until the handle is closed. -1 on failure. */
int32_t HostMemoryFileOpen(const uint8_t* data, uint32_t size);

/* Test controls. Counts start at HostTestReset. "At n" means the n-th call from the reset
 * (1-based); 0 disarms. Each armed failure fires once. Counts are process-wide; calls are
 * counted only once HostTestReset or an arming call has been made, so a host that never uses
 * the controls does not pay for them. Live blocks and open handles are always kept (a reset
 * leaves them). A failed read or open moves nothing; a short read or write moves the position
 * by the bytes it reports. */
void HostTestReset(void);
void HostTestFailAllocAt(int64_t n);  /* that HostAlloc returns null */
void HostTestFailReadAt(int64_t n);   /* that HostFileRead returns -1 */
void HostTestShortReadAt(int64_t n);  /* that HostFileRead returns fewer bytes (0 for one) */
void HostTestShortWriteAt(int64_t n); /* that HostFileWrite stores fewer bytes than asked */
void HostTestFailOpenAt(int64_t n);   /* that HostFileOpen returns -1 */
int64_t HostTestAllocCalls(void);
int64_t HostTestReadCalls(void);
int64_t HostTestWriteCalls(void);
int64_t HostTestOpenCalls(void);   /* HostFileOpen and HostMemoryFileOpen calls */
int64_t HostTestLiveBlocks(void);  /* blocks from HostAlloc not yet given to HostFree */
int32_t HostTestOpenHandles(void); /* handles from HostFileOpen not yet closed */

#ifdef __cplusplus
}
#endif

#endif
