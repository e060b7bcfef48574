// Checks of Flate data that qpdf decodes without a word where PDF readers part ways: a zlib
// stream that fails its checksum or stops early, and predicted rows that do not fill the image.
// qpdf returns full-length samples for both (padding or guessing the last rows); viewers show
// other last rows, so such an image is left as it is.
#pragma once

#include <cstdint>
#include <span>

#include "jb2host/result.h"

namespace jb2host::documents {

// The predictor of Flate data, from its /DecodeParms.
struct FlatePrediction {
    int predictor = 1;       // 1: none, 2: TIFF, 10 to 15: PNG
    uint64_t row_bytes = 0;  // bytes of one predicted row (without the PNG tag byte)
    uint64_t rows = 0;       // rows the image needs
};

// Inflates `raw` (memory: a small window, whatever the data expand to) and checks that the
// zlib stream is whole with a good checksum and, with a predictor, that its rows cover the
// image, each PNG row with a known tag. Stops counting past `max_bytes` of output.
Status CheckFlateData(std::span<const uint8_t> raw, const FlatePrediction& prediction,
                      uint64_t max_bytes);

}  // namespace jb2host::documents
