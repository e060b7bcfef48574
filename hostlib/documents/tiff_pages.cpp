// TIFF pages as row sources, through libtiff. Each directory of the file is a page. Rows of a
// stripped page are decoded one scanline at a time (libtiff holds one compressed strip and
// restarts it when a row before the last is asked for); a tiled page holds one row of tiles.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "entry_points.h"
#include "tiff_file.h"
#include "tiff_pixels.h"

namespace jb2host::documents {
namespace {

// More directories than any real document has: past this, the file is refused rather than
// turned into that many pages.
constexpr uint32_t kMaxPages = 65536;

// The most a page source holds of decoded samples (a row of tiles).
constexpr uint64_t kMaxSampleBytes = uint64_t{1} << 30;

std::string PageLabel(const std::string& path, uint32_t page) {
    return path + " page " + std::to_string(page + 1);
}

Error CannotOpen(const std::string& path, const TiffLog& log) {
    return MakeError(path + ": libtiff cannot read this TIFF file" + log.Explanation());
}

// Dots per inch from a TIFF resolution, 0 when unknown or out of range.
uint32_t DpiFrom(float resolution, uint16_t unit) {
    double dpi = resolution;
    if (unit == RESUNIT_CENTIMETER) {
        dpi *= 2.54;
    } else if (unit != RESUNIT_INCH) {
        return 0;
    }
    if (!std::isfinite(dpi) || dpi < 0.5 || dpi > std::numeric_limits<uint32_t>::max()) return 0;
    return static_cast<uint32_t>(std::lround(dpi));
}

class TiffPageSource final : public RowSource {
  public:
    TiffPageSource(std::string path, uint32_t page)
        : path_(std::move(path)), label_(PageLabel(path_, page)), page_(page) {}
    TiffPageSource(const TiffPageSource&) = delete;
    TiffPageSource& operator=(const TiffPageSource&) = delete;

    // Opens the file and reads the page's directory; no pixel is decoded yet.
    Status Open(const ReadOptions& options);

    ImageShape shape() const override { return shape_; }
    Status ReadRow(uint32_t y, std::span<uint8_t> out) override;
    std::string name() const override { return label_; }

  private:
    Status SelectPage();
    Status SetUpBuffers();
    // Decodes row y of a stripped page into samples_.
    Status ReadStripRow(uint32_t y);
    // Decodes the row of tiles that holds row y into samples_.
    Status ReadTileBand(uint32_t y);
    Error Damaged(uint32_t y) const;

    std::string path_;
    std::string label_;  // "scan.tif page 3", for messages
    uint32_t page_;
    TiffLog log_;  // outlives tiff_, which reports into it
    TiffHandle tiff_;
    ImageShape shape_;
    PixelConverter converter_;
    std::vector<uint8_t> samples_;  // a decoded scanline, or a row of tiles
    // Stripped pages: the rows of a strip and the row libtiff decodes next.
    uint32_t rows_per_strip_ = 0;
    uint32_t next_row_ = 0;
    // Tiled pages: the tile size, one decoded tile, the stride of a row in samples_ and the
    // first row it holds (none yet: the height).
    bool tiled_ = false;
    uint32_t tile_width_ = 0;
    uint32_t tile_length_ = 0;
    std::vector<uint8_t> tile_;
    size_t band_stride_ = 0;
    uint32_t band_first_ = 0;
};

Status TiffPageSource::SelectPage() {
    tiff_ = OpenTiffFile(path_, log_);
    if (tiff_ == nullptr) return CannotOpen(path_, log_);
    if (page_ == 0 || TIFFSetDirectory(tiff_.get(), page_) != 0) return {};
    const tdir_t pages = TIFFNumberOfDirectories(tiff_.get());
    if (page_ >= pages) {
        return MakeError(path_ + ": has " + std::to_string(pages) + " page" +
                         (pages == 1 ? "" : "s") + ", so there is no page " +
                         std::to_string(page_ + 1));
    }
    return MakeError(label_ + ": libtiff cannot read the page's directory" + log_.Explanation());
}

Status TiffPageSource::Open(const ReadOptions& options) {
    if (options.threshold_percent < 0 || options.threshold_percent > 100) {
        return MakeError("the threshold must be a percentage from 0 to 100");
    }
    if (Status selected = SelectPage(); !selected) return selected;
    TIFF* tiff = tiff_.get();
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    if (options.max_pixels != 0 && uint64_t{width} * height > options.max_pixels) {
        return PixelLimitError(label_, width, height, options.max_pixels);
    }
    if (width == 0 || height == 0 || width > Image::kMaxSide || height > Image::kMaxSide) {
        return MakeError(label_ + ": a page of " + std::to_string(width) + " x " +
                         std::to_string(height) + " pixels cannot be read");
    }
    Result<PixelConverter> converter = PixelConverter::ForPage(tiff, options.threshold_percent);
    if (!converter.ok()) return MakeError(label_ + ": " + converter.error().message);
    converter_ = std::move(converter).value();

    float res_x = 0, res_y = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &res_x) == 0) res_x = 0;
    if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &res_y) == 0) res_y = 0;
    shape_ = {width, height, DpiFrom(res_x, unit), DpiFrom(res_y, unit)};
    return SetUpBuffers();
}

