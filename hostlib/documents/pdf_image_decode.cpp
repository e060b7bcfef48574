// The data of bi-level PDF images, decoded: by qpdf for general filters, libtiff for CCITT,
// the filter for JBIG2.
#include "pdf_image_decode.h"

#include <qpdf/Pipeline.hh>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bounded_buffer.h"
#include "entry_points.h"
#include "pdf_document.h"
#include "pdf_jbig2_stream.h"

namespace jb2host::documents {
namespace {

std::string SizeText(uint32_t width, uint32_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// Decoded data may run past the image's size by this much (a last row written twice, a byte of
// padding), which readers ignore; more is refused unread.
uint64_t DecodeLimit(uint64_t expected) {
    return expected * 2 + 4096;
}

// What qpdf warned about since `before` warnings, or "" if nothing.
std::string NewWarning(QPDF* pdf, size_t before) {
    if (pdf == nullptr || pdf->numWarnings() <= before) return "";
    std::vector<QPDFExc> warnings = pdf->getWarnings();
    return warnings.empty() ? "a warning" : warnings.back().getMessageDetail();
}

Result<std::vector<uint8_t>> DecodeWithQpdf(const ListedImage& image, uint64_t expected) {
    QPDFObjectHandle stream = image.stream;
    const uint64_t limit = DecodeLimit(expected);
    if (image.flate_first) {
        auto raw = stream.getRawStreamData();
        if (Status checked =
                CheckFlateData({raw->getBuffer(), raw->getSize()}, image.prediction, limit);
            !checked) {
            return checked.error();
        }
    }
    BoundedBuffer buffer(expected, limit);
    bool attempted = false;
    QPDF* pdf = stream.getOwningQPDF();
    const size_t warnings = pdf != nullptr ? pdf->numWarnings() : 0;
    const bool ok = stream.pipeStreamData(&buffer, &attempted, 0, qpdf_dl_specialized,
                                          /*suppress_warnings=*/false);
    const std::string warning = NewWarning(pdf, warnings);
    const std::string size = SizeText(image.info.width, image.info.height);
    if (buffer.overflowed()) {
        return MakeError("the decoded data are longer than " + std::to_string(limit) +
                         " bytes, far more than the " + std::to_string(expected) + " of a " + size +
                         " image: refused as a possible decompression bomb");
    }
    if (!image.info.filters.empty() && !attempted) {
        return MakeError("qpdf does not decode these filters with these parameters");
    }
    if (!warning.empty()) {
        return MakeError("qpdf finds its data damaged (" + warning + ")");
    }
    if (!ok) return MakeError("qpdf cannot decode the stream data");
    if (buffer.bytes().size() < expected) {
        return MakeError("the decoded data are shorter than a " + size + " image");
    }
    return std::move(buffer.bytes());
}

Result<Image> SamplesFromRows(const ImageData& data) {
    Result<Image> image = Image::Create(data.width, data.height);
    if (!image.ok()) return image.error();
    const size_t row_bytes = image->row_bytes();
    for (uint32_t y = 0; y < data.height; ++y) {
        std::span<uint8_t> row = image->row(y);
        std::memcpy(row.data(), data.bytes.data() + uint64_t{y} * row_bytes, row_bytes);
        ClearPadding(row, data.width);
    }
    return image;
}

// The refusal of an image over the pixel limit, or an empty status.
Status CheckPixelLimit(const PdfImageInfo& info, uint64_t max_pixels) {
    const uint64_t pixels = uint64_t{info.width} * info.height;
    if (max_pixels != 0 && pixels > max_pixels) {
        return MakeError(SizeText(info.width, info.height) + " pixels is more than the limit of " +
                         std::to_string(max_pixels) + " (--max-pixels)");
    }
    return {};
}

// Runs `read`, which reads the image's data through qpdf, with what qpdf throws as an error.
// What qpdf warned of while failing (a stream cut off at the size limit) is said by the error;
// only warnings on data that were used tell of a damaged document, so the others are dropped.
template <typename Read>
Result<ImageData> ReadGuarded(const ListedImage& image, Read read) {
    Result<ImageData> data = MakeError("");
    try {
        data = read();
    } catch (const std::bad_alloc&) {
        data = MakeError("not enough memory for the image's data");
    } catch (const std::exception& error) {
        data = MakeError(std::string("cannot read the image's data: ") + error.what());
    }
    if (!data.ok()) image.stream.getOwningQPDF()->getWarnings();
    return data;
}

Result<ImageData> ExtractData(const ListedImage& image, uint64_t max_pixels) {
    const PdfImageInfo& info = image.info;
    if (!info.decodable) return MakeError(info.reason);
    if (Status limit = CheckPixelLimit(info, max_pixels); !limit) return limit.error();
    ImageData data;
    data.width = info.width;
    data.height = info.height;
    data.coding = image.coding;
    data.ccitt = image.ccitt;
    data.ccitt_from_data = image.ccitt_from_data;
    data.jbig2_pages = image.jbig2_pages;
    data.jbig2_globals = image.jbig2_globals;
    if (image.coding == ImageCoding::kQpdf) {
        // Both sides are below 2^31, so the size cannot overflow.
        Result<std::vector<uint8_t>> bytes =
            DecodeWithQpdf(image, RowBytes(info.width) * info.height);
        if (!bytes.ok()) return bytes.error();
        data.bytes = std::move(*bytes);
    } else {
        QPDFObjectHandle stream = image.stream;
        auto raw = stream.getRawStreamData();
        data.bytes.assign(raw->getBuffer(), raw->getBuffer() + raw->getSize());
    }
    return data;
}

// A stream of the filter's shape, framed as a file and streamed through the filter.
Result<Image> DecodeFramedJbig2(const ImageData& data, uint64_t max_pixels) {
    Result<std::vector<uint8_t>> file = FrameJbig2Stream(data.bytes);
    if (!file.ok()) return file.error();
    return DecodeJbig2Bytes(*file, max_pixels);
}

// Any other stream, through the page decoder, with the document's globals decoded once.
Result<Image> DecodeJbig2Stream(const ImageData& data, uint64_t max_pixels) {
    Jbig2Limits limits;
    limits.max_pixels = max_pixels;
    limits.max_dictionary_pixels = max_pixels;
    std::shared_ptr<const Jbig2Globals> globals;
    if (data.jbig2_globals) {
        auto decoded = data.jbig2_globals->Get(limits);
        if (!decoded.ok()) return decoded.error();
        globals = *decoded;
    }
    Result<Jbig2Pages> pages = Jbig2Pages::Open(data.bytes, "the JBIG2 stream", true, globals);
    if (!pages.ok()) return pages.error();
    return pages->DecodePage(0, limits);
}

}  // namespace

std::string ImageName(const std::string& path, const PdfImageInfo& info) {
    return path + ": page " + std::to_string(info.page) + ", image " +
           std::to_string(info.object_id) + " " + std::to_string(info.generation);
}

namespace {

// 8-bit grey samples of only 0 and 255 as 1-bit rows (255 -> 1).
Result<ImageData> PackGreyAsBilevel(const ListedImage& image) {
    const PdfImageInfo& info = image.info;
    Result<std::vector<uint8_t>> grey = DecodeWithQpdf(image, uint64_t{info.width} * info.height);
    if (!grey.ok()) return grey.error();
    ImageData data;
    data.width = info.width;
    data.height = info.height;
    data.coding = ImageCoding::kQpdf;
    const uint64_t row_bytes = RowBytes(info.width);
    data.bytes.assign(row_bytes * info.height, 0);
    for (uint32_t y = 0; y < info.height; ++y) {
        const uint8_t* in = grey->data() + uint64_t{y} * info.width;
        uint8_t* out = data.bytes.data() + uint64_t{y} * row_bytes;
        for (uint32_t x = 0; x < info.width; ++x) {
            if (in[x] == 255) {
                out[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
            } else if (in[x] != 0) {
                return MakeError("8-bit grey with values other than 0 and 255");
            }
        }
    }
    return data;
}

}  // namespace

Result<ImageData> ExtractGreyAsBilevel(const ListedImage& image, uint64_t max_pixels) {
    if (!image.eight_bit_grey) return MakeError(image.info.reason);
    if (Status limit = CheckPixelLimit(image.info, max_pixels); !limit) return limit.error();
    return ReadGuarded(image, [&] { return PackGreyAsBilevel(image); });
}

Result<ImageData> ExtractImageData(const ListedImage& image, uint64_t max_pixels) {
    return ReadGuarded(image, [&] { return ExtractData(image, max_pixels); });
}

namespace {

// The decoder's pixels, and in *inverted whether they are the samples inverted (1 = black
// where the samples have 0) rather than the samples themselves.
Result<Image> DecodePixels(const ImageData& data, uint64_t max_pixels, bool* inverted) {
    *inverted = false;
    switch (data.coding) {
        case ImageCoding::kQpdf:
            return SamplesFromRows(data);
        case ImageCoding::kCcitt: {
            // libtiff gives 1 for black; the samples are 0 for black unless /BlackIs1.
            *inverted = !data.ccitt.black_is_1;
            Result<Image> image = DecodeCcitt(data.bytes, data.ccitt, data.width, data.height);
            // Parameters that misdeclare the data: libtiff decodes them as the data show.
            if (!image.ok() && data.ccitt_from_data) {
                Result<Image> again =
                    DecodeCcitt(data.bytes, *data.ccitt_from_data, data.width, data.height);
                if (again.ok()) image = std::move(again);
            }
            return image;
        }
        case ImageCoding::kJbig2: {
            Result<Image> image = data.jbig2_pages ? DecodeJbig2Stream(data, max_pixels)
                                                   : DecodeFramedJbig2(data, max_pixels);
            if (!image.ok()) return image.error();
            if (image->width() != data.width || image->height() != data.height) {
                return MakeError("the JBIG2 page is " + SizeText(image->width(), image->height()) +
                                 ", the image " + SizeText(data.width, data.height));
            }
            // JBIG2Decode gives sample 0 for a 1 (black) pixel.
            *inverted = true;
            return image;
        }
    }
    return MakeError("unknown image coding");
}

}  // namespace

Result<Image> DecodeSamples(const ImageData& data, uint64_t max_pixels) {
    bool inverted = false;
    Result<Image> image = DecodePixels(data, max_pixels, &inverted);
    if (image.ok() && inverted) InvertPixels(*image);
    return image;
}

void InvertPixels(Image& image) {
    for (uint32_t y = 0; y < image.height(); ++y) {
        std::span<uint8_t> row = image.row(y);
        // Eight bytes at a time: the byte loop is not vectorised at -O2.
        size_t i = 0;
        for (; i + 8 <= row.size(); i += 8) {
            uint64_t word;
            std::memcpy(&word, row.data() + i, 8);
            word = ~word;
            std::memcpy(row.data() + i, &word, 8);
        }
        for (; i < row.size(); ++i) row[i] = static_cast<uint8_t>(~row[i]);
        ClearPadding(row, image.width());
    }
}

Status PutRows(const Image& image, RowSink& sink) {
    ImageShape shape;
    shape.width = image.width();
    shape.height = image.height();
    shape.dpi_x = image.dpi_x();
    shape.dpi_y = image.dpi_y();
    if (Status status = sink.Begin(shape); !status) return status;
    for (uint32_t y = 0; y < image.height(); ++y) {
        if (Status status = sink.PutRow(y, image.row(y)); !status) return status;
    }
    return sink.Finish();
}

namespace {

// Decodes one listed image's appearance into the sink.
Status DecodeListed(const std::string& path, const ListedImage& image, RowSink& sink,
                    const PdfReadOptions& options) {
    auto failed = [&](const Error& error) {
        return MakeError(ImageName(path, image.info) + ": " + error.message, error.filter_status);
    };
    Result<ImageData> data = ExtractImageData(image, options.max_pixels);
    if (!data.ok()) return failed(data.error());
    // qpdf recovers a damaged stream with a warning: the image would be what is left of it.
    if (Status intact = CheckIntact(*image.stream.getOwningQPDF(), path, kRepairAdvice); !intact) {
        return intact.error();
    }
    // The appearance straight from the decoder's pixels: a JBIG2 or CCITT image whose dark
    // sample is 0 (the usual case) shows them as they are, without two passes of inversion.
    bool inverted = false;
    Result<Image> pixels = DecodePixels(*data, options.max_pixels, &inverted);
    if (!pixels.ok()) return failed(pixels.error());
    if (inverted != (image.dark_sample == 0)) InvertPixels(*pixels);
    pixels->set_dpi(image.info.dpi_x, image.info.dpi_y);
    return PutRows(*pixels, sink);
}

}  // namespace

Status DecodePdfImage(const std::string& path, int object_id, int generation, RowSink& sink,
                      const PdfReadOptions& options) {
    Result<bool> done = GuardPdf<bool>(path, [&]() -> Result<bool> {
        Result<std::unique_ptr<QPDF>> pdf = OpenPdf(path, options.memory_budget);
        if (!pdf.ok()) return pdf.error();
        const std::vector<ListedImage> images = ListImages(**pdf);
        if (Status intact = CheckIntact(**pdf, path, kRepairAdvice); !intact) {
            return intact.error();
        }
        for (const ListedImage& image : images) {
            if (image.info.object_id != object_id || image.info.generation != generation) continue;
            if (Status status = DecodeListed(path, image, sink, options); !status) {
                return status.error();
            }
            return true;
        }
        return MakeError(path + ": no image XObject " + std::to_string(object_id) + " " +
                         std::to_string(generation) + " on its pages");
    });
    if (!done.ok()) return done.error();
    return {};
}

Result<std::vector<PdfDecodeResult>> DecodePdfImages(
    const std::string& path, const std::function<bool(const PdfImageInfo&)>& wanted,
    const std::function<Result<std::unique_ptr<RowSink>>(const PdfImageInfo&)>& make_sink,
    const PdfReadOptions& options) {
    using Results = std::vector<PdfDecodeResult>;
    return GuardPdf<Results>(path, [&]() -> Result<Results> {
        Result<std::unique_ptr<QPDF>> pdf = OpenPdf(path, options.memory_budget);
        if (!pdf.ok()) return pdf.error();
        const std::vector<ListedImage> images = ListImages(**pdf);
        if (Status intact = CheckIntact(**pdf, path, kRepairAdvice); !intact) {
            return intact.error();
        }
        Results results;
        for (const ListedImage& image : images) {
            if (wanted && !wanted(image.info)) continue;
            PdfDecodeResult result{image.info, {}};
            if (!image.info.decodable) {
                result.status = MakeError(ImageName(path, image.info) + ": " + image.info.reason);
                results.push_back(std::move(result));
                continue;
            }
            Result<std::unique_ptr<RowSink>> sink = make_sink(image.info);
            if (!sink.ok()) {
                result.status = sink.error();
            } else {
                result.status = DecodeListed(path, image, **sink, options);
            }
            results.push_back(std::move(result));
        }
        return results;
    });
}

}  // namespace jb2host::documents
