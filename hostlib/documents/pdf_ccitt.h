// CCITT fax data of PDF images (CCITTFaxDecode), decoded with libtiff.
#pragma once

#include <cstdint>
#include <span>

#include "jb2host/images/image.h"
#include "jb2host/result.h"

namespace jb2host::documents {

// The CCITTFaxDecode parameters that shape the coded data, with PDF's defaults.
struct CcittParams {
    int k = 0;  // < 0: Group 4; 0: Group 3 one-dimensional; > 0: Group 3 two-dimensional
    bool end_of_line = false;
    bool encoded_byte_align = false;
    bool black_is_1 = false;
    uint32_t columns = 1728;
    uint32_t rows = 0;  // 0: as many as the image's height
};

// Group 3 data (k >= 0) as they are coded, whatever the parameters declare: writers often
// leave out /EndOfLine, or /EncodedByteAlign, for data that have them. When the data hold
// end-of-line codes (eleven or more 0 bits, then a 1: no other code of T.4 has eleven 0 bits),
// sets end_of_line, and encoded_byte_align by whether those codes end on byte boundaries. Data
// without end-of-line codes keep the declared parameters.
void ReadGroup3LayoutFromData(CcittParams& params, std::span<const uint8_t> data);

// Why libtiff cannot decode data of these parameters, or success.
Status CheckCcittParams(const CcittParams& params);

// Decodes width x height pixels of coded data into an image whose 1 bits are the black pixels
// of the fax coding (before /BlackIs1). Any libtiff complaint (a bad code, data ending early)
// fails the decoding. Thread-safe.
Result<Image> DecodeCcitt(std::span<const uint8_t> data, const CcittParams& params, uint32_t width,
                          uint32_t height);

}  // namespace jb2host::documents
