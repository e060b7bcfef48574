#include "tiff_file.h"

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>

namespace jb2host::documents {
namespace {

// The most libtiff may allocate at once for one file: far above what a page of any real scan
// needs, and low enough that a hostile size is refused instead of exhausting memory.
constexpr tmsize_t kMaxLibtiffAllocation = tmsize_t{1} << 30;

std::string Format(const char* module, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    return module != nullptr && *module != '\0' ? std::string(module) + ": " + text
                                                : std::string(text);
}

// libtiff's per-file handlers; returning 1 keeps the message from the process-wide handlers,
// which print to the terminal.
int OnTiffError(TIFF*, void* log, const char* module, const char* format, va_list arguments) {
    // The codecs' set-up routines (LogLuvSetupDecode, PredictorSetupDecode, ...).
    const bool setup = module != nullptr && std::strstr(module, "Setup") != nullptr;
    static_cast<TiffLog*>(log)->AddError(Format(module, format, arguments), setup);
    return 1;
}

int OnTiffWarning(TIFF*, void* log, const char* module, const char* format, va_list arguments) {
    // The CCITT decoders (Fax3Decode1D, Fax3Decode2D, Fax4Decode, ...) warn only about data
    // they cannot decode as it stands.
    const bool damage = module != nullptr && std::strncmp(module, "Fax", 3) == 0;
    static_cast<TiffLog*>(log)->AddWarning(Format(module, format, arguments), damage);
    return 1;
}

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
using OpenOptions = std::unique_ptr<TIFFOpenOptions, OptionsDeleter>;

OpenOptions OptionsFor(TiffLog& log) {
    OpenOptions options(TIFFOpenOptionsAlloc());
    if (options == nullptr) return options;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnTiffError, &log);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnTiffWarning, &log);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibtiffAllocation);
    return options;
}

// libtiff's file procedures over a stdio stream.
std::FILE* StreamOf(thandle_t handle) {
    return static_cast<std::FILE*>(handle);
}

tmsize_t ReadStream(thandle_t handle, void* data, tmsize_t size) {
    const size_t got = std::fread(data, 1, static_cast<size_t>(size), StreamOf(handle));
    return got == 0 && std::ferror(StreamOf(handle)) ? -1 : static_cast<tmsize_t>(got);
}

tmsize_t WriteStream(thandle_t handle, void* data, tmsize_t size) {
    const size_t put = std::fwrite(data, 1, static_cast<size_t>(size), StreamOf(handle));
    return put == static_cast<size_t>(size) ? size : -1;
}

toff_t SeekStream(thandle_t handle, toff_t offset, int whence) {
    if (fseeko(StreamOf(handle), static_cast<off_t>(offset), whence) != 0) {
        return static_cast<toff_t>(-1);
    }
    return static_cast<toff_t>(ftello(StreamOf(handle)));
}

int FlushStream(thandle_t handle) {
    return std::fflush(StreamOf(handle)) == 0 ? 0 : -1;
}

toff_t StreamSize(thandle_t handle) {
    struct stat status {};
    if (std::fflush(StreamOf(handle)) != 0 || fstat(fileno(StreamOf(handle)), &status) != 0) {
        return 0;
    }
    return static_cast<toff_t>(status.st_size);
}

// A file read through stdio whose header names another directory as the first: the bytes of
// the header's offset field are replaced as they are read.
struct RebasedFile {
    std::FILE* file = nullptr;
    std::array<uint8_t, 16> header{};
    size_t header_bytes = 0;  // 8 for classic TIFF, 16 for BigTIFF
};

RebasedFile* RebasedOf(thandle_t handle) {
    return static_cast<RebasedFile*>(handle);
}

tmsize_t ReadRebased(thandle_t handle, void* data, tmsize_t size) {
    RebasedFile& rebased = *RebasedOf(handle);
    const off_t at = ftello(rebased.file);
    const tmsize_t got = ReadStream(rebased.file, data, size);
    for (tmsize_t i = 0; at >= 0 && i < got && static_cast<uint64_t>(at + i) < rebased.header_bytes;
         ++i) {
        static_cast<uint8_t*>(data)[i] = rebased.header[static_cast<size_t>(at + i)];
    }
    return got;
}

tmsize_t WriteNothing(thandle_t, void*, tmsize_t) {
    return -1;
}

