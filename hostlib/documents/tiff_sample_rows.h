// The decoded samples of a TIFF page's rows, in the three ways libtiff gives them: scanline by
// scanline from strips, a row of tiles at a time, or (for layouts only libtiff's RGBA interface
// reads) a band of 8-bit RGBA pixels.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <memory>

#include "jb2host/result.h"
#include "tiff_file.h"
#include "tiff_pixels.h"

namespace jb2host::documents {

class SampleRows {
  public:
    virtual ~SampleRows() = default;
    // The samples of row y (below the height), valid until the next call; null when libtiff
    // fails or reports damaged data (the reason is in the log).
    virtual const uint8_t* Row(uint32_t y) = 0;
};

// The page the rows come from: its open file at the page's directory, what libtiff says about
// it, its size and how its samples are laid out.
struct TiffPage {
    TIFF* tiff;
    TiffLog* log;
    uint32_t width;
    uint32_t height;
    const PixelConverter* converter;
};

// Each fails, with the reason, when the page's rows or tiles need more memory than any page
// should.
Result<std::unique_ptr<SampleRows>> StripRows(const TiffPage& page);
Result<std::unique_ptr<SampleRows>> TileRows(const TiffPage& page);
// Rows of 8-bit RGBA, alpha premultiplied (see PixelConverter::ForRgba).
Result<std::unique_ptr<SampleRows>> RgbaRows(const TiffPage& page);

}  // namespace jb2host::documents
