// CCITT fax data decoded by libtiff: the data becomes the one strip of a TIFF in memory, whose
// tags say how it is coded, and libtiff reads the rows back from it.
#include "pdf_ccitt.h"

#include "jb2host/images/rows.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace jb2host::documents {
namespace {

// A TIFF file in memory, read and written through libtiff's client callbacks.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
    std::string complaint;  // libtiff's first error or warning
};

tmsize_t ReadMemory(thandle_t handle, void* buffer, tmsize_t size) {
    auto* file = static_cast<MemoryFile*>(handle);
    // Nothing to copy also when libtiff passes no buffer (memcpy wants a valid pointer).
    if (size <= 0 || file->position >= file->bytes.size()) return 0;
    const uint64_t count =
        std::min<uint64_t>(static_cast<uint64_t>(size), file->bytes.size() - file->position);
    std::memcpy(buffer, file->bytes.data() + file->position, count);
    file->position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t WriteMemory(thandle_t handle, void* buffer, tmsize_t size) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (size < 0) return -1;
    if (size == 0) return 0;  // an empty strip may come with no buffer at all
    const uint64_t end = file->position + static_cast<uint64_t>(size);
    if (end > file->bytes.size()) file->bytes.resize(end);
    std::memcpy(file->bytes.data() + file->position, buffer, static_cast<size_t>(size));
    file->position = end;
    return size;
}

toff_t SeekMemory(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(handle);
    const uint64_t base = whence == SEEK_CUR   ? file->position
                          : whence == SEEK_END ? file->bytes.size()
                                               : 0;
    file->position = base + offset;
    return file->position;
}

int CloseMemory(thandle_t) {
    return 0;
}

toff_t SizeMemory(thandle_t handle) {
    return static_cast<MemoryFile*>(handle)->bytes.size();
}

int MapMemory(thandle_t, void**, toff_t*) {
    return 0;
}

void UnmapMemory(thandle_t, void*, toff_t) {}

int Complain(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
    auto* file = static_cast<MemoryFile*>(user_data);
    if (file->complaint.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        file->complaint = std::string(module != nullptr ? module : "libtiff") + ": " + text;
    }
    return 1;  // handled: nothing reaches libtiff's global handlers or stderr
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using UniqueTiff = std::unique_ptr<TIFF, TiffCloser>;

UniqueTiff OpenMemory(MemoryFile& file, const char* mode) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, Complain, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options, Complain, &file);
    file.position = 0;
    UniqueTiff tiff(TIFFClientOpenExt("CCITT data", mode, &file, ReadMemory, WriteMemory,
                                      SeekMemory, CloseMemory, SizeMemory, MapMemory, UnmapMemory,
                                      options));
    TIFFOpenOptionsFree(options);
    return tiff;
}

// How libtiff names the coding of data with these parameters.
struct TiffCoding {
    uint16_t compression = COMPRESSION_CCITTFAX4;
    uint32_t options = 0;  // T4Options or T6Options
    int fax_mode = FAXMODE_CLASSIC;
};

TiffCoding CodingFor(const CcittParams& params) {
    TiffCoding coding;
    if (params.k < 0) {
        coding.compression = COMPRESSION_CCITTFAX4;
        coding.fax_mode = FAXMODE_NORTC;
    } else if (params.k == 0 && !params.end_of_line && params.encoded_byte_align) {
        // Modified Huffman rows, each starting on a byte, no end-of-line codes.
        coding.compression = COMPRESSION_CCITTRLE;
        coding.fax_mode = FAXMODE_NORTC | FAXMODE_BYTEALIGN;
    } else {
        coding.compression = COMPRESSION_CCITTFAX3;
        coding.options = (params.k > 0 ? GROUP3OPT_2DENCODING : 0) |
                         (params.encoded_byte_align ? GROUP3OPT_FILLBITS : 0);
        coding.fax_mode = FAXMODE_NORTC;
    }
    return coding;
}

