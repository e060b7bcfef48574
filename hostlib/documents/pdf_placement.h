// Where a page paints its images: the resolution each image shows at, from the transformation
// in force when it is painted (T.88 pages keep a resolution; a PDF keeps the image's size on
// the page instead).
#pragma once

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cstdint>
#include <map>

namespace jb2host::documents {

struct ImageResolution {
    uint32_t dpi_x = 0;  // 0: not painted, or painted with no size
    uint32_t dpi_y = 0;
};

// Adds the resolution of every image the page paints, directly or through form XObjects, that
// is not in `found` yet (the first painting counts). The image's width in pixels over its
// painted width in inches, rounded. May throw what qpdf throws for damaged contents.
void FindImageResolutions(QPDFPageObjectHelper& page, std::map<QPDFObjGen, ImageResolution>& found);

}  // namespace jb2host::documents
