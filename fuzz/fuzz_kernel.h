// The fuzzing kernel: every host kernel operation the filter calls, served from memory so that
// the fuzz targets touch no disk. HostFileOpen of any name opens the one input file for reading
// (or the output sink, when opened for writing); allocations come from malloc and are counted,
// and blocks above a limit are refused, as a host with little memory would.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

namespace fuzz_kernel {

// The bytes HostFileOpen serves for reading. They must stay alive while a handle is open.
void SetInput(const uint8_t* data, size_t size);

// The bytes written so far to the output sink (cleared by every open for writing).
const uint8_t* OutputData();
size_t OutputSize();

// HostAlloc returns null for a block larger than this (0: no limit).
void SetAllocLimit(uint32_t bytes);

// HostAlloc blocks not yet freed, and handles not yet closed.
int64_t LiveBlocks();
int32_t OpenHandles();

// The number of HostSetPalette calls since the last ResetCounts.
int32_t PaletteCalls();
void ResetCounts();

}  // namespace fuzz_kernel
