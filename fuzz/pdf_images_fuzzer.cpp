// Fuzz target: the PDF image path of the host library over one input file. qpdf parses (and
// repairs) the document, the image XObjects are listed with their parameters, and every image
// listed as decodable is decoded through its filter chain (CCITT through libtiff, Flate, LZW,
// RunLength and predictors through qpdf, JBIG2 through the filter) into a sink that checks what
// the decoder delivers. Any input must end in a listing or an error, never a crash; a listing
// must describe images consistently, and a decoded image must deliver each row once, in order,
// at the size that was listed.
//
// The API reads documents by path, so each input is written to a memory file and read through
// /proc/self/fd.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "jb2host/documents/pdf_images.h"

namespace {

// Images are refused above this many pixels before decoding, as `--max-pixels` would, so that
// documents declaring huge images end quickly.
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;
// And what qpdf may hold whole to read a document (cross-reference and object streams), as
// `--memory 64` would: a small file that expands past it ends when the count passes it.
constexpr uint64_t kMemoryBudget = uint64_t{64} << 20;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "pdf_images_fuzzer: %s\n", what.c_str());
    std::abort();
}

// The input as a file name: one memory file, rewritten for each input.
const std::string& InputPath(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("pdf_images_fuzzer.pdf", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) Fail("cannot prepare the memory file");
    for (size_t done = 0; done < size;) {
        const ssize_t wrote = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (wrote <= 0) Fail("cannot write the memory file");
        done += static_cast<size_t>(wrote);
    }
    return path;
}

void CheckListing(const jb2host::PdfImageInfo& image) {
    if (image.page == 0 || image.index == 0) Fail("image without a page or an index");
    if (image.object_id <= 0) Fail("image without an object number");
    if (image.decodable) {
        if (!image.reason.empty()) Fail("decodable image with a reason not to decode it");
        if (image.width == 0 || image.height == 0) Fail("decodable image of no pixels");
        if (image.bits_per_component != 1) Fail("decodable image of more than one bit");
    } else if (image.reason.empty()) {
        Fail("image not decodable, without a reason");
    }
}

// Checks the rows a decoder delivers against the listed size, and touches every byte so that
// the sanitizers see a row shorter than it claims.
class CheckingSink final : public jb2host::RowSink {
  public:
    explicit CheckingSink(const jb2host::PdfImageInfo& image)
        : width_(image.width), height_(image.height) {}

    jb2host::Status Begin(const jb2host::ImageShape& shape) override {
        if (begun_) Fail("Begin called twice");
        begun_ = true;
        if (shape.width != width_ || shape.height != height_) {
            Fail("decoded size differs from the listed size");
        }
        return {};
    }
    jb2host::Status PutRow(uint32_t y, std::span<const uint8_t> row) override {
        if (!begun_ || finished_) Fail("row outside Begin and Finish");
        if (y != rows_) Fail("row out of order");
        if (row.size() != (uint64_t{width_} + 7) / 8) Fail("row of the wrong length");
        for (const uint8_t byte : row) checksum_ = checksum_ * 31 + byte;
        ++rows_;
        return {};
    }
    jb2host::Status Finish() override {
        if (!begun_ || finished_) Fail("Finish out of turn");
        finished_ = true;
        if (rows_ != height_) Fail("Finish before the last row");
        return {};
    }

  private:
    uint32_t width_;
    uint32_t height_;
    bool begun_ = false;
    bool finished_ = false;
    uint32_t rows_ = 0;
    uint32_t checksum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = InputPath(data, size);
    jb2host::PdfReadOptions options;
    options.max_pixels = kMaxPixels;
    options.memory_budget = kMemoryBudget;
    auto listed = jb2host::ListPdfImages(path, options);
    if (!listed.ok()) {
        if (listed.error().message.empty()) Fail("listing failed without a message");
        return 0;
    }
    for (const jb2host::PdfImageInfo& image : *listed) CheckListing(image);

    auto decoded = jb2host::DecodePdfImages(
        path, [](const jb2host::PdfImageInfo& image) { return image.decodable; },
        [](const jb2host::PdfImageInfo& image)
            -> jb2host::Result<std::unique_ptr<jb2host::RowSink>> {
            return std::unique_ptr<jb2host::RowSink>(std::make_unique<CheckingSink>(image));
        },
        options);
    if (!decoded.ok()) return 0;
    for (const jb2host::PdfDecodeResult& result : *decoded) {
        if (!result.status.ok() && result.status.error().message.empty()) {
            Fail("decoding failed without a message");
        }
    }
    return 0;
}
