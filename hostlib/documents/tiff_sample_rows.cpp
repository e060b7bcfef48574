#include "tiff_sample_rows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace jb2host::documents {
namespace {

// The most a page's rows hold of decoded samples (a row of tiles, a band of RGBA rows).
constexpr uint64_t kMaxSampleBytes = uint64_t{1} << 30;
// RGBA bands: as many rows as a strip or tile holds, up to this many bytes.
constexpr uint64_t kRgbaBandBytes = uint64_t{64} << 20;

Error TooLarge(const std::string& what, uint64_t bytes) {
    return MakeError(what + " of " + std::to_string(bytes) +
                     " bytes are more than this reader holds");
}

// Allocates `bytes` for samples, or says why not.
Status Reserve(std::vector<uint8_t>& buffer, uint64_t bytes, const std::string& what) {
    if (bytes > kMaxSampleBytes) return TooLarge(what, bytes);
    try {
        buffer.resize(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        return MakeError("not enough memory for " + what + " of " + std::to_string(bytes) +
                         " bytes");
    }
    return {};
}

// Calls libtiff's `decode`; false when it fails or says anything on the way: while pixels are
// decoded, even a warning means libtiff dropped or guessed at data (PackBits discarding a run
// that overruns the row, a CCITT decoder going on past a bad code).
template <typename Decode>
bool Decoded(TiffLog& log, Decode decode) {
    const size_t messages = log.messages();
    return decode() && log.messages() == messages;
}

// Scanlines from strips. Most codecs decode a strip only from its start and cannot skip rows,
// so a row before the next one, or in another strip, is reached by decoding from the start of
// its strip; libtiff holds one compressed strip.
class StripSampleRows final : public SampleRows {
  public:
    StripSampleRows(const TiffPage& page, uint32_t rows_per_strip)
        : page_(page), rows_per_strip_(rows_per_strip) {}
    std::vector<uint8_t>& buffer() { return scanline_; }

    const uint8_t* Row(uint32_t y) override {
        const uint32_t strip_first = y - y % rows_per_strip_;
        const uint32_t from = y < next_row_ || next_row_ < strip_first ? strip_first : next_row_;
        for (uint32_t row = from; row <= y; ++row) {
            next_row_ = page_.height;  // until the row is in
            if (!Decoded(*page_.log, [&] {
                    return TIFFReadScanline(page_.tiff, scanline_.data(), row, 0) == 1;
                })) {
                return nullptr;
            }
            next_row_ = row + 1;
        }
        return scanline_.data();
    }

  private:
    TiffPage page_;
    uint32_t rows_per_strip_;
    uint32_t next_row_ = 0;  // the row libtiff decodes next
    std::vector<uint8_t> scanline_;
};

// Rows decoded a band at a time: a row of tiles, or a band of RGBA rows.
class BandSampleRows : public SampleRows {
  public:
    BandSampleRows(const TiffPage& page, uint32_t band_rows, size_t stride)
        : page_(page), band_rows_(band_rows), stride_(stride), first_(page.height) {}
    std::vector<uint8_t>& buffer() { return band_; }

    const uint8_t* Row(uint32_t y) override {
        if (y < first_ || y - first_ >= band_rows_) {
            const uint32_t first = y - y % band_rows_;
            first_ = page_.height;  // until the whole band is in
            if (!Decoded(*page_.log, [&] {
                    return LoadBand(first, std::min(band_rows_, page_.height - first));
                })) {
                return nullptr;
            }
            first_ = first;
        }
        return band_.data() + (y - first_) * stride_;
    }

  protected:
    // Decodes `rows` rows from row `first` into band().
    virtual bool LoadBand(uint32_t first, uint32_t rows) = 0;
    uint8_t* band() { return band_.data(); }
    size_t stride() const { return stride_; }

    TiffPage page_;

  private:
    uint32_t band_rows_;
    size_t stride_;
    uint32_t first_;  // the first row in the band (none yet: the height)
    std::vector<uint8_t> band_;
};

// Whole strips at a time, for codings whose runs may cross from one row into the next
// (PackBits: a scanline decoded alone would drop the rest of the run).
class WholeStripSampleRows final : public BandSampleRows {
  public:
    WholeStripSampleRows(const TiffPage& page, uint32_t rows_per_strip, size_t scanline)
        : BandSampleRows(page, rows_per_strip, scanline) {}

  private:
    bool LoadBand(uint32_t first, uint32_t rows) override {
        const tmsize_t wanted = static_cast<tmsize_t>(rows * stride());
        return TIFFReadEncodedStrip(page_.tiff, TIFFComputeStrip(page_.tiff, first, 0), band(),
                                    wanted) == wanted;
    }
};

// Tiles laid side by side; a tile row of whole bytes makes whole scanlines of them.
class TileSampleRows final : public BandSampleRows {
  public:
    TileSampleRows(const TiffPage& page, uint32_t tile_width, uint32_t tile_length,
                   size_t tile_row_bytes, size_t stride)
        : BandSampleRows(page, tile_length, stride),
          tile_width_(tile_width),
          tile_row_bytes_(tile_row_bytes) {}
    std::vector<uint8_t>& tile() { return tile_; }

  private:
    bool LoadBand(uint32_t first, uint32_t rows) override {
        for (uint32_t x = 0, column = 0; x < page_.width; x += tile_width_, ++column) {
            const uint32_t tile = TIFFComputeTile(page_.tiff, x, first, 0, 0);
            if (TIFFReadEncodedTile(page_.tiff, tile, tile_.data(),
                                    static_cast<tmsize_t>(tile_.size())) < 0) {
                return false;
            }
            for (uint32_t row = 0; row < rows; ++row) {
                std::memcpy(band() + row * stride() + column * tile_row_bytes_,
                            tile_.data() + row * tile_row_bytes_, tile_row_bytes_);
            }
        }
        return true;
    }

    uint32_t tile_width_;
    size_t tile_row_bytes_;
    std::vector<uint8_t> tile_;
};

// libtiff's RGBA interface, a band of rows at a time.
class RgbaSampleRows final : public BandSampleRows {
  public:
    RgbaSampleRows(const TiffPage& page, uint32_t band_rows)
        : BandSampleRows(page, band_rows, size_t{page.width} * 4) {}
    ~RgbaSampleRows() override {
        if (begun_) TIFFRGBAImageEnd(&image_);
    }

    bool Begin(char (&message)[1024]) {
        begun_ = TIFFRGBAImageBegin(&image_, page_.tiff, 0, message) != 0;
        // Rows in the file's order, as the other ways read them (and a band never flipped).
        image_.req_orientation = image_.orientation;
        return begun_;
    }

  private:
    bool LoadBand(uint32_t first, uint32_t rows) override {
        image_.row_offset = static_cast<int>(first);
        image_.col_offset = 0;
        auto* raster = reinterpret_cast<uint32_t*>(band());
        if (TIFFRGBAImageGet(&image_, raster, page_.width, rows) == 0) return false;
        // Each pixel is a word of R, G, B, A from the low byte up: bytes in that order.
        if constexpr (std::endian::native == std::endian::big) {
            for (size_t i = 0; i < size_t{page_.width} * rows; ++i) {
                raster[i] = __builtin_bswap32(raster[i]);
            }
        }
        return true;
    }

    TIFFRGBAImage image_{};
    bool begun_ = false;
};

}  // namespace

Result<std::unique_ptr<SampleRows>> StripRows(const TiffPage& page) {
    uint32_t rows_per_strip = page.height;
    TIFFGetFieldDefaulted(page.tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::clamp(rows_per_strip, 1u, page.height);
    const uint64_t scanline = TIFFScanlineSize64(page.tiff);
    if (scanline < page.converter->SampleBytes(page.width)) {
        return MakeError("its rows of " + std::to_string(scanline) + " bytes cannot be read");
    }
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(page.tiff, TIFFTAG_COMPRESSION, &compression);
    if (compression == COMPRESSION_PACKBITS) {
        auto rows = std::make_unique<WholeStripSampleRows>(page, rows_per_strip,
                                                           static_cast<size_t>(scanline));
        if (scanline > kMaxSampleBytes / rows_per_strip) {
            return TooLarge("strips", scanline * rows_per_strip);
        }
        if (Status reserved = Reserve(rows->buffer(), scanline * rows_per_strip, "strips");
            !reserved) {
            return reserved.error();
        }
        return std::unique_ptr<SampleRows>(std::move(rows));
    }
    auto rows = std::make_unique<StripSampleRows>(page, rows_per_strip);
    if (Status reserved = Reserve(rows->buffer(), scanline, "rows"); !reserved) {
        return reserved.error();
    }
    return std::unique_ptr<SampleRows>(std::move(rows));
}

Result<std::unique_ptr<SampleRows>> TileRows(const TiffPage& page) {
    uint32_t tile_width = 0, tile_length = 0;
    TIFFGetField(page.tiff, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(page.tiff, TIFFTAG_TILELENGTH, &tile_length);
    const uint64_t tile_bytes = TIFFTileSize64(page.tiff);
    const uint64_t tile_row_bytes = TIFFTileRowSize64(page.tiff);
    if (tile_width == 0 || tile_length == 0 || tile_bytes == 0 ||
        tile_row_bytes * 8 != page.converter->SampleBits(tile_width) ||
        tile_bytes / tile_row_bytes < tile_length) {
        return MakeError("its tiles of " + std::to_string(tile_width) + " x " +
                         std::to_string(tile_length) + " pixels cannot be read");
    }
    const uint64_t tiles_across = (uint64_t{page.width} + tile_width - 1) / tile_width;
    const uint64_t stride = tiles_across * tile_row_bytes;  // both below 2^32 * 2^32 / 8
    if (stride > kMaxSampleBytes / tile_length) {
        return TooLarge("rows of tiles", stride * tile_length);
    }
    auto rows = std::make_unique<TileSampleRows>(page, tile_width, tile_length,
                                                 static_cast<size_t>(tile_row_bytes),
                                                 static_cast<size_t>(stride));
    if (Status reserved = Reserve(rows->tile(), tile_bytes, "tiles"); !reserved) {
        return reserved.error();
    }
    if (Status reserved = Reserve(rows->buffer(), stride * tile_length, "rows of tiles");
        !reserved) {
        return reserved.error();
    }
    return std::unique_ptr<SampleRows>(std::move(rows));
}

Result<std::unique_ptr<SampleRows>> RgbaRows(const TiffPage& page) {
    uint32_t unit = page.height;  // rows decoded together: a strip or a row of tiles
    if (TIFFIsTiled(page.tiff) != 0) {
        TIFFGetField(page.tiff, TIFFTAG_TILELENGTH, &unit);
    } else {
        TIFFGetFieldDefaulted(page.tiff, TIFFTAG_ROWSPERSTRIP, &unit);
    }
    const uint64_t row_bytes = uint64_t{page.width} * 4;
    if (row_bytes > kMaxSampleBytes) return TooLarge("RGBA rows", row_bytes);
    const uint64_t band_rows =
        std::clamp<uint64_t>(std::min<uint64_t>(unit, kRgbaBandBytes / row_bytes), 1, page.height);
    auto rows = std::make_unique<RgbaSampleRows>(page, static_cast<uint32_t>(band_rows));
    char message[1024] = {};
    if (!rows->Begin(message)) return MakeError(message);
    if (Status reserved = Reserve(rows->buffer(), row_bytes * band_rows, "RGBA rows"); !reserved) {
        return reserved.error();
    }
    return std::unique_ptr<SampleRows>(std::move(rows));
}

}  // namespace jb2host::documents
