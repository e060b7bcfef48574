// PBM (netpbm bitmap): P1 (plain) and P4 (raw) read, P4 written. 1 = black, as in JBIG2.
#include <cerrno>
#include <cstring>
#include <string_view>

#include "images/pbm_header.h"
#include "jb2host/images/image_files.h"
#include "jb2host/system/files.h"

namespace jb2host {
namespace {

bool IsSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips white space and '#' comments (which run to the end of the line).
size_t SkipSpace(std::span<const uint8_t> bytes, size_t at) {
    while (at < bytes.size()) {
        if (bytes[at] == '#') {
            while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r') ++at;
        } else if (IsSpace(bytes[at])) {
            ++at;
        } else {
            break;
        }
    }
    return at;
}

bool ReadNumber(std::span<const uint8_t> bytes, size_t& at, uint32_t& value) {
    at = SkipSpace(bytes, at);
    if (at >= bytes.size() || bytes[at] < '0' || bytes[at] > '9') return false;
    uint64_t number = 0;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
        number = number * 10 + (bytes[at] - '0');
        if (number > Image::kMaxSide) return false;
        ++at;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

// Whether another netpbm image (P1 to P7) starts after white space at `at`: a file of several
// images, whose first alone would be read, the rest lost without a word.
bool AnotherImageFollows(std::span<const uint8_t> bytes, size_t at) {
    while (at < bytes.size() && IsSpace(bytes[at])) ++at;
    return bytes.size() - at >= 2 && bytes[at] == 'P' && bytes[at + 1] >= '1' &&
           bytes[at + 1] <= '7';
}

Error SeveralImages(const std::string& path, const PbmHeader& header) {
    return MakeError(path + ": holds more than one netpbm image (the first is " +
                     std::to_string(header.width) + " x " + std::to_string(header.height) +
                     "), and jb2 reads a PBM file of one: split it first (pamsplit) or make a "
                     "multi-page TIFF of them");
}

Result<Image> ReadPlainRaster(std::span<const uint8_t> bytes, const PbmHeader& header,
                              const std::string& path) {
    Result<Image> image = Image::Create(header.width, header.height);
    if (!image.ok()) return MakeError(path + ": " + image.error().message);
    size_t at = header.raster_offset;
    for (uint32_t y = 0; y < header.height; ++y) {
        std::span<uint8_t> row = image->row(y);
        for (uint32_t x = 0; x < header.width; ++x) {
            at = SkipSpace(bytes, at);
            if (at >= bytes.size()) {
                return MakeError(path + ": the PBM file ends at row " + std::to_string(y) + " of " +
                                 std::to_string(header.height) + " (the file is cut short)");
            }
            const uint8_t c = bytes[at++];
            if (c != '0' && c != '1') {
                return MakeError(path + ": unexpected character in the P1 pixels at row " +
                                 std::to_string(y) + " (only 0 and 1 may appear)");
            }
            if (c == '1') row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
        }
    }
    if (AnotherImageFollows(bytes, at)) return SeveralImages(path, header);
    return image;
}

}  // namespace

Result<PbmHeader> ParsePbmHeader(std::span<const uint8_t> bytes, const std::string& path) {
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '1' && bytes[1] != '4')) {
        return MakeError(path + ": not a PBM file (P1 or P4 expected)");
    }
    PbmHeader header;
    header.raw = bytes[1] == '4';
    size_t at = 2;
    if (!ReadNumber(bytes, at, header.width) || !ReadNumber(bytes, at, header.height)) {
        return MakeError(path +
                         ": the PBM header's width and height are missing or too large "
                         "(at most " +
                         std::to_string(Image::kMaxSide) + ")");
    }
    if (header.width == 0) return MakeError(path + ": the PBM image has width 0");
    // Exactly one white-space byte ends the header of a raw PBM.
    if (at >= bytes.size() || !IsSpace(bytes[at])) {
        if (header.raw || at < bytes.size()) {
            return MakeError(path + ": the PBM header does not end with white space");
        }
    }
    header.raster_offset = at + 1;
    if (header.raw) {
        const uint64_t needed = RowBytes(header.width) * header.height;
        const uint64_t have =
            bytes.size() >= header.raster_offset ? bytes.size() - header.raster_offset : 0;
        if (have < needed) {
            return MakeError(path + ": the PBM file is cut short (" + std::to_string(have) +
                             " bytes of pixels, " + std::to_string(needed) + " needed for " +
                             std::to_string(header.width) + " x " + std::to_string(header.height) +
                             ")");
        }
        if (AnotherImageFollows(bytes, header.raster_offset + needed)) {
            return SeveralImages(path, header);
        }
    }
    return header;
}