Status TiffPageSource::SetUpBuffers() {
    TIFF* tiff = tiff_.get();
    const uint64_t needed = converter_.SampleBytes(shape_.width);
    tiled_ = TIFFIsTiled(tiff) != 0;
    uint64_t row_bytes = 0, rows = 1;
    if (tiled_) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width_);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_length_);
        const uint64_t tile_bytes = TIFFTileSize64(tiff);
        const uint64_t tile_row_bytes = TIFFTileRowSize64(tiff);
        // Tiles laid side by side must make whole scanlines: a tile row of whole bytes.
        if (tile_width_ == 0 || tile_length_ == 0 || tile_bytes == 0 ||
            tile_row_bytes * 8 != converter_.SampleBits(tile_width_) ||
            tile_bytes / tile_row_bytes < tile_length_ || tile_bytes > kMaxSampleBytes) {
            return MakeError(label_ + ": the tiles of " + std::to_string(tile_width_) + " x " +
                             std::to_string(tile_length_) + " pixels cannot be read" +
                             log_.Explanation());
        }
        const uint64_t tiles_across = (uint64_t{shape_.width} + tile_width_ - 1) / tile_width_;
        row_bytes = tiles_across * tile_row_bytes;
        rows = tile_length_;
        tile_.resize(static_cast<size_t>(tile_bytes));
    } else {
        row_bytes = TIFFScanlineSize64(tiff);
        rows_per_strip_ = shape_.height;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip_);
        rows_per_strip_ = std::clamp(rows_per_strip_, 1u, shape_.height);
    }
    if (row_bytes < needed || row_bytes > kMaxSampleBytes / rows) {
        return MakeError(label_ + ": rows of " + std::to_string(row_bytes) +
                         " bytes cannot be read" + log_.Explanation());
    }
    band_stride_ = static_cast<size_t>(row_bytes);
    band_first_ = shape_.height;
    try {
        samples_.resize(static_cast<size_t>(row_bytes * rows));
    } catch (const std::bad_alloc&) {
        return MakeError(label_ + ": not enough memory to read the page");
    }
    return {};
}

Error TiffPageSource::Damaged(uint32_t y) const {
    return MakeError(label_ + ": the TIFF data is damaged or cut short at row " +
                     std::to_string(y + 1) + log_.Explanation());
}

Status TiffPageSource::ReadStripRow(uint32_t y) {
    // Most codecs decode a strip only from its start and cannot skip rows, so a row before the
    // next one, or in another strip, is reached by decoding from the start of its strip.
    const uint32_t strip_first = y - y % rows_per_strip_;
    const uint32_t from = y < next_row_ || next_row_ < strip_first ? strip_first : next_row_;
    for (uint32_t row = from; row <= y; ++row) {
        next_row_ = shape_.height;  // until the row is in
        const size_t damage = log_.damage();
        if (TIFFReadScanline(tiff_.get(), samples_.data(), row, 0) != 1 ||
            log_.damage() != damage) {
            return Damaged(row);
        }
        next_row_ = row + 1;
    }
    return {};
}

Status TiffPageSource::ReadTileBand(uint32_t y) {
    const uint32_t first = y - y % tile_length_;
    const uint32_t rows = std::min(tile_length_, shape_.height - first);
    const size_t tile_row_bytes = static_cast<size_t>(converter_.SampleBytes(tile_width_));
    band_first_ = shape_.height;  // until the whole band is in
    for (uint32_t x = 0, column = 0; x < shape_.width; x += tile_width_, ++column) {
        const uint32_t tile = TIFFComputeTile(tiff_.get(), x, first, 0, 0);
        const size_t damage = log_.damage();
        if (TIFFReadEncodedTile(tiff_.get(), tile, tile_.data(),
                                static_cast<tmsize_t>(tile_.size())) < 0 ||
            log_.damage() != damage) {
            return Damaged(y);
        }
        for (uint32_t row = 0; row < rows; ++row) {
            std::memcpy(samples_.data() + row * band_stride_ + column * tile_row_bytes,
                        tile_.data() + row * tile_row_bytes, tile_row_bytes);
        }
    }
    band_first_ = first;
    return {};
}

Status TiffPageSource::ReadRow(uint32_t y, std::span<uint8_t> out) {
    if (y >= shape_.height || out.size() < RowBytes(shape_.width)) {
        return MakeError(label_ + ": row " + std::to_string(y) + " asked for, outside the page");
    }
    const uint8_t* samples = samples_.data();
    if (tiled_) {
        if (y < band_first_ || y - band_first_ >= tile_length_) {
            if (Status read = ReadTileBand(y); !read) return read;
        }
        samples += (y - band_first_) * band_stride_;
    } else if (Status read = ReadStripRow(y); !read) {
        return read;
    }
    converter_.Convert(samples, shape_.width, out);
    return {};
}

}  // namespace

Result<uint32_t> CountTiffPages(const std::string& path, const ReadOptions&) {
    TiffLog log;
    TiffHandle tiff = OpenTiffFile(path, log);
    if (tiff == nullptr) return CannotOpen(path, log);
    // libtiff ends the walk at a loop or a broken link with only a message: either means
    // pages may be lost, so it is an error here.
    const size_t messages = log.messages();
    const tdir_t pages = TIFFNumberOfDirectories(tiff.get());
    if (log.messages() != messages) {
        return MakeError(path + ": the chain of TIFF directories is broken after page " +
                         std::to_string(pages) + log.Explanation());
    }
    if (pages > kMaxPages) {
        return MakeError(path + ": has " + std::to_string(pages) + " directories, more than the " +
                         std::to_string(kMaxPages) + " pages a TIFF file is read with");
    }
    return static_cast<uint32_t>(pages);
}

Result<std::unique_ptr<RowSource>> OpenTiffPage(const std::string& path, uint32_t page,
                                                const ReadOptions& options) {
    auto source = std::make_unique<TiffPageSource>(path, page);
    if (Status opened = source->Open(options); !opened) return opened.error();
    return std::unique_ptr<RowSource>(std::move(source));
}

}  // namespace jb2host::documents
