// The byte sink of the MQ encoder: a 1024-byte staging buffer in front of the output file.
// Each coded byte goes into the staging buffer at once and the buffer goes to the file whenever
// it is full; only the byte produced last can still change (a carry), either in the staging
// buffer or, right after a write-out, as the last byte of the file.
#pragma once

#include <cstdint>

#include "../host/status.h"

namespace jb2 {

inline constexpr uint32_t kOutputCapacity = 1024;

struct OutputBuffer {
    uint8_t* staging;   // kOutputCapacity bytes from HostAlloc, obtained by OpenOutput
    uint32_t capacity;  // kOutputCapacity once opened
    uint32_t pending;   // bytes in staging not yet in the file
    // Bytes put since the record was obtained (coded bytes and marker bytes); a carry changes
    // no count. 64-bit so that a region too long for the data-length patch is seen, not wrapped.
    uint64_t emitted;
    int32_t handle;         // host file handle
    uint32_t file_open;     // 1 while handle names an open file
    uint32_t write_failed;  // 1 once a write-out of a full staging buffer stored fewer bytes
};

// Creates (or truncates) the file and obtains the staging buffer. FLT_ERR_CREATE when the open
// fails; FLT_ERR_NO_MEMORY when the buffer cannot be obtained, the file then staying open for
// CloseOutput.
int32_t OpenOutput(OutputBuffer& output, const char* file_name);

// Writes the full staging buffer out; called by PutOutputByte only.
int32_t WriteFullOutput(OutputBuffer& output);

// Stores one byte at the staging position and writes the buffer out when the byte fills it.
// After a failed write-out the buffer stays full and the failure stays recorded: the byte is
// dropped and FLT_ERR_WRITE returned, so nothing is ever stored past the staging buffer.
inline int32_t PutOutputByte(OutputBuffer& output, uint8_t byte) {
    if (output.pending >= kOutputCapacity) return FLT_ERR_WRITE;
    output.staging[output.pending] = byte;
    ++output.pending;
    ++output.emitted;
    if (output.pending == kOutputCapacity) return WriteFullOutput(output);
    return FLT_SUCCESS;
}

// A carry changed the byte produced last: in the staging buffer, or, when the buffer has just
// been written out, as the last byte of the file (one seek back and a one-byte write; when
// either fails the failure is kept like a failed write-out).
void RewriteLastOutputByte(OutputBuffer& output, uint8_t byte);

// One write of the pending bytes (also when none are pending). FLT_ERR_WRITE, with pending
// unchanged, when fewer are stored or an earlier write-out failed.
int32_t WritePendingOutput(OutputBuffer& output);

// Writes what is still pending, closes the file if it was opened and releases the staging
// buffer. Safe after a failed or partial OpenOutput and after a failure in the coding.
int32_t CloseOutput(OutputBuffer& output);

}  // namespace jb2
