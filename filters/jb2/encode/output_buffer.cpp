/*
 * Carries coded bytes from memory to the file in blocks and keeps the last one correctable.
 * OpenOutput must come first, then bytes gather in staging until WriteFullOutput or
 * WritePendingOutput empties it, and CloseOutput ends the record's use. All of them share the
 * pending count, which tells whether the newest byte is still in memory.
 */
#include "output_buffer.h"

#include "../host/kernel.h"

namespace jb2 {

int32_t OpenOutput(OutputBuffer& output, const char* file_name) {
    // Truncate as well, so that saving over a longer file leaves none of its old tail.
    const int32_t handle =
        HostFileOpen(file_name, HOST_O_RDWR | HOST_O_CREAT | HOST_O_TRUNC, HOST_S_IWRITE);
    if (handle == -1) return FLT_ERR_CREATE;
    // Recorded before the allocation below, so that CloseOutput can close the file if that
    // allocation fails.
    output.handle = handle;
    output.file_open = 1;
    output.pending = 0;
    output.capacity = kOutputCapacity;
    output.staging = static_cast<uint8_t*>(HostAlloc(kOutputCapacity));
    if (output.staging == nullptr) return FLT_ERR_NO_MEMORY;
    return FLT_SUCCESS;
}

int32_t WriteFullOutput(OutputBuffer& output) {
    if (HostFileWrite(output.handle, output.staging, kOutputCapacity) !=
        static_cast<int32_t>(kOutputCapacity)) {
        output.write_failed = 1;
        return FLT_ERR_WRITE;
    }
    output.pending = 0;
    return FLT_SUCCESS;
}

void RewriteLastOutputByte(OutputBuffer& output, uint8_t byte) {
    // After 1025 bytes pending is 1 and the last byte is staging[0]; after exactly 1024 it is 0
    // and the byte is already in the file, just before the file position.
    if (output.pending > 0) {
        output.staging[output.pending - 1] = byte;
        return;
    }
    // A rewrite that misses its byte would leave the code wrong: it counts as a failed write.
    if (HostFileSeek(output.handle, -1, HOST_SEEK_CUR) == -1 ||
        HostFileWrite(output.handle, &byte, 1) != 1) {
        output.write_failed = 1;
    }
}

int32_t WritePendingOutput(OutputBuffer& output) {
    if (output.write_failed) return FLT_ERR_WRITE;
    if (HostFileWrite(output.handle, output.staging, output.pending) !=
        static_cast<int32_t>(output.pending)) {
        return FLT_ERR_WRITE;
    }
    // A zero count keeps CloseOutput from writing these bytes again.
    output.pending = 0;
    return FLT_SUCCESS;
}

int32_t CloseOutput(OutputBuffer& output) {
    int32_t status = FLT_SUCCESS;
    if (output.pending > 0 && output.staging != nullptr && output.file_open) {
        if (HostFileWrite(output.handle, output.staging, output.pending) !=
            static_cast<int32_t>(output.pending)) {
            status = FLT_ERR_WRITE;
        }
        output.pending = 0;
    }
    // Clearing file_open and staging makes a second call do nothing.
    if (output.file_open) {
        HostFileClose(output.handle);
        output.file_open = 0;
    }
    if (output.staging != nullptr) {
        HostFree(output.staging);
        output.staging = nullptr;
    }
    return status;
}

}  // namespace jb2
