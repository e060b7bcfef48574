// Bi-level TIFF fixtures written with libtiff itself: one directory a page, one strip each,
// MinIsWhite, the page's resolution in dots per inch when it has one. For the tests that link
// libtiff.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jb2host/images/image.h"

namespace test_support {

// Returns false when libtiff refuses anything.
inline bool WriteBilevelTiff(const std::string& path,
                             const std::vector<const jb2host::Image*>& pages,
                             uint16_t compression = COMPRESSION_CCITTFAX4,
                             uint32_t group3_options = 0) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return false;
    bool written = true;
    for (const jb2host::Image* page : pages) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page->width());
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page->height());
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, page->height());
        if (compression == COMPRESSION_CCITTFAX3) {
            TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, group3_options);
        }
        if (page->dpi_x() != 0 && page->dpi_y() != 0) {
            TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(page->dpi_x()));
            TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(page->dpi_y()));
        }
        std::vector<uint8_t> row(page->row_bytes());
        for (uint32_t y = 0; y < page->height() && written; ++y) {
            row.assign(page->row(y).begin(), page->row(y).end());
            written = TIFFWriteScanline(tiff, row.data(), y, 0) == 1;
        }
        written = written && TIFFWriteDirectory(tiff) == 1;
    }
    TIFFClose(tiff);
    return written;
}

}  // namespace test_support
