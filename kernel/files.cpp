// Files: the host's low-level I/O (Windows C runtime flag values) on POSIX descriptors, and
// in-memory read-only files for fuzzing.
//
// Each handle indexes a fixed table of per-file states. Open and close take a mutex; read,
// write and seek touch only their own state, so different handles may be used from different
// threads at once (one handle is used by one thread at a time).
//
// Nothing here needs the C++ runtime (the lock is the C library's, the states are malloc'd),
// so that the library links none of it in: its 100 KB of exception, unwinding and demangling
// code would be mapped, and most of it made resident, in every process that loads the kernel.
//
// Reads go through a per-handle read-ahead buffer, because the load path reads coded bytes one
// at a time. The state keeps the logical position itself and the descriptor is used with
// pread/pwrite, so the read-ahead never moves the position that seeks and writes see.
// 64-bit file offsets on 32-bit builds too, so files past 2 GiB open and read.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel_internal.h"

using hostkernel::g_controls;

namespace {

// Windows C runtime open flags beyond those in host/kernel.h.
constexpr int32_t kAccessMask = 0x0003;
constexpr int32_t kWriteOnly = 0x0001;
constexpr int32_t kNoInherit = 0x0080;
constexpr int32_t kExclusive = 0x0400;
constexpr int32_t kText = 0x4000;
constexpr int32_t kBinary = 0x8000;
constexpr int32_t kKnownFlags =
    kAccessMask | kNoInherit | HOST_O_CREAT | HOST_O_TRUNC | kExclusive | kText | kBinary;

constexpr int32_t kMaxHandles = 4096;
constexpr uint32_t kBufferSize = 64 * 1024;
constexpr int64_t kMaxPosition = INT32_MAX;  // positions are reported as signed 32-bit

struct FileState {
    int fd = -1;                      // -1 for an in-memory file
    bool seekable = true;             // false for pipes and the like: plain read/write, no seek
    const uint8_t* memory = nullptr;  // in-memory file contents
    int64_t memory_size = 0;
    int64_t position = 0;        // logical position
    uint8_t* buffer = nullptr;   // read-ahead, kBufferSize bytes, made on first use
    int64_t buffer_start = 0;    // file offset of buffer[0]
    uint32_t buffer_length = 0;  // valid bytes in buffer