Status SetFields(TIFF* tiff, const TiffCoding& coding, uint32_t width, uint32_t height) {
    const bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width) &&
                    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height) &&
                    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1) &&
                    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                    TIFFSetField(tiff, TIFFTAG_COMPRESSION, coding.compression) &&
                    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
                    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height) &&
                    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                    (coding.compression != COMPRESSION_CCITTFAX3 ||
                     TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, coding.options)) &&
                    (coding.compression != COMPRESSION_CCITTFAX4 ||
                     TIFFSetField(tiff, TIFFTAG_GROUP4OPTIONS, coding.options));
    if (!ok) return MakeError("libtiff refused the CCITT parameters");
    return {};
}

}  // namespace

void ReadGroup3LayoutFromData(CcittParams& params, std::span<const uint8_t> data) {
    if (params.k < 0) return;
    uint64_t codes = 0;
    uint64_t byte_ended = 0;
    uint32_t zeros = 0;
    for (const uint8_t byte : data) {
        if (byte == 0) {
            zeros += 8;
            continue;
        }
        for (int bit = 7; bit >= 0; --bit) {
            if ((byte >> bit & 1) == 0) {
                ++zeros;
                continue;
            }
            if (zeros >= 11) {
                ++codes;
                if (bit == 0) ++byte_ended;
            }
            zeros = 0;
        }
    }
    if (codes == 0) return;
    params.end_of_line = true;
    // Fill bits before each code end it on a byte boundary; unpadded codes do so one time in
    // eight. The codes of the end of the page (RTC) may follow each other unpadded.
    params.encoded_byte_align = codes >= 2 && byte_ended * 10 >= codes * 9;
}

Status CheckCcittParams(const CcittParams& params) {
    // libtiff's Group 4 decoder reads rows back to back: it would misread padded rows.
    if (params.k < 0 && params.encoded_byte_align) {
        return MakeError(
            "Group 4 data with byte-aligned rows (/EncodedByteAlign): libtiff does "
            "not decode them");
    }
    if (params.k > 0 && !params.end_of_line) {
        return MakeError(
            "two-dimensional Group 3 data without end-of-line codes (libtiff needs "
            "them)");
    }
    if (params.k == 0 && !params.end_of_line && !params.encoded_byte_align) {
        return MakeError(
            "one-dimensional Group 3 data with neither end-of-line codes nor byte "
            "alignment (libtiff needs one of them)");
    }
    return {};
}

Result<Image> DecodeCcitt(std::span<const uint8_t> data, const CcittParams& params, uint32_t width,
                          uint32_t height) {
    if (Status status = CheckCcittParams(params); !status) return status.error();
    if (params.columns != width) {
        return MakeError("/Columns " + std::to_string(params.columns) +
                         " differs from the image width " + std::to_string(width));
    }
    if (params.rows != 0 && params.rows < height) {
        return MakeError("/Rows " + std::to_string(params.rows) +
                         " is less than the image height " + std::to_string(height));
    }
    const TiffCoding coding = CodingFor(params);
    MemoryFile file;
    {
        UniqueTiff writer = OpenMemory(file, "w");
        if (!writer) return MakeError("libtiff cannot hold the CCITT data: " + file.complaint);
        if (Status status = SetFields(writer.get(), coding, width, height); !status) {
            return status.error();
        }
        if (TIFFWriteRawStrip(writer.get(), 0, const_cast<uint8_t*>(data.data()),
                              static_cast<tmsize_t>(data.size())) < 0 ||
            !TIFFWriteDirectory(writer.get())) {
            return MakeError("libtiff cannot hold the CCITT data: " + file.complaint);
        }
    }
    UniqueTiff reader = OpenMemory(file, "r");
    if (!reader || !file.complaint.empty()) {
        return MakeError("libtiff cannot read the CCITT data: " + file.complaint);
    }
    TIFFSetField(reader.get(), TIFFTAG_FAXMODE, coding.fax_mode);
    Result<Image> image = Image::Create(width, height);
    if (!image.ok()) return image.error();
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize64(reader.get())));
    if (row.size() < image->row_bytes()) return MakeError("libtiff gives rows of the wrong size");
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(reader.get(), row.data(), y, 0) < 0 || !file.complaint.empty()) {
            return MakeError("bad CCITT data at row " + std::to_string(y + 1) + ": " +
                             file.complaint);
        }
        std::span<uint8_t> out = image->row(y);
        std::memcpy(out.data(), row.data(), out.size());
        ClearPadding(out, width);
    }
    return image;
}

}  // namespace jb2host::documents
