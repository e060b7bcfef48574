// TIFF pages as row sources, through libtiff. Each directory of the file is a page; its rows
// are decoded as they are asked for (tiff_sample_rows.h) and made black and white
// (tiff_pixels.h).
#include <sys/stat.h>

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include "entry_points.h"
#include "recent_rows.h"
#include "tiff_file.h"
#include "tiff_pixels.h"
#include "tiff_sample_rows.h"

namespace jb2host::documents {
namespace {

// More directories than any real document has: past this, the file is refused rather than
// turned into that many pages.
constexpr uint32_t kMaxPages = 65536;

// The offsets of a file's directories, found by one walk of the chain when its pages are
// counted: each page opens the file anew, and reaching page N by the chain would walk N links
// (a run over every page of the file quadratic in its pages).
class DirectoryIndex {
  public:
    static DirectoryIndex& Shared() {
        static DirectoryIndex index;
        return index;
    }

    void Put(const std::string& path, std::vector<toff_t> offsets) {
        const std::optional<Identity> identity = IdentityOf(path);
        if (!identity) return;
        std::lock_guard lock(mutex_);
        std::erase_if(files_, [&](const Entry& entry) { return entry.identity == *identity; });
        if (files_.size() == kFiles) files_.pop_front();
        files_.push_back({*identity, std::move(offsets)});
    }

    // The directory offset of `page` (from 0) of the file as it is now, if known.
    std::optional<toff_t> Find(const std::string& path, uint32_t page) {
        const std::optional<Identity> identity = IdentityOf(path);
        if (!identity) return std::nullopt;
        std::lock_guard lock(mutex_);
        for (const Entry& entry : files_) {
            if (entry.identity == *identity && page < entry.offsets.size()) {
                return entry.offsets[page];
            }
        }
        return std::nullopt;
    }

  private:
    static constexpr size_t kFiles = 16;  // files whose pages are being read at once, at most

    // A file changed since its walk is another file.
    struct Identity {
        dev_t device;
        ino_t inode;
        off_t size;
        int64_t modified_ns;
        bool operator==(const Identity&) const = default;
    };
    struct Entry {
        Identity identity;
        std::vector<toff_t> offsets;
    };

    static std::optional<Identity> IdentityOf(const std::string& path) {
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) return std::nullopt;
        return Identity{status.st_dev, status.st_ino, status.st_size,
                        int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec};
    }

    std::mutex mutex_;
    std::deque<Entry> files_;
};

// The offset of every directory up to the first libtiff cannot read, from the first.
std::vector<toff_t> DirectoryOffsets(TIFF* tiff, tdir_t pages) {
    std::vector<toff_t> offsets;
    offsets.reserve(pages);
    offsets.push_back(TIFFCurrentDirOffset(tiff));
    while (offsets.size() < pages && TIFFReadDirectory(tiff) != 0) {
        offsets.push_back(TIFFCurrentDirOffset(tiff));
    }
    return offsets;
}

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

// The page's size and resolution. A page with one usable resolution of the two (the other
// missing, 0 or out of range) is taken to have square pixels, as bi-level scans do: both
// directions get the usable one, and `warning` says so. Left at 0, the page would be recorded at
// 72 x 72 dpi and a PDF page made of it would come out at the wrong size.
ImageShape ShapeOf(TIFF* tiff, const std::string& label, std::string& warning) {
    ImageShape shape;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &shape.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &shape.height);
    float res_x = 0, res_y = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &res_x) != 0) shape.dpi_x = DpiFrom(res_x, unit);
    if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &res_y) != 0) shape.dpi_y = DpiFrom(res_y, unit);
    if ((shape.dpi_x == 0) != (shape.dpi_y == 0)) {
        const bool x_known = shape.dpi_x != 0;
        const uint32_t dpi = x_known ? shape.dpi_x : shape.dpi_y;
        warning = label + ": its " + (x_known ? "YResolution" : "XResolution") +
                  " is missing or unusable; taken as its " +
                  (x_known ? "XResolution" : "YResolution") + ", " + std::to_string(dpi) +
                  " dpi (square pixels)";
        shape.dpi_x = shape.dpi_y = dpi;
    }
    return shape;
}

