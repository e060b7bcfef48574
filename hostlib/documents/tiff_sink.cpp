// Bi-level TIFF output through libtiff: one CCITT Group 4 strip, MinIsWhite, written row by row
// as the rows arrive.
#include <cerrno>
#include <cstring>
#include <vector>

#include "entry_points.h"
#include "jb2host/system/files.h"
#include "tiff_file.h"

namespace jb2host::documents {
namespace {

// libtiff's buffer of coded data, flushed into the strip each time it fills. Without it libtiff
// would size the buffer for the whole page uncoded.
constexpr tmsize_t kCodedBufferBytes = 64 * 1024;

class TiffSink final : public RowSink {
  public:
    TiffSink(std::FILE* stream, std::string name) : stream_(stream), name_(std::move(name)) {}
    TiffSink(const TiffSink&) = delete;
    TiffSink& operator=(const TiffSink&) = delete;

    Status Begin(const ImageShape& shape) override;
    Status PutRow(uint32_t y, std::span<const uint8_t> row) override;
    Status Finish() override;

  private:
    Error Failed() const {
        return MakeError("writing the TIFF file " + name_ + " failed" + log_.Explanation());
    }

    std::FILE* stream_;
    std::string name_;
    ImageShape shape_;
    TiffLog log_;  // outlives tiff_, which reports into it
    TiffHandle tiff_;
    std::vector<uint8_t> row_;  // libtiff takes rows it may change
    uint32_t next_row_ = 0;
};

Status TiffSink::Begin(const ImageShape& shape) {
    if (shape.width == 0 || shape.height == 0) {
        return MakeError(name_ + ": a TIFF file cannot hold an image of " +
                         std::to_string(shape.width) + " x " + std::to_string(shape.height) +
                         " pixels; write a .pbm file instead");
    }
    if (tiff_ != nullptr) return MakeError(name_ + ": the TIFF file was already begun");
    shape_ = shape;
    tiff_ = OpenTiffStream(stream_, name_, log_);
    if (tiff_ == nullptr) return Failed();
    TIFF* tiff = tiff_.get();
    bool set = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, shape.width) != 0 &&
               TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, shape.height) != 0 &&
               TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1) != 0 &&
               TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) != 0 &&
               TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) != 0 &&
               TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) != 0 &&
               TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) != 0 &&
               TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) != 0 &&
               // One strip: Group 4 restarts its reference row at every strip.
               TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, shape.height) != 0;
    if (set && shape.dpi_x != 0 && shape.dpi_y != 0) {
        set = TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(shape.dpi_x)) != 0 &&
              TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(shape.dpi_y)) != 0 &&
              TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) != 0;
    }
    if (!set || TIFFWriteBufferSetup(tiff, nullptr, kCodedBufferBytes) == 0) return Failed();
    row_.resize(static_cast<size_t>(RowBytes(shape.width)));
    return {};
}

Status TiffSink::PutRow(uint32_t y, std::span<const uint8_t> row) {
    if (tiff_ == nullptr || y != next_row_ || y >= shape_.height || row.size() < row_.size()) {
        return MakeError(name_ + ": TIFF row " + std::to_string(y) + " written out of order");
    }
    std::memcpy(row_.data(), row.data(), row_.size());
    if (TIFFWriteScanline(tiff_.get(), row_.data(), y, 0) != 1) return Failed();
    ++next_row_;
    return {};
}

Status TiffSink::Finish() {
    if (tiff_ == nullptr) return MakeError(name_ + ": the TIFF file was never started");
    if (next_row_ != shape_.height) {
        return MakeError(name_ + ": only " + std::to_string(next_row_) + " of " +
                         std::to_string(shape_.height) + " TIFF rows were written");
    }
    // TIFFFlush writes the strip's last data and the directory; closing then only lets go.
    if (TIFFFlush(tiff_.get()) == 0) return Failed();
    tiff_.reset();
    if (std::fflush(stream_) != 0) {
        return ErrnoError("writing " + name_ + " failed (is the disk full?)", errno);
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<RowSink>> CreateTiffSink(std::FILE* stream, const std::string& name) {
    if (stream == nullptr) return MakeError(name + ": no stream to write the TIFF file to");
    return std::unique_ptr<RowSink>(std::make_unique<TiffSink>(stream, name));
}

}  // namespace jb2host::documents
