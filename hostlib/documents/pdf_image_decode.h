// Decoding the bi-level images of a document: their data are taken out of the document on the
// thread that owns it (qpdf objects are not thread-safe), then decoded on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jb2host/images/image.h"
#include "jb2host/images/rows.h"
#include "jb2host/result.h"
#include "pdf_image_list.h"

namespace jb2host::documents {

// One image's data, out of the document.
struct ImageData {
    uint32_t width = 0;
    uint32_t height = 0;
    ImageCoding coding = ImageCoding::kQpdf;
    CcittParams ccitt;
    std::optional<CcittParams> ccitt_from_data;  // see ListedImage
    std::vector<uint8_t> bytes;                  // the decoded samples (kQpdf) or the coded data
    bool jbig2_pages = false;                    // see ListedImage
    std::shared_ptr<Jbig2GlobalsSlot> jbig2_globals;
};

// "FILE: page P, image ID GEN" for messages about one image.
std::string ImageName(const std::string& path, const PdfImageInfo& info);

// Takes a decodable image's data out of the document: checks the pixel limit first, and has
// qpdf decode general filters into at most the declared image size, so data that expand past
// it are refused. Call on the thread that owns the document. A failure takes the warnings qpdf
// gave on the way (the error says what went wrong); after a success, warnings left mean the
// data were recovered from a damaged stream.
Result<ImageData> ExtractImageData(const ListedImage& image, uint64_t max_pixels);

// An 8-bit grey image (ListedImage::eight_bit_grey) whose samples are all 0 or 255, as 1-bit
// samples (255 to 1) that the same /Decode maps to the same colours; an error when it holds
// other values. Call on the thread that owns the document.
Result<ImageData> ExtractGreyAsBilevel(const ListedImage& image, uint64_t max_pixels);

// The image's samples, one bit each as the PDF reads them (before /Decode and the colour
// space). Thread-safe.
Result<Image> DecodeSamples(const ImageData& data, uint64_t max_pixels);

// Flips every pixel of the image (the padding bits stay clear).
void InvertPixels(Image& image);

// Hands the image's rows and resolution to the sink.
Status PutRows(const Image& image, RowSink& sink);

}  // namespace jb2host::documents
