// The images of PDF documents: list a document's image XObjects, decode the bi-level ones, and
// rewrite a document with its bi-level images recompressed as JBIG2 generic regions. The work
// runs in the document library (qpdf for the PDF, libtiff for CCITT data, the filter for JBIG2).
//
// Decoded images are appearances, not raw samples: rows are packed 1-bit pixels with 1 = dark,
// after the image's /Decode array, /BlackIs1, image-mask painting (1 = painted) and Indexed
// palette (1 = the darker of the two colours) are applied. An optimized document's images
// decode to the same samples as before, so they show the same appearance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jb2host/images/rows.h"
#include "jb2host/jbig2/jbig2.h"
#include "jb2host/result.h"

namespace jb2host {

// One image XObject of a document, listed once, under the first page that shows it (directly,
// through form XObjects, or in an annotation's appearance); a stencil mask (/Mask) follows its
// image.
struct PdfImageInfo {
    uint32_t page = 0;   // 1 = the first page
    uint32_t index = 0;  // 1 = the first image listed on that page
    int object_id = 0;
    int generation = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int bits_per_component = 0;  // 1 for an image mask
    bool image_mask = false;
    std::string colour_space;          // e.g. "DeviceGray", "Indexed DeviceRGB 2"; empty for a mask
    std::vector<std::string> filters;  // the filter chain in order, e.g. {"CCITTFaxDecode"}
    uint64_t stream_bytes = 0;         // the encoded stream's length
    // The resolution the page paints the image at (its pixels over its painted size in
    // inches, the first painting), 0 when unknown. Decoded images carry it.
    uint32_t dpi_x = 0;
    uint32_t dpi_y = 0;
    // A 1-bit, one-component image: an image mask, or DeviceGray, CalGray, ICCBased with one
    // component, or an Indexed space of two entries, at 1 bit per component.
    bool bilevel = false;
    // Whether jb2 can decode the image: a bi-level image whose data is CCITT fax, Flate, LZW,
    // RunLength, none, or JBIG2 of the shape the filter reads (its segments and the filter's file
    // checks; decoding may still find fault). Otherwise `reason` says why not.
    bool decodable = false;
    std::string reason;

