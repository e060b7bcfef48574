// The image XObjects of a document as qpdf holds them, with what jb2 makes of each: whether it
// is bi-level, and how its data are decoded and its samples shown.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <memory>
#include <optional>
#include <vector>

#include "jb2host/documents/pdf_images.h"
#include "pdf_ccitt.h"
#include "pdf_flate_check.h"
#include "pdf_jbig2_globals.h"

namespace jb2host::documents {

// Who decodes the image's data.
enum class ImageCoding {
    kQpdf,   // no filter, or Flate, LZW, RunLength, ASCII filters (predictors included)
    kCcitt,  // CCITTFaxDecode through libtiff
    kJbig2,  // JBIG2Decode through the filter, or the page decoder for other shapes
};

struct ListedImage {
    PdfImageInfo info;
    QPDFObjectHandle stream;
    ImageCoding coding = ImageCoding::kQpdf;
    CcittParams ccitt;
    // Group 3 data whose layout (end-of-line codes, byte alignment) differs from the declared
    // one: the parameters the data show, tried when the declared ones fail.
    std::optional<CcittParams> ccitt_from_data;
    // An 8-bit, one-component grey image that qpdf decodes: bi-level when its samples are only
    // 0 and 255 (what some writers make of black-and-white pages), which optimizing checks.
    bool eight_bit_grey = false;
    // JBIG2 outside the filter's shape: read by the page decoder, with the document's decoded
    // /JBIG2Globals when the image names them (one slot per global stream of the document).
    bool jbig2_pages = false;
    std::shared_ptr<Jbig2GlobalsSlot> jbig2_globals;
    bool flate_first = false;    // kQpdf: the data are Flate data first (checked before use)
    FlatePrediction prediction;  // of that Flate data, when it is the only filter
    uint8_t dark_sample = 0;     // the sample value (0 or 1) that shows dark or paints
};

// Lists the images of every page in page order, each once. May throw what qpdf throws.
std::vector<ListedImage> ListImages(QPDF& pdf);

}  // namespace jb2host::documents
