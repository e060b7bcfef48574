// Reading and writing JBIG2 files through the filter, with no callbacks to write: describe a
// file, decode it row by row into a sink or into an image, encode rows or an image into a file
// or into bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jb2host/documents/documents.h"
#include "jb2host/images/image.h"
#include "jb2host/images/rows.h"
#include "jb2host/jbig2/filter_library.h"
#include "jb2host/result.h"
// The codec's AT pixel rule, installed beside the filter's headers.
#include "generic/at_pixels.h"

namespace jb2host {

struct AtPixel {
    int8_t x = 0;
    int8_t y = 0;
    friend bool operator==(const AtPixel&, const AtPixel&) = default;
};

// Whether an AT pixel names a pixel already coded: above the row, or left of the pixel on it.
constexpr bool AtPixelIsCausal(AtPixel at) {
    return ::jb2::AtPixelIsCausal(at.x, at.y);
}
// How many AT pixels a template uses: 4 for GBTEMPLATE 0, 1 for the others.
constexpr int AtPixelCount(int gb_template) {
    return gb_template == 0 ? 4 : 1;
}
// The nominal AT pixels of each template (T.88 6.2.5.3); unused entries are (0, 0).
std::array<AtPixel, 4> DefaultAtPixels(int gb_template);
// "(3,-1) (-3,-1) (2,-2) (-2,-2)": the AT pixels the template uses.
std::string AtPixelsText(const std::array<AtPixel, 4>& at, int gb_template);

// The generic region as its segment header says, read by the host from the file's bytes.
struct RegionInfo {
    uint8_t segment_type = 0;  // 38 or 39
    bool mmr = false;
    uint8_t gb_template = 0;
    bool tpgdon = false;
    std::vector<AtPixel> at;              // 4 for GBTEMPLATE 0, else 1
    std::optional<uint64_t> coded_bytes;  // unset when the length is left open (0xFFFFFFFF)
};

struct Jbig2Info {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bits_per_pixel = 0;
    uint32_t dpi_x = 0;  // the stored resolution values, which jb2 writes as dots per inch
    uint32_t dpi_y = 0;
    uint32_t format_code = 0;
    std::string format_name;
    std::optional<RegionInfo> region;  // unset when no generic region segment follows
    uint64_t file_size = 0;
    // Files outside the filter's shape, read by the page decoder (jbig2_pages.h): the number of
    // pages (the fields above describe the page decoded, else the first) and, from
    // InspectJbig2 (jb2 info), what the file holds (DescribeJbig2Pages; empty after a decode).
    bool page_decoder = false;
    uint32_t page_count = 1;
    std::string contents;
};

// Describes a file through the filter's fltInfo; a JBIG2 file the filter's shape does not
// cover is described by the page decoder instead. A refusal is an Error whose filter_status is
// the filter's (or the page decoder's) status.
Result<Jbig2Info> InspectJbig2(const std::string& path, const FilterLibrary& library);

struct DecodeOptions {
    // Refuse an image of more pixels than this before decoding anything (0: no limit).
    uint64_t max_pixels = uint64_t{1} << 30;
    // The page to decode, from 1; 0: the file's only page (a file of several pages is refused,
    // naming -o DIR).
    uint32_t page = 0;
};

// Decodes through fltLoad, handing each row to the sink the moment the filter delivers it.
// A JBIG2 file outside the filter's shape (other segment kinds, several pages, the random-access
// organisation) is decoded whole by the page decoder, its rows handed over afterwards.
Result<Jbig2Info> DecodeJbig2(const std::string& path, RowSink& sink, const DecodeOptions& options,
                              const FilterLibrary& library);

// The same with the process-wide filter (FilterLibrary::Shared), loaded only when the file
// needs it: a JBIG2 file the page decoder reads never loads the filter.
Result<Jbig2Info> InspectJbig2(const std::string& path);
Result<Jbig2Info> DecodeJbig2(const std::string& path, RowSink& sink, const DecodeOptions& options);

// The same for a JBIG2 file held in memory, handed to the filter as an anonymous in-memory
// file; messages name it `name`.
Result<Jbig2Info> InspectJbig2Bytes(std::span<const uint8_t> bytes, const std::string& name,
                                    const FilterLibrary& library);
Result<Jbig2Info> DecodeJbig2Bytes(std::span<const uint8_t> bytes, const std::string& name,
                                   RowSink& sink, const DecodeOptions& options,
                                   const FilterLibrary& library);

inline constexpr int kAutoTemplate = -1;

// How hard the encoder searches for the template and AT pixels that give the smallest file:
// kOff codes with the template and AT pixels as given; kFast (jb2 encode --optimize) costs a
// small multiple of a plain encode; kMax (--optimize=max) searches much wider. A chosen encoding
// is never larger than the default one, and never turns TPGDON on.
enum class Optimize { kOff, kFast, kMax };

struct EncodeOptions {
    int gb_template = 0;  // 0 to 3, or kAutoTemplate: try the four, keep the smallest
    // AT pixels; unset: DefaultAtPixels of the template. For GBTEMPLATE 1 to 3 only the first
    // is used. With kAutoTemplate a given set applies to every template.
    std::optional<std::array<AtPixel, 4>> at;
    bool tpgdon = false;  // never turned on by kAutoTemplate or an optimize level
    Optimize optimize = Optimize::kOff;
    // Lossless symbol coding (jb2 encode --symbols, jb2host/symbols/symbol_coding.h): every
    // encode function here then codes the page with symbols, or as the generic region alone
    // with at least kFast when that is smaller.
    bool symbols = false;
    // With symbols: use the symbol-coded file without decoding it again with the page decoder
    // and comparing it with the image (jb2 encode --no-verify).
    bool no_verify = false;
    bool no_marker = false;
    bool no_file_header = false;
    bool no_end_of_page = false;
    bool no_end_of_file = false;
    // Resolution recorded in the file; unset: the image's.
    std::optional<uint32_t> dpi_x;
    std::optional<uint32_t> dpi_y;

