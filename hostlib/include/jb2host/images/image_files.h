// Image files: PBM (P1 and P4 read, P4 written) and PNG (any PNG read, grey and colour
// thresholded; 1-bit grey written), whole or row by row.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "jb2host/images/image.h"
#include "jb2host/images/rows.h"
#include "jb2host/result.h"
#include "jb2host/system/files.h"

namespace jb2host {

enum class FileKind { kUnknown, kPbm, kPng, kTiff, kJbig2, kPdf };

// By the name's extension (.pbm, .png, .tif/.tiff, .jb2/.jbig2/.jbg2, .pdf), case-insensitive.
FileKind KindFromExtension(const std::string& path);
// By the first bytes of the file.
FileKind KindFromContents(std::span<const uint8_t> head);
const char* KindName(FileKind kind);

struct ReadOptions {
    // A grey or colour pixel is black when its brightness is below this percentage of white
    // (after compositing any transparency over white). 1-bit grey PNGs and PBMs are read as
    // they are.
    int threshold_percent = 50;
    // Refuse an image of more pixels than this before reading its pixels (0: no limit).
    uint64_t max_pixels = 0;
};

// The error for an image beyond the pixel limit, naming the file and the option to change.
Error PixelLimitError(const std::string& path, uint64_t width, uint64_t height,
                      uint64_t max_pixels);

// Dots per inch from pixels per metre and back, rounded to the nearest; 0 stays 0.
uint32_t DpiFromPixelsPerMetre(uint32_t ppm);
uint32_t PixelsPerMetreFromDpi(uint32_t dpi);

Result<Image> ReadPbm(const std::string& path);
// Sets *thresholded (when given) to whether grey or colour pixels, neither pure black nor pure
// white, were made black or white by the threshold.
Result<Image> ReadPng(const std::string& path, const ReadOptions& options = {},
                      bool* thresholded = nullptr);
// PBM or PNG, by the file's contents.
Result<Image> ReadImage(const std::string& path, const ReadOptions& options = {});

Status WritePbm(const std::string& path, const Image& image);
Status WritePng(const std::string& path, const Image& image);
// PBM or PNG by the extension (anything but .png is PBM).
Status WriteImage(const std::string& path, const Image& image);

// The rows of a PBM, PNG or one-page TIFF file. A P4 PBM is served straight from a read-only
// mapping, so the whole image is never held in memory; a TIFF streams from libtiff (see
// OpenPageSource in documents.h, which also reads the pages of a TIFF of more pages: those are
// refused here); other files are read into an image first.
Result<std::unique_ptr<RowSource>> OpenRowSource(const std::string& path,
                                                 const ReadOptions& options = {});

// Writes P4 rows to a stream as they arrive. The stream stays the caller's.
class PbmSink final : public RowSink {
  public:
    explicit PbmSink(std::FILE* stream, std::string name)
        : stream_(stream), name_(std::move(name)) {}
    // Unfinished (a decode that failed), it frees the blocks reserved for the rows that never
    // came; the stream must then still be open.
    ~PbmSink() override;
    PbmSink(const PbmSink&) = delete;
    PbmSink& operator=(const PbmSink&) = delete;

    Status Begin(const ImageShape& shape) override;
    Status PutRow(uint32_t y, std::span<const uint8_t> row) override;
    Status PutRows(uint32_t y, uint32_t count, const uint8_t* rows, size_t stride) override;
    Status Finish() override;

  private:
    std::FILE* stream_;
    std::string name_;
    ImageShape shape_;
    FileSpaceReservation reserved_;  // the raster's blocks, until Finish
};

// Writes a 1-bit grey PNG row by row, with pHYs when the resolution is known. The stream stays
// the caller's.
class PngSink final : public RowSink {
  public:
    PngSink(std::FILE* stream, std::string name);
    ~PngSink() override;
    PngSink(const PngSink&) = delete;
    PngSink& operator=(const PngSink&) = delete;

    Status Begin(const ImageShape& shape) override;
    Status PutRow(uint32_t y, std::span<const uint8_t> row) override;
    Status Finish() override;

    struct State;

  private:
    std::unique_ptr<State> state_;
    std::string name_;
};

}  // namespace jb2host