toff_t SeekRebased(thandle_t handle, toff_t offset, int whence) {
    return SeekStream(RebasedOf(handle)->file, offset, whence);
}

int CloseRebased(thandle_t handle) {
    RebasedFile* rebased = RebasedOf(handle);
    const int result = std::fclose(rebased->file) == 0 ? 0 : -1;
    delete rebased;
    return result;
}

toff_t RebasedSize(thandle_t handle) {
    return StreamSize(RebasedOf(handle)->file);
}

// The header of `file` with `offset` as its first directory; false if it is no TIFF header.
bool RebaseHeader(RebasedFile& rebased, uint64_t offset) {
    const size_t got = std::fread(rebased.header.data(), 1, rebased.header.size(), rebased.file);
    if (got < 8 || std::fseek(rebased.file, 0, SEEK_SET) != 0) return false;
    const bool little = rebased.header[0] == 'I' && rebased.header[1] == 'I';
    if (!little && !(rebased.header[0] == 'M' && rebased.header[1] == 'M')) return false;
    const unsigned version = little ? rebased.header[2] | rebased.header[3] << 8
                                    : rebased.header[2] << 8 | rebased.header[3];
    const size_t field_at = version == 43 ? 8 : 4;
    const size_t field_bytes = version == 43 ? 8 : 4;
    if (version != 42 && (version != 43 || got < 16)) return false;
    if (field_bytes == 4 && offset > UINT32_MAX) return false;
    for (size_t i = 0; i < field_bytes; ++i) {
        const size_t shift = 8 * (little ? i : field_bytes - 1 - i);
        rebased.header[field_at + i] = static_cast<uint8_t>(offset >> shift);
    }
    rebased.header_bytes = field_at + field_bytes;
    return true;
}

int NoMapping(thandle_t, void**, toff_t*) {
    return 0;
}
void NoUnmapping(thandle_t, void*, toff_t) {}

}  // namespace

void TiffLog::AddError(std::string text, bool setup) {
    setup_failed_ = setup_failed_ || setup;
    last_damage_ = std::move(text);
    ++messages_;
    ++damage_;
}

void TiffLog::AddWarning(std::string text, bool damage) {
    ++messages_;
    if (!damage) {
        last_warning_ = std::move(text);
        return;
    }
    last_damage_ = std::move(text);
    ++damage_;
}

std::string TiffLog::Explanation() const {
    const std::string& text = last_damage_.empty() ? last_warning_ : last_damage_;
    return text.empty() ? std::string() : " (" + text + ")";
}

std::string CodingName(TIFF* tiff) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    return codec != nullptr ? codec->name : "compression " + std::to_string(compression);
}

TiffHandle OpenTiffFile(const std::string& path, TiffLog& log) {
    OpenOptions options = OptionsFor(log);
    if (options == nullptr) return nullptr;
    return TiffHandle(TIFFOpenExt(path.c_str(), "r", options.get()));
}

TiffHandle OpenTiffFileAt(const std::string& path, uint64_t directory_offset, TiffLog& log) {
    OpenOptions options = OptionsFor(log);
    if (options == nullptr) return nullptr;
    auto rebased = std::make_unique<RebasedFile>();
    rebased->file = std::fopen(path.c_str(), "rb");
    if (rebased->file == nullptr) return nullptr;
    if (!RebaseHeader(*rebased, directory_offset)) {
        std::fclose(rebased->file);
        return nullptr;
    }
    // An open handle closes the file (CloseRebased); a failed open leaves it to the caller.
    TIFF* tiff =
        TIFFClientOpenExt(path.c_str(), "r", rebased.get(), ReadRebased, WriteNothing, SeekRebased,
                          CloseRebased, RebasedSize, NoMapping, NoUnmapping, options.get());
    if (tiff == nullptr) {
        std::fclose(rebased->file);
        return nullptr;
    }
    rebased.release();
    return TiffHandle(tiff);
}

TiffHandle OpenTiffStream(std::FILE* stream, const std::string& name, TiffLog& log) {
    OpenOptions options = OptionsFor(log);
    if (options == nullptr) return nullptr;
    return TiffHandle(TIFFClientOpenExt(name.c_str(), "w", stream, ReadStream, WriteStream,
                                        SeekStream, FlushStream, StreamSize, NoMapping, NoUnmapping,
                                        options.get()));
}

}  // namespace jb2host::documents