    // The save flags of these options.
    uint32_t SaveFlags() const;
};

// The resolution jb2 records for an image: the options' when they name one, else the image's
// when it has both values, else 72 dpi.
inline constexpr uint32_t kDefaultDpi = 72;
void SetRecordedDpi(EncodeOptions& options, const ImageShape& shape);

// Checks the template and the AT pixels before anything is written.
Status CheckEncodeOptions(const EncodeOptions& options);

struct EncodeStats {
    ImageShape shape;  // with the resolution recorded
    uint64_t bytes_out = 0;
    int gb_template = 0;  // the template used (the one kept, with kAutoTemplate or a search)
    std::array<AtPixel, 4> at{};
    // With an optimize level: the coded size the options gave without the search, which the
    // chosen encoding is never larger than (bytes of the JBIG2 file or segments, not the PDF).
    std::optional<uint64_t> default_bytes;
    uint64_t coded_bytes = 0;  // the JBIG2 file or segments written (bytes_out but for a PDF)
    // With symbol coding: how the page was coded, in words (default_bytes is then the generic
    // region with --optimize).
    std::string symbol_summary;
};

// Encodes through fltSave into `path`, which appears only when the file is complete.
Result<EncodeStats> EncodeJbig2File(RowSource& source, const std::string& path,
                                    const EncodeOptions& options, const FilterLibrary& library);
// Encodes into bytes (through a temporary file, as the filter writes only files).
Result<std::vector<uint8_t>> EncodeJbig2Bytes(RowSource& source, const EncodeOptions& options,
                                              const FilterLibrary& library,
                                              EncodeStats* stats = nullptr);
// The image as a page of a PDF document (WriteJbig2PdfDocument): encoded with save flags 0x0E
// (no file header, no end segments), with the resolution recorded. TPGDON is refused unless
// allow_tpgdon, since PDF readers follow T.88's context numbering.
Result<PdfPage> EncodePdfPage(RowSource& source, const EncodeOptions& options,
                              const FilterLibrary& library, bool allow_tpgdon = false,
                              EncodeStats* stats = nullptr);
// A one-page PDF of the image (EncodePdfPage, then WriteJbig2PdfDocument).
Result<EncodeStats> EncodeJbig2Pdf(RowSource& source, const std::string& path,
                                   const EncodeOptions& options, const FilterLibrary& library,
                                   bool allow_tpgdon = false);

// The same with the process-wide filter (FilterLibrary::Shared) and images in memory.
Result<Image> ReadJbig2(const std::string& path, const DecodeOptions& options = {});
Result<EncodeStats> WriteJbig2(const std::string& path, const Image& image,
                               const EncodeOptions& options = {});
Result<std::vector<uint8_t>> EncodeJbig2(const Image& image, const EncodeOptions& options = {});

}  // namespace jb2host