Result<Image> ReadPbm(const std::string& path) {
    Result<MappedFile> mapped = MappedFile::Open(path);
    if (!mapped.ok()) return mapped.error();
    std::span<const uint8_t> bytes = mapped->bytes();
    Result<PbmHeader> header = ParsePbmHeader(bytes, path);
    if (!header.ok()) return header.error();
    if (!header->raw) return ReadPlainRaster(bytes, *header, path);
    Result<Image> image = Image::Create(header->width, header->height);
    if (!image.ok()) return MakeError(path + ": " + image.error().message);
    const uint64_t row_bytes = RowBytes(header->width);
    for (uint32_t y = 0; y < header->height; ++y) {
        std::span<uint8_t> row = image->row(y);
        std::memcpy(row.data(), bytes.data() + header->raster_offset + y * row_bytes, row.size());
        ClearPadding(row, header->width);
    }
    return image;
}

MappedPbmSource::MappedPbmSource(MappedFile file, PbmHeader header, std::string name)
    : file_(std::move(file)), header_(header), name_(std::move(name)) {}

ImageShape MappedPbmSource::shape() const {
    return {header_.width, header_.height, 0, 0};
}

Status MappedPbmSource::ReadRow(uint32_t y, std::span<uint8_t> out) {
    const uint64_t row_bytes = RowBytes(header_.width);
    if (y >= header_.height || out.size() < row_bytes) {
        return MakeError(name_ + ": row " + std::to_string(y) + " asked for, outside the image");
    }
    std::memcpy(out.data(), file_.bytes().data() + header_.raster_offset + y * row_bytes,
                row_bytes);
    ClearPadding(out.first(row_bytes), header_.width);
    // The encoder reads rows top to bottom, looking back at most 128 rows for an AT pixel:
    // pages far behind the current row are handed back every few megabytes, so memory stays
    // bounded for very tall pages. A row asked for again is read from the file again.
    constexpr uint64_t kKeepRows = 256;
    constexpr uint64_t kReleaseStep = uint64_t{4} << 20;
    if (y > kKeepRows) {
        const uint64_t behind = header_.raster_offset + (y - kKeepRows) * row_bytes;
        if (behind >= released_up_to_ + kReleaseStep) {
            file_.ReleaseBefore(static_cast<size_t>(behind));
            released_up_to_ = behind;
        }
    }
    return {};
}

Status PbmSink::Begin(const ImageShape& shape) {
    shape_ = shape;
    if (std::fprintf(stream_, "P4\n%u %u\n", shape.width, shape.height) < 0) {
        return ErrnoError("writing " + name_ + " failed", errno);
    }
    // The raster's blocks at once, before its rows come.
    reserved_ = ReserveFileSpace(stream_, uint64_t{RowBytes(shape.width)} * shape.height);
    return {};
}

Status PbmSink::PutRow(uint32_t, std::span<const uint8_t> row) {
    const size_t row_bytes = RowBytes(shape_.width);
    if (row.size() < row_bytes || std::fwrite(row.data(), 1, row_bytes, stream_) != row_bytes) {
        return ErrnoError("writing " + name_ + " failed (is the disk full?)", errno);
    }
    return {};
}

// Rows packed without padding are the P4 data as they stand: written to the stream's
// descriptor directly, after what the stream holds. An fwrite would first copy 64 KiB of them
// into the stream's buffer, making every page of it resident at the moment of the page's peak.
// A stream without a descriptor (one in memory) takes them through fwrite.
Status PbmSink::PutRows(uint32_t y, uint32_t count, const uint8_t* rows, size_t stride) {
    const size_t row_bytes = RowBytes(shape_.width);
    if (stride != row_bytes) return RowSink::PutRows(y, count, rows, stride);
    const size_t bytes = size_t{count} * row_bytes;
    if (bytes == 0) return {};
    const int fd = fileno(stream_);
    const bool written = fd >= 0 ? std::fflush(stream_) == 0 && WriteFully(fd, {rows, bytes})
                                 : std::fwrite(rows, 1, bytes, stream_) == bytes;
    if (!written) return ErrnoError("writing " + name_ + " failed (is the disk full?)", errno);
    return {};
}

PbmSink::~PbmSink() {
    ReleaseUnusedFileSpace(stream_, reserved_);
}

Status PbmSink::Finish() {
    const bool flushed = std::fflush(stream_) == 0;
    const int error = errno;
    // A page that ended early leaves no reserved blocks behind.
    ReleaseUnusedFileSpace(stream_, reserved_);
    if (!flushed) return ErrnoError("writing " + name_ + " failed (is the disk full?)", error);
    return {};
}

Status WritePbm(const std::string& path, const Image& image) {
    Result<AtomicOutput> output = AtomicOutput::Create(path);
    if (!output.ok()) return output.error();
    Result<std::FILE*> stream = output->stream();
    if (!stream.ok()) return stream.error();
    PbmSink sink(*stream, path);
    if (Status status = sink.Begin({image.width(), image.height(), 0, 0}); !status) return status;
    for (uint32_t y = 0; y < image.height(); ++y) {
        if (Status status = sink.PutRow(y, image.row(y)); !status) return status;
    }
    return output->Commit();
}

}  // namespace jb2host
