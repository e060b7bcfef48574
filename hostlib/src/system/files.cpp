#include "jb2host/system/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "documents/documents_module.h"

namespace jb2host {

FileSpaceReservation ReserveFileSpace(std::FILE* stream, uint64_t bytes) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    const int fd = fileno(stream);
    struct stat info;
    if (bytes == 0 || fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
    // Blocks past the end already (another's reservation) would be lost to the release.
    const uint64_t block = info.st_blksize > 0 ? uint64_t(info.st_blksize) : 512;
    const uint64_t size = uint64_t(info.st_size);
    if (uint64_t(info.st_blocks) * 512 > (size + block - 1) / block * block) return {};
    const off_t start = std::max<off_t>(info.st_size, ftello(stream));
    if (start < 0 || bytes > uint64_t{INT64_MAX} - uint64_t(start)) return {};
    // Without the space, the writes find the error themselves.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, start, static_cast<off_t>(bytes)) != 0) return {};
    return {uint64_t(start), uint64_t(start) + bytes};
#else
    (void)stream;
    (void)bytes;
    return {};
#endif
}

void ReleaseUnusedFileSpace(std::FILE* stream, FileSpaceReservation& reservation) {
    const FileSpaceReservation reserved = std::exchange(reservation, FileSpaceReservation{});
    if (reserved.end == 0) return;
    (void)std::fflush(stream);
    const int fd = fileno(stream);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
    if (uint64_t(info.st_size) >= reserved.end) return;  // the data filled it
    (void)ftruncate(fd, info.st_size);
}

bool WriteFully(int fd, std::span<const uint8_t> bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

namespace {

// The temporary names of the open AtomicOutputs, in fixed storage that a signal handler may
// read: a slot is claimed (1), filled, then armed (2); RemoveTemporaryFilesNow unlinks the
// armed ones. Outputs beyond the table are simply not tracked.
constexpr size_t kTrackedSlots = 256;
constexpr size_t kTrackedPathBytes = 4096;
std::atomic<int> g_slot_state[kTrackedSlots];
char g_slot_path[kTrackedSlots][kTrackedPathBytes];

int TrackTemporary(const std::string& path) {
    if (path.size() >= kTrackedPathBytes) return -1;
    for (size_t i = 0; i < kTrackedSlots; ++i) {
        int expected = 0;
        if (g_slot_state[i].compare_exchange_strong(expected, 1)) {
            std::memcpy(g_slot_path[i], path.c_str(), path.size() + 1);
            g_slot_state[i].store(2);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void UntrackTemporary(int slot) {
    if (slot >= 0) g_slot_state[slot].store(0);
}

// A run that a signal ends makes no temporary file from then on, and its clean-up waits a
// little for the ones being made (created, not yet armed), which other threads may be in the
// middle of: without that they outlive the run.
std::atomic<bool> g_ending{false};
std::atomic<int> g_creating{0};
constexpr int kCreationWaitMilliseconds = 200;

void WaitForCreations() noexcept {
    const timespec millisecond{0, 1000 * 1000};
    for (int waited = 0; g_creating.load() != 0 && waited < kCreationWaitMilliseconds; ++waited) {
        nanosleep(&millisecond, nullptr);
    }
}

// Makes a new temporary file with `open` (a descriptor, or -1 with errno set), which may fill
// in `path`, and arms its slot in the same step, so that a signal never finds it made and not
// yet tracked. -1 with errno ECANCELED, nothing made, once a signal is ending the run.
template <class Open>
int CreateTracked(std::string& path, int& slot, Open open) {
    // The signals that end a run with this clean-up (jb2's SIGINT, SIGTERM, SIGHUP and
    // SIGPIPE) are held back on this thread while the file is made and armed: run here, in
    // between, the clean-up would wait for a creation that cannot finish and leave the file.
    // Held, they go to another thread, which waits for it, or come once it is tracked.
    sigset_t held, before;
    sigemptyset(&held);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, &before);
    const auto release = [&before] { pthread_sigmask(SIG_SETMASK, &before, nullptr); };
    g_creating.fetch_add(1);
    if (g_ending.load()) {
        g_creating.fetch_sub(1);
        release();
        errno = ECANCELED;
        return -1;
    }
    const int fd = open(path);
    slot = fd >= 0 ? TrackTemporary(path) : -1;
    const int open_error = errno;
    g_creating.fetch_sub(1);
    release();
    errno = open_error;
    return fd;
}

}  // namespace

void RemoveTemporaryFilesNow() noexcept {
    g_ending.store(true);
    WaitForCreations();
    for (size_t i = 0; i < kTrackedSlots; ++i) {
        if (g_slot_state[i].load() == 2) ::unlink(g_slot_path[i]);
    }
    detail::RemoveDocumentsTemporaryFilesNow();
}

Error ErrnoError(const std::string& what, int error_number) {
    return MakeError(what + ": " + std::strerror(error_number));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<MappedFile> MappedFile::Open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return ErrnoError(path + ": cannot open", errno);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return ErrnoError(path + ": cannot read", errno);
    if (!S_ISREG(info.st_mode)) return MakeError(path + ": not a regular file");
    MappedFile mapped;
    if (info.st_size == 0) return mapped;
    if (static_cast<uint64_t>(info.st_size) > SIZE_MAX) {
        return MakeError(path + " is too large to map on this machine");
    }
    void* data =
        mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return ErrnoError(path + ": cannot map", errno);
    madvise(data, static_cast<size_t>(info.st_size), MADV_SEQUENTIAL);
    mapped.data_ = static_cast<const uint8_t*>(data);
    mapped.size_ = static_cast<size_t>(info.st_size);
    return mapped;
}

void MappedFile::ReleaseBefore(size_t end) const {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    end = std::min(end, size_) / page * page;
    if (data_ != nullptr && end > 0) {
        madvise(const_cast<uint8_t*>(data_), end, MADV_DONTNEED);
    }
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        this->~MappedFile();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

Result<AtomicOutput> AtomicOutput::Create(const std::string& target) {
    namespace fs = std::filesystem;
    static std::atomic<uint32_t> counter{0};
    const fs::path target_path(target);
    std::error_code error;
    if (fs::is_directory(target_path, error)) {
        return MakeError("cannot write " + target + ": it is a directory");
    }
    const fs::path dir = target_path.parent_path();
    const std::string stem = target_path.filename().string();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "." + stem + ".tmp-" + std::to_string(getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)) + "-" +
                                 std::to_string(random() % 100000);
        std::string temp = (dir / name).string();
        int slot = -1;
        // O_EXCL: never reuse or follow an existing name; 0666 leaves the rest to the umask.
        const int fd = CreateTracked(temp, slot, [](const std::string& path) {
            return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        });
        if (fd < 0 && errno == ECANCELED) {
            return MakeError("cannot write " + target + ": the run is ending");
        }
        if (fd >= 0) {
            AtomicOutput output;
            output.target_ = target;
            output.temp_path_ = temp;
            output.fd_ = fd;
            output.slot_ = slot;
            return output;
        }
        if (errno != EEXIST) {
            return ErrnoError("cannot create a file beside " + target +
                                  " (check that the directory exists and is writable)",
                              errno);
        }
    }
    return MakeError("cannot find a free temporary name beside " + target);
}

AtomicOutput::AtomicOutput(AtomicOutput&& other) noexcept
    : target_(std::move(other.target_)),
      temp_path_(std::move(other.temp_path_)),
      stream_buffer_(std::move(other.stream_buffer_)),
      stream_(other.stream_),
      fd_(other.fd_),
      slot_(other.slot_) {
    other.slot_ = -1;
    other.temp_path_.clear();
    other.stream_ = nullptr;
    other.fd_ = -1;
}

AtomicOutput& AtomicOutput::operator=(AtomicOutput&& other) noexcept {
    if (this != &other) {
        Discard();
        target_ = std::move(other.target_);
        temp_path_ = std::move(other.temp_path_);
        stream_buffer_ = std::move(other.stream_buffer_);
        stream_ = other.stream_;
        fd_ = other.fd_;
        slot_ = other.slot_;
        other.slot_ = -1;
        other.temp_path_.clear();
        other.stream_ = nullptr;
        other.fd_ = -1;
    }
    return *this;
}

AtomicOutput::~AtomicOutput() {
    Discard();
}

Result<std::FILE*> AtomicOutput::stream() {
    if (stream_ != nullptr) return stream_;
    if (fd_ < 0) return MakeError("the output for " + target_ + " is closed");
    stream_ = fdopen(fd_, "wb");
    if (stream_ == nullptr) return ErrnoError("cannot write " + target_, errno);
    fd_ = -1;  // the stream owns it now
    // Rows arrive one at a time; a larger buffer turns a page into a few writes, not hundreds.
    // 64 KiB: the whole buffer is touched (a large fwrite fills it before writing the rest
    // directly), so each KiB of it is resident memory, and a 1728 x 2339 page still goes out
    // in eight writes.
    constexpr size_t kStreamBuffer = 64 * 1024;
    stream_buffer_ = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
    std::setvbuf(stream_, stream_buffer_.get(), _IOFBF, kStreamBuffer);
    return stream_;
}

Status AtomicOutput::Commit() {
    if (temp_path_.empty()) return MakeError("the output for " + target_ + " is closed");
    if (stream_ != nullptr) {
        const bool failed = std::fflush(stream_) != 0 || std::ferror(stream_) != 0;
        const int saved = errno;
        const bool close_failed = std::fclose(stream_) != 0;
        const int error_number = failed ? saved : errno;
        stream_ = nullptr;
        if (failed || close_failed) {
            Discard();
            return ErrnoError("writing " + target_ + " failed (is the disk full?)", error_number);
        }
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (std::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        const int saved = errno;
        Discard();
        return ErrnoError("cannot put the output in place as " + target_, saved);
    }
    temp_path_.clear();
    UntrackTemporary(slot_);
    slot_ = -1;
    return {};
}

void AtomicOutput::Discard() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
    UntrackTemporary(slot_);
    slot_ = -1;
}

Result<TemporaryFile> TemporaryFile::Create(const std::string& pattern, size_t suffix_length) {
    std::string path = pattern;
    TemporaryFile file;
    const int fd = CreateTracked(path, file.slot_, [suffix_length](std::string& name) {
        return mkostemps(name.data(), static_cast<int>(suffix_length), O_CLOEXEC);
    });
    if (fd < 0 && errno == ECANCELED) {
        return MakeError("cannot create the temporary file " + pattern + ": the run is ending");
    }
    if (fd < 0) return ErrnoError("cannot create the temporary file " + pattern, errno);
    ::close(fd);
    file.path_ = std::move(path);
    return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), slot_(std::exchange(other.slot_, -1)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        Remove();
        path_ = std::exchange(other.path_, {});
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

TemporaryFile::~TemporaryFile() {
    Remove();
}

void TemporaryFile::Remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    UntrackTemporary(slot_);
    slot_ = -1;
}

Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
    Result<MappedFile> mapped = MappedFile::Open(path);
    if (!mapped.ok()) return mapped.error();
    std::span<const uint8_t> bytes = mapped->bytes();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

Status WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes) {
    Result<AtomicOutput> output = AtomicOutput::Create(path);
    if (!output.ok()) return output.error();
    Result<std::FILE*> stream = output->stream();
    if (!stream.ok()) return stream.error();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), *stream) != bytes.size()) {
        return ErrnoError("writing " + path + " failed (is the disk full?)", errno);
    }
    return output->Commit();
}

uint64_t FileSize(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

}  // namespace jb2host
