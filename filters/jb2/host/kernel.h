/* The host kernel's operations that the filter calls. C linkage, so hosts and tests written
 * in C can call and provide them. File flags and permissions use the values of the Windows
 * C runtime's low-level I/O, as the host toolkit does. */
#ifndef JB2_HOST_KERNEL_H
#define JB2_HOST_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#include "host_bitmap.h"

#define HOST_O_RDONLY 0x0000
#define HOST_O_RDWR 0x0002
#define HOST_O_CREAT 0x0100
#define HOST_O_TRUNC 0x0200
#define HOST_S_IREAD 0x0100
#define HOST_S_IWRITE 0x0080

#define HOST_SEEK_SET 0
#define HOST_SEEK_CUR 1

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a small non-negative handle, or -1. */
int32_t HostFileOpen(const char* name, int32_t flags, int32_t permission);
/* Returns the bytes read: 0 at end of file, -1 on error. */
int32_t HostFileRead(int32_t handle, void* buffer, uint32_t count);
/* Returns the bytes written; anything but count is a failure. */
int32_t HostFileWrite(int32_t handle, const void* buffer, uint32_t count);
/* Returns the new position from the file start, or -1. */
int32_t HostFileSeek(int32_t handle, int32_t offset, int32_t origin);
int32_t HostFileClose(int32_t handle);

/* A block of at least size bytes, not cleared, or null. */
void* HostAlloc(uint32_t size);
void HostFree(void* block);

int32_t HostSetPalette(HostBitmap* bitmap, const uint8_t* entries, int32_t count);
int32_t HostNormalizeBitmap(void* reserved, HostBitmap* bitmap, uint32_t size, int32_t layout);

#ifdef __cplusplus
}
#endif

#endif
