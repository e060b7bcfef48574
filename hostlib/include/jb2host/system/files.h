// RAII owners for the host's files: descriptors, read-only mappings, and output files that
// appear under their name only when complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "jb2host/result.h"

namespace jb2host {

// "what: reason" from errno, e.g. "cannot open x.pbm: No such file or directory".
Error ErrnoError(const std::string& what, int error_number);

// The bytes [start, end) of a file whose blocks ReserveFileSpace reserved past its end; end 0
// when it reserved none.
struct FileSpaceReservation {
    uint64_t start = 0;
    uint64_t end = 0;
};

// Asks the file system for the blocks of the next `bytes` bytes of a regular file open for
// writing, at its end, keeping its size. Only a hint: nothing changes where the file system or
// the stream (a pipe, a terminal) has no such thing, nor for a file that already holds blocks
// past its end. On ext4 a 4 MB page written into blocks reserved at once takes a tenth less
// processor time than one written into delayed blocks page by page.
FileSpaceReservation ReserveFileSpace(std::FILE* stream, uint64_t bytes);

// Frees the reserved blocks the data written did not reach (a write that failed or ended
// early), which would stay allocated past the file's end: with the stream flushed, a file that
// ends short of the reservation is cut to its own size, which keeps every byte and drops the
// blocks past it (none were there before the reservation). Clears `reservation`.
void ReleaseUnusedFileSpace(std::FILE* stream, FileSpaceReservation& reservation);

// Writes all of `bytes` to the descriptor, again after short and interrupted writes; false
// with errno set when a write fails (ENOSPC when one writes nothing).
bool WriteFully(int fd, std::span<const uint8_t> bytes);

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A whole file mapped read-only. An empty file maps to an empty span.
class MappedFile {
  public:
    static Result<MappedFile> Open(const std::string& path);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    // Lets the kernel drop the pages wholly inside [0, end): a later read of them loads them
    // from the file again. Keeps the resident size bounded while a large file is read once.
    void ReleaseBefore(size_t end) const;

  private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// An output file written under a temporary name in the target's directory and renamed over
// the target by Commit; dropped without Commit, it removes the temporary file, so no partial
// output is ever left under the target's name.
class AtomicOutput {
  public:
    static Result<AtomicOutput> Create(const std::string& target);

    AtomicOutput() = default;
    AtomicOutput(AtomicOutput&& other) noexcept;
    AtomicOutput& operator=(AtomicOutput&& other) noexcept;
    ~AtomicOutput();

    const std::string& target() const { return target_; }
    const std::string& temp_path() const { return temp_path_; }

    // The temporary file as a stdio stream, opened on first use.
    Result<std::FILE*> stream();
    // Flushes and closes the stream (if opened) and renames the file over the target.
    Status Commit();
    // Removes the temporary file now.
    void Discard();

  private:
    std::string target_;
    std::string temp_path_;
    std::unique_ptr<char[]> stream_buffer_;  // the stream's buffer, outlives it
    std::FILE* stream_ = nullptr;
    int fd_ = -1;
    int slot_ = -1;  // in the table RemoveTemporaryFilesNow reads
};

// A new file of a name of its own, made from `pattern`: a path ending in XXXXXX and a suffix
// of `suffix_length` characters (as mkstemps takes it), e.g. /tmp/run-XXXXXX.pdf. It is
// removed when dropped, and, like an AtomicOutput's temporary file, by
// RemoveTemporaryFilesNow: a run that a signal ends leaves it behind neither.
class TemporaryFile {
  public:
    static Result<TemporaryFile> Create(const std::string& pattern, size_t suffix_length);

    TemporaryFile() = default;
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    ~TemporaryFile();

    // Empty once dropped.
    const std::string& path() const { return path_; }
    // Removes the file now.
    void Remove();

  private:
    std::string path_;
    int slot_ = -1;  // in the table RemoveTemporaryFilesNow reads
};

// Removes the temporary files of every AtomicOutput and TemporaryFile still open.
// Async-signal-safe, so a program's SIGINT or SIGTERM handler can call it before it ends.
void RemoveTemporaryFilesNow() noexcept;

Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path);
Status WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes);
// Size in bytes, or 0 when it cannot be read.
uint64_t FileSize(const std::string& path);

}  // namespace jb2host