    bool IsJbig2() const { return !filters.empty() && filters.back() == "JBIG2Decode"; }
};

struct PdfReadOptions {
    // Refuse an image of more pixels than this before decoding it (0: no limit).
    uint64_t max_pixels = uint64_t{1} << 30;
    // What qpdf may hold whole to read the document, in bytes (0: no limit): its
    // cross-reference streams (their predictor rows, data and entries) and its object streams
    // (their data, together). A document that asks for more is refused before qpdf reads it.
    uint64_t memory_budget = uint64_t{1} << 30;
};

// Lists the image XObjects of a document in page order. Fails for a file qpdf cannot read or
// repair, for an encrypted document that does not open with an empty password, and for one
// whose reading would pass options.memory_budget.
Result<std::vector<PdfImageInfo>> ListPdfImages(const std::string& path,
                                                const PdfReadOptions& options = {});

// Decodes image object_id/generation of the document into `sink` (1 = dark, see above).
Status DecodePdfImage(const std::string& path, int object_id, int generation, RowSink& sink,
                      const PdfReadOptions& options = {});
// The same into an image in memory.
Result<Image> ReadPdfImage(const std::string& path, int object_id, int generation,
                           const PdfReadOptions& options = {});

// Decodes many images of a document opened once: for each listed image that `wanted` accepts,
// asks `make_sink` for a sink and decodes into it. Returns, per image in order, the status of
// its decoding (the listing error fails the whole call).
struct PdfDecodeResult {
    PdfImageInfo image;
    Status status;
};
Result<std::vector<PdfDecodeResult>> DecodePdfImages(
    const std::string& path, const std::function<bool(const PdfImageInfo&)>& wanted,
    const std::function<Result<std::unique_ptr<RowSink>>(const PdfImageInfo&)>& make_sink,
    const PdfReadOptions& options = {});

struct PdfOptimizeOptions {
    // The encoding of the new JBIG2 streams. TPGDON and the file framing are set by the
    // optimizer (TPGDON off, bare segments); the template, AT pixels and optimize level apply.
    EncodeOptions encode = [] {
        EncodeOptions options;
        options.optimize = Optimize::kFast;
        return options;
    }();
    unsigned jobs = 0;                        // encoding threads; 0: one per core
    uint64_t max_pixels = uint64_t{1} << 30;  // per image, checked before decoding (0: no limit)
    // Rewrite a signed document too (its signatures stop being valid), and a damaged one that
    // qpdf repaired (the output holds what qpdf recovered; PdfOptimizeSummary::damage says so).
    bool force = false;
    // The memory the images being coded at once may take together, in bytes (0: no limit):
    // fewer are coded in parallel when they are large, and one that alone needs more is left
    // alone. It bounds, too, what qpdf may hold whole to read the document, as
    // PdfReadOptions::memory_budget does.
    uint64_t memory_budget = uint64_t{1} << 30;
    // Decode each new stream through the filter and compare it with the image before using it
    // (costs about one decode per image).
    bool verify = true;
    // Write nothing: the document is written into memory only, for the size it would have
    // (PdfOptimizeSummary::file_bytes_after).
    bool dry_run = false;
};

// What became of one image.
enum class PdfImageOutcome {
    kRecompressed,  // replaced by a smaller JBIG2 stream
    kNotSmaller,    // decoded and re-encoded, but the JBIG2 stream was not smaller
    kNotBilevel,    // not a 1-bit image (colour, grey, JPEG...): left alone
    kNotDecodable,  // a 1-bit image jb2 cannot decode (the reason says why): left alone
    kFailed,        // decoding or encoding failed (the reason says why): left alone
    kOverLimit,     // more pixels than PdfOptimizeOptions::max_pixels: left alone, unread
};

struct PdfImageReport {
    PdfImageInfo image;
    PdfImageOutcome outcome = PdfImageOutcome::kNotBilevel;
    std::string reason;         // for kNotDecodable, kFailed and kOverLimit
    uint64_t bytes_before = 0;  // the stream's encoded length before and after
    uint64_t bytes_after = 0;
};

struct PdfOptimizeSummary {
    std::vector<PdfImageReport> images;  // in listing order
    uint64_t images_seen = 0;
    uint64_t recompressed = 0;
    uint64_t kept = 0;
    uint64_t file_bytes_before = 0;
    uint64_t file_bytes_after = 0;
    uint64_t image_bytes_before = 0;  // of all images, before and after
    uint64_t image_bytes_after = 0;
    // For a damaged document rewritten with `force`: what qpdf repaired, as a sentence.
    std::string damage;
    // With encode.symbols and several images: how they share a symbol dictionary, or why not.
    std::string shared_symbols;
    uint64_t shared_symbol_bytes = 0;  // the /JBIG2Globals stream written (in image_bytes_after)
};

// Called after each image is done (from the calling thread): images done and images in all.
// The shared pass of encode.symbols calls its own, one call at a time from any of its
// workers: the image passes done of two per image (each image is read to choose the shared
// symbols, then to code it).
using PdfProgress = std::function<void(uint64_t done, uint64_t total)>;

// Writes `out_path` (which appears only when complete) as `in_path` with every decodable 1-bit
// image replaced by a JBIG2 generic region stream when that is smaller; an 8-bit grey image
// whose samples are only 0 and 255 becomes such a 1-bit image too, which shows the same. Everything
// else is kept as qpdf keeps it. Refused, with no output: an encrypted document (even one that
// opens with an empty password), a signed document or one that qpdf had to repair unless
// options.force, a document qpdf cannot repair, out_path naming the input. With
// options.encode.symbols the images are symbol coded with one dictionary they share (a
// /JBIG2Globals stream) and each a dictionary of its own, when that makes them smaller
// together than each coded alone (with a dictionary of its own, or without symbols where that
// is smaller); otherwise each is coded alone.
Result<PdfOptimizeSummary> OptimizePdf(const std::string& in_path, const std::string& out_path,
                                       const PdfOptimizeOptions& options = {},
                                       const PdfProgress& progress = {},
                                       const PdfProgress& shared_progress = {});

// A word for an outcome, e.g. "recompressed", "not smaller".
const char* PdfImageOutcomeName(PdfImageOutcome outcome);

}  // namespace jb2host