// Where stored pixel (x, y) of a w x h page shows under a TIFF Orientation (1 to 8), and whether
// the shown page is h x w.
struct Placement {
    uint32_t x;
    uint32_t y;
};
Placement Shown(uint16_t orientation, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    switch (orientation) {
        case ORIENTATION_TOPRIGHT:
            return {w - 1 - x, y};
        case ORIENTATION_BOTRIGHT:
            return {w - 1 - x, h - 1 - y};
        case ORIENTATION_BOTLEFT:
            return {x, h - 1 - y};
        case ORIENTATION_LEFTTOP:  // row 0 is the left side, column 0 the top
            return {y, x};
        case ORIENTATION_RIGHTTOP:  // row 0 the right side, column 0 the top
            return {h - 1 - y, x};
        case ORIENTATION_RIGHTBOT:
            return {h - 1 - y, w - 1 - x};
        case ORIENTATION_LEFTBOT:
            return {y, w - 1 - x};
        default:
            return {x, y};
    }
}

bool Transposes(uint16_t orientation) {
    return orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT;
}

// The page as it shows.
Result<Image> Oriented(const Image& stored, uint16_t orientation) {
    const uint32_t w = stored.width(), h = stored.height();
    const bool swap = Transposes(orientation);
    Result<Image> shown =
        Image::Create(swap ? h : w, swap ? w : h, swap ? stored.dpi_y() : stored.dpi_x(),
                      swap ? stored.dpi_x() : stored.dpi_y());
    if (!shown.ok()) return shown;
    for (uint32_t y = 0; y < h; ++y) {
        const std::span<const uint8_t> row = stored.row(y);
        for (uint32_t x = 0; x < w; ++x) {
            if ((row[x / 8] & (0x80u >> (x % 8))) == 0) continue;
            const Placement at = Shown(orientation, x, y, w, h);
            shown->set_pixel(at.x, at.y, true);
        }
    }
    return shown;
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
    bool thresholded() const override { return thresholded_; }
    std::string warning() const override { return warning_; }

  private:
    Status SelectPage();
    // How the page's samples are read and turned into pixels.
    Status ChooseReading(int threshold_percent);

    std::string path_;
    std::string label_;  // "scan.tif page 3", for messages
    uint32_t page_;
    TiffLog log_;  // outlives tiff_, which reports into it
    TiffHandle tiff_;
    ImageShape shape_;
    PixelConverter converter_;
    bool thresholded_ = false;
    std::string warning_;               // what reading the page's directory guessed at
    std::unique_ptr<SampleRows> rows_;  // uses tiff_, log_ and converter_
    std::unique_ptr<RecentRows> recent_;
    // Readers far apart on the page (the concurrent trials of an encoding search) would make
    // each jump back decode again from the start of its strip, for a one-strip page from the
    // top: at the first such jump the page is decoded once into memory and served from there.
    uint32_t next_row_ = 0;  // the row after the last one decoded
    Image page_pixels_;

    Status DecodeRow(uint32_t y, std::span<uint8_t> out);
    Status HoldPage();
};