    ~FileState() { std::free(buffer); }
    void DropReadAhead() { buffer_length = 0; }
};

pthread_mutex_t g_table_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<FileState*> g_table[kMaxHandles];

// Holds g_table_mutex for its scope.
class TableLock {
  public:
    TableLock() { pthread_mutex_lock(&g_table_mutex); }
    ~TableLock() { pthread_mutex_unlock(&g_table_mutex); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

// A fresh state from malloc, or null when memory is short.
FileState* NewState() {
    void* block = std::malloc(sizeof(FileState));
    return block != nullptr ? new (block) FileState : nullptr;
}

void DeleteState(FileState* state) {
    state->~FileState();
    std::free(state);
}

FileState* Lookup(int32_t handle) {
    if (handle < 0 || handle >= kMaxHandles) return nullptr;
    return g_table[handle].load(std::memory_order_acquire);
}

// Puts the state in the lowest free slot; -1 (state deleted) when the table is full.
int32_t Install(FileState* state) {
    TableLock lock;
    for (int32_t handle = 0; handle < kMaxHandles; ++handle) {
        if (g_table[handle].load(std::memory_order_relaxed) == nullptr) {
            g_table[handle].store(state, std::memory_order_release);
            g_controls.open_handles.fetch_add(1, std::memory_order_relaxed);
            return handle;
        }
    }
    if (state->fd >= 0) ::close(state->fd);
    DeleteState(state);
    errno = EMFILE;
    return -1;
}

// Windows creates every file readable; the write permission decides whether it is writable.
mode_t CreateMode(int32_t permission) {
    mode_t mode = S_IRUSR | S_IRGRP | S_IROTH;
    if ((permission & HOST_S_IWRITE) != 0) mode |= S_IWUSR;
    return mode;
}

// open(2) flags for the Windows values, or -1 for a combination that is refused.
int OpenFlags(int32_t flags) {
    if ((flags & ~kKnownFlags) != 0) return -1;
    int result = O_CLOEXEC | O_NOCTTY;
    switch (flags & kAccessMask) {
        case HOST_O_RDONLY:
            result |= O_RDONLY;
            break;
        case kWriteOnly:
            result |= O_WRONLY;
            break;
        case HOST_O_RDWR:
            result |= O_RDWR;
            break;
        default:
            return -1;
    }
    // Truncating a file opened for reading only would destroy it without any way to write it.
    if ((flags & HOST_O_TRUNC) != 0 && (flags & kAccessMask) == HOST_O_RDONLY) return -1;
    if ((flags & HOST_O_CREAT) != 0) result |= O_CREAT;
    if ((flags & HOST_O_TRUNC) != 0) result |= O_TRUNC;
    if ((flags & kExclusive) != 0) {
        if ((flags & HOST_O_CREAT) == 0) return -1;
        result |= O_EXCL;
    }
    return result;
}

// One read from the descriptor or memory at `offset`; retries on EINTR.
ssize_t RawRead(FileState& f, uint8_t* out, size_t count, int64_t offset) {
    if (f.fd < 0) {
        if (offset >= f.memory_size) return 0;
        size_t n = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(count), f.memory_size - offset));
        std::memcpy(out, f.memory + offset, n);
        return static_cast<ssize_t>(n);
    }
    for (;;) {
        ssize_t n = f.seekable ? ::pread(f.fd, out, count, static_cast<off_t>(offset))
                               : ::read(f.fd, out, count);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Reads up to count bytes at the logical position, filling as much as the file has.
int32_t ReadBuffered(FileState& f, uint8_t* out, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        int64_t in_buffer = f.position - f.buffer_start;
        if (in_buffer >= 0 && in_buffer < f.buffer_length) {
            uint32_t n = std::min<uint32_t>(f.buffer_length - static_cast<uint32_t>(in_buffer),
                                            count - done);
            std::memcpy(out + done, f.buffer + in_buffer, n);
            done += n;
            f.position += n;
            continue;
        }
        uint32_t wanted = count - done;
        ssize_t n;
        if (f.fd < 0 || wanted >= kBufferSize) {
            // Memory files need no read-ahead, and a large read goes straight to the caller.
            n = RawRead(f, out + done, wanted, f.position);
            if (n > 0) {
                done += static_cast<uint32_t>(n);
                f.position += n;
            }
        } else {
            if (f.buffer == nullptr) {
                f.buffer = static_cast<uint8_t*>(std::malloc(kBufferSize));
                if (f.buffer == nullptr) return done > 0 ? static_cast<int32_t>(done) : -1;
            }
            f.buffer_length = 0;
            f.buffer_start = f.position;
            n = RawRead(f, f.buffer, kBufferSize, f.position);
            if (n > 0) f.buffer_length = static_cast<uint32_t>(n);
        }
        if (n == 0) break;  // end of file
        if (n < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
    }
    return static_cast<int32_t>(done);
}

}  // namespace

extern "C" {

int32_t HostFileOpen(const char* name, int32_t flags, int32_t permission) {
    if (hostkernel::CountCall(g_controls.open_calls, g_controls.fail_open_at)) {
        errno = EIO;
        return -1;
    }
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int open_flags = OpenFlags(flags);
    if (open_flags == -1) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = ::open(name, open_flags, CreateMode(permission));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // A directory opens on POSIX but is no file to read or write.
    struct stat info;
    int error = ::fstat(fd, &info) != 0 ? errno : (S_ISDIR(info.st_mode) ? EISDIR : 0);
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    FileState* state = NewState();
    if (state == nullptr) {
        ::close(fd);
        errno = ENOMEM;
        return -1;
    }
    state->fd = fd;
    state->seekable = ::lseek(fd, 0, SEEK_CUR) >= 0;
    return Install(state);
}

int32_t HostMemoryFileOpen(const uint8_t* data, uint32_t size) {
    if (hostkernel::CountCall(g_controls.open_calls, g_controls.fail_open_at)) return -1;
    if (data == nullptr && size != 0) return -1;
    FileState* state = NewState();
    if (state == nullptr) return -1;
    state->memory = data;
    state->memory_size = size;
    return Install(state);
}

namespace {

// Every read but the common one, with the test controls' counting.
__attribute__((noinline)) int32_t ReadCounted(int32_t handle, void* buffer, uint32_t count) {
    hostkernel::ReadFate fate = hostkernel::CountRead();
    FileState* f = Lookup(handle);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (fate == hostkernel::ReadFate::kFail) {
        errno = EIO;
        return -1;
    }
    if (count == 0) return 0;
    if (buffer == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (fate == hostkernel::ReadFate::kShort) count /= 2;
    count = std::min<uint32_t>(count, INT32_MAX);
    return ReadBuffered(*f, static_cast<uint8_t*>(buffer), count);
}

}  // namespace

int32_t HostFileRead(int32_t handle, void* buffer, uint32_t count) {
    // The common case first: one byte from the read-ahead while the test controls count
    // nothing (the load path reads its coded bytes this way).
    if (count == 1 && buffer != nullptr && !g_controls.counting.load(std::memory_order_relaxed))
        [[likely]] {
        FileState* f = Lookup(handle);
        if (f != nullptr) {
            const int64_t in_buffer = f->position - f->buffer_start;
            if (in_buffer >= 0 && in_buffer < f->buffer_length) {
                *static_cast<uint8_t*>(buffer) = f->buffer[in_buffer];
                ++f->position;
                return 1;
            }
        }
    }
    return ReadCounted(handle, buffer, count);
}

int32_t HostFileWrite(int32_t handle, const void* buffer, uint32_t count) {
    bool short_write = hostkernel::CountCall(g_controls.write_calls, g_controls.short_write_at);
    FileState* f = Lookup(handle);
    if (f == nullptr || f->fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (count == 0) return 0;
    if (buffer == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (short_write) count /= 2;
    count = std::min<uint32_t>(count, INT32_MAX);
    // The bytes written may lie under the read-ahead.
    f->DropReadAhead();
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = f->seekable
                        ? ::pwrite(f->fd, in + done, count - done, static_cast<off_t>(f->position))
                        : ::write(f->fd, in + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (done == 0) return -1;
            break;
        }
        done += static_cast<uint32_t>(n);
        f->position += n;
    }
    return static_cast<int32_t>(done);
}

int32_t HostFileSeek(int32_t handle, int32_t offset, int32_t origin) {
    FileState* f = Lookup(handle);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (!f->seekable) {
        errno = ESPIPE;
        return -1;
    }
    int64_t base;
    switch (origin) {
        case HOST_SEEK_SET:
            base = 0;
            break;
        case HOST_SEEK_CUR:
            base = f->position;
            break;
        case 2: {  // from the end
            if (f->fd < 0) {
                base = f->memory_size;
            } else {
                struct stat info;
                if (::fstat(f->fd, &info) != 0) return -1;
                base = info.st_size;
            }
            break;
        }
        default:
            errno = EINVAL;
            return -1;
    }
    int64_t target = base + offset;
    if (target < 0 || target > kMaxPosition) {
        errno = target < 0 ? EINVAL : EOVERFLOW;
        return -1;
    }
    // Reads after a move see the file as it is now; a mere query keeps the read-ahead.
    if (target != f->position) f->DropReadAhead();
    f->position = target;
    return static_cast<int32_t>(target);
}

int32_t HostFileClose(int32_t handle) {
    FileState* state;
    {
        TableLock lock;
        if (handle < 0 || handle >= kMaxHandles) {
            errno = EBADF;
            return -1;
        }
        state = g_table[handle].exchange(nullptr, std::memory_order_acq_rel);
        if (state == nullptr) {
            errno = EBADF;
            return -1;
        }
        g_controls.open_handles.fetch_sub(1, std::memory_order_relaxed);
    }
    // The handle is released even when close reports an error (as POSIX close does).
    int result = state->fd >= 0 ? ::close(state->fd) : 0;
    DeleteState(state);
    return result == 0 ? 0 : -1;
}

}  // extern "C"