Status TiffPageSource::SelectPage() {
    const std::optional<toff_t> offset =
        page_ == 0 ? std::nullopt : DirectoryIndex::Shared().Find(path_, page_);
    if (offset) {
        tiff_ = OpenTiffFileAt(path_, *offset, log_);
        if (tiff_ != nullptr) return {};
        log_ = TiffLog();  // by the chain, then
    }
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

Status TiffPageSource::ChooseReading(int threshold_percent) {
    TIFF* tiff = tiff_.get();
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (TIFFIsCODECConfigured(compression) == 0) {
        return MakeError(label_ + ": its coding (" + CodingName(tiff) +
                         ") is not one this libtiff decodes; convert the page to another first");
    }
    const TiffPage page{tiff, &log_, shape_.width, shape_.height, &converter_};
    Result<PixelConverter> converter = PixelConverter::ForPage(tiff, threshold_percent);
    Result<std::unique_ptr<SampleRows>> rows = MakeError("");
    if (converter.ok()) {
        converter_ = std::move(converter).value();
        rows = TIFFIsTiled(tiff) != 0 ? TileRows(page) : StripRows(page);
    } else {
        // Layouts read here only through libtiff's RGBA interface (CMYK, Lab, separate
        // planes, ...); when that cannot either, the converter's reason stands.
        char reason[1024] = {};
        if (TIFFRGBAImageOK(tiff, reason) == 0) {
            return MakeError(label_ + ": " + converter.error().message);
        }
        converter_ = PixelConverter::ForRgba(threshold_percent);
        rows = RgbaRows(page);
        // The RGBA interface may still find the layout beyond it once it starts (1-bit CMYK,
        // 1-bit separate planes), in words of its own ("Sorry, can not handle image").
        if (!rows.ok()) {
            return MakeError(label_ + ": " + converter.error().message +
                             " (libtiff: " + rows.error().message + ")" + log_.Explanation());
        }
    }
    if (!rows.ok()) {
        return MakeError(label_ + ": " + rows.error().message + log_.Explanation());
    }
    rows_ = std::move(rows).value();
    recent_ = std::make_unique<RecentRows>(RowBytes(shape_.width));
    return {};
}

Status TiffPageSource::Open(const ReadOptions& options) {
    if (options.threshold_percent < 0 || options.threshold_percent > 100) {
        return MakeError("the threshold must be a percentage from 0 to 100");
    }
    if (Status selected = SelectPage(); !selected) return selected;
    shape_ = ShapeOf(tiff_.get(), label_, warning_);
    if (options.max_pixels != 0 && uint64_t{shape_.width} * shape_.height > options.max_pixels) {
        return PixelLimitError(label_, shape_.width, shape_.height, options.max_pixels);
    }
    if (shape_.width == 0 || shape_.height == 0 || shape_.width > Image::kMaxSide ||
        shape_.height > Image::kMaxSide) {
        return MakeError(label_ + ": a page of " + std::to_string(shape_.width) + " x " +
                         std::to_string(shape_.height) + " pixels cannot be read");
    }
    if (Status chosen = ChooseReading(options.threshold_percent); !chosen) return chosen;
    // Pages stored in another orientation are read whole and turned as they show.
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(tiff_.get(), TIFFTAG_ORIENTATION, &orientation);
    if (orientation == ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) return {};
    if (Status held = HoldPage(); !held) return held;
    Result<Image> shown = Oriented(page_pixels_, orientation);
    if (!shown.ok()) return MakeError(label_ + ": " + shown.error().message);
    page_pixels_ = std::move(shown).value();
    shape_ = {page_pixels_.width(), page_pixels_.height(), page_pixels_.dpi_x(),
              page_pixels_.dpi_y()};
    return {};
}

Status TiffPageSource::ReadRow(uint32_t y, std::span<uint8_t> out) {
    if (y >= shape_.height || out.size() < RowBytes(shape_.width)) {
        return MakeError(label_ + ": row " + std::to_string(y) + " asked for, outside the page");
    }
    if (page_pixels_.empty()) {
        if (recent_->Get(y, out)) return {};
        if (y >= next_row_) return DecodeRow(y, out);
        if (Status held = HoldPage(); !held) return held;
    }
    const auto row = page_pixels_.row(y);
    std::copy(row.begin(), row.end(), out.begin());
    return {};
}

Status TiffPageSource::DecodeRow(uint32_t y, std::span<uint8_t> out) {
    const uint8_t* samples = rows_->Row(y);
    if (samples == nullptr && log_.setup_failed()) {
        return MakeError(label_ + ": libtiff does not decode its " + CodingName(tiff_.get()) +
                         " data as the page declares them" + log_.Explanation());
    }
    if (samples == nullptr) {
        return MakeError(label_ + ": the TIFF data is damaged or cut short at row " +
                         std::to_string(y + 1) + log_.Explanation());
    }
    if (converter_.Convert(samples, shape_.width, out)) thresholded_ = true;
    recent_->Put(y, out);
    next_row_ = y + 1;
    return {};
}

Status TiffPageSource::HoldPage() {
    Result<Image> pixels = Image::Create(shape_.width, shape_.height, shape_.dpi_x, shape_.dpi_y);
    if (!pixels.ok()) return MakeError(label_ + ": " + pixels.error().message);
    for (uint32_t y = 0; y < shape_.height; ++y) {
        if (Status decoded = DecodeRow(y, pixels->row(y)); !decoded) return decoded;
    }
    page_pixels_ = std::move(pixels).value();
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
    if (pages > 1) DirectoryIndex::Shared().Put(path, DirectoryOffsets(tiff.get(), pages));
    return static_cast<uint32_t>(pages);
}

Result<std::unique_ptr<RowSource>> OpenTiffPage(const std::string& path, uint32_t page,
                                                const ReadOptions& options) {
    auto source = std::make_unique<TiffPageSource>(path, page);
    if (Status opened = source->Open(options); !opened) return opened.error();
    return std::unique_ptr<RowSource>(std::move(source));
}

}  // namespace jb2host::documents
