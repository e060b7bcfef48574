/*
 * Tells image files apart by extension or first bytes, and reads and writes them as bi-level
 * images. Reading goes by contents: OpenRowSource maps the file, identifies it and returns a
 * RowSource, from which ReadImage pulls the rows into an Image. A raw PBM is served from the
 * mapping, a plain PBM or a PNG is decoded whole first, and a TIFF goes on to OpenPageSource.
 * Writing goes by the extension of the target.
 */
#include "jb2host/images/image_files.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "images/pbm_header.h"
#include "jb2host/documents/documents.h"

namespace jb2host {

// Looks at the name only, so the file need not exist.
FileKind KindFromExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "scans.png/page" has no extension and is
    // unknown.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return FileKind::kUnknown;
    }
    std::string extension = path.substr(dot + 1);
    // The lambda takes unsigned char because tolower is undefined for the negative values a plain
    // char may hold.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "pbm") return FileKind::kPbm;
    if (extension == "png") return FileKind::kPng;
    if (extension == "tif" || extension == "tiff") return FileKind::kTiff;
    if (extension == "jb2" || extension == "jbig2" || extension == "jbg2") return FileKind::kJbig2;
    if (extension == "pdf") return FileKind::kPdf;
    return FileKind::kUnknown;
}

// Each test checks the size before it reads, so a short or empty head is kUnknown and not an
// error. Eight bytes are enough for every test here.
FileKind KindFromContents(std::span<const uint8_t> head) {
    static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static constexpr uint8_t kJbig2[8] = {0x97, 'J', 'B', '2', '\r', '\n', 0x1A, '\n'};
    if (head.size() >= 8 && std::memcmp(head.data(), kPng, 8) == 0) return FileKind::kPng;
    if (head.size() >= 8 && std::memcmp(head.data(), kJbig2, 8) == 0) return FileKind::kJbig2;
    // P1 is the plain text form of PBM and P4 the raw one; the other digits are left to SniffFile,
    // which explains them.
    if (head.size() >= 2 && head[0] == 'P' && (head[1] == '1' || head[1] == '4')) {
        return FileKind::kPbm;
    }
    if (head.size() >= 5 && std::memcmp(head.data(), "%PDF-", 5) == 0) return FileKind::kPdf;
    // Classic TIFF (42) and BigTIFF (43), either byte order.
    if (head.size() >= 4 &&
        ((head[0] == 'I' && head[1] == 'I' && head[3] == 0 && (head[2] == 42 || head[2] == 43)) ||
         (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)))) {
        return FileKind::kTiff;
    }
    return FileKind::kUnknown;
}

const char* KindName(FileKind kind) {
    switch (kind) {
        case FileKind::kPbm:
            return "PBM";
        case FileKind::kPng:
            return "PNG";
        case FileKind::kTiff:
            return "TIFF";
        case FileKind::kJbig2:
            return "JBIG2";
        case FileKind::kPdf:
            return "PDF";
        // Shares the final return with values outside the enum.
        case FileKind::kUnknown:
            break;
    }
    return "unknown";
}

// The product is taken in 64 bits, so sides that fit in 32 bits cannot overflow it: 100000 x
// 100000 shows as 10000000000.
Error PixelLimitError(const std::string& path, uint64_t width, uint64_t height,
                      uint64_t max_pixels) {
    return MakeError(path + ": the image is " + std::to_string(width) + " x " +
                     std::to_string(height) + " = " + std::to_string(width * height) +
                     " pixels, more than the limit of " + std::to_string(max_pixels) +
                     " pixels; if you trust the file, raise the limit with --max-pixels N (0 "
                     "for none)");
}

namespace {

// Lets through only the kinds OpenRowSource can open. JBIG2 and PDF are recognized as well, but
// only to name them in the error.
Result<FileKind> SniffFile(const std::string& path, const MappedFile& file) {
    const FileKind kind = KindFromContents(file.bytes());
    if (kind == FileKind::kPbm || kind == FileKind::kPng || kind == FileKind::kTiff) return kind;
    // P2 to P7 are netpbm files of other kinds: "P5" gets the advice to convert, while "P9" falls
    // through to the general message. The size test guards the two bytes read after it.
    if (kind == FileKind::kUnknown && file.bytes().size() >= 2 && file.bytes()[0] == 'P' &&
        file.bytes()[1] >= '2' && file.bytes()[1] <= '7') {
        return MakeError(path + ": a grey or colour netpbm file (P" +
                         std::string(1, static_cast<char>(file.bytes()[1])) +
                         "); only PBM (P1, P4) is read: convert it to PBM or PNG first");
    }
    return MakeError(path + ": not a PBM, PNG or TIFF file" +
                     (kind == FileKind::kUnknown ? std::string()
                                                 : std::string(" (it is ") + KindName(kind) + ")"));
}

}  // namespace

// Fails as a whole: if one row cannot be read, the image filled so far is dropped and the row's
// error returned.
Result<Image> ReadImage(const std::string& path, const ReadOptions& options) {
    Result<std::unique_ptr<RowSource>> source = OpenRowSource(path, options);
    if (!source.ok()) return source.error();
    const ImageShape shape = (*source)->shape();
    Result<Image> image = Image::Create(shape.width, shape.height, shape.dpi_x, shape.dpi_y);
    // Image::Create knows only the size, so the path is added here.
    if (!image.ok()) return MakeError(path + ": " + image.error().message);
    for (uint32_t y = 0; y < shape.height; ++y) {
        if (Status status = (*source)->ReadRow(y, image->row(y)); !status) return status.error();
    }
    return image;
}

// Only a .png extension, in any case, gives a PNG. Other names, and those without an extension,
// get a PBM.
Status WriteImage(const std::string& path, const Image& image) {
    if (KindFromExtension(path) == FileKind::kPng) return WritePng(path, image);
    return WritePbm(path, image);
}

namespace {

// Serves the rows of an image that the source owns.
class OwnedImageSource final : public RowSource {
  public:
    OwnedImageSource(Image image, std::string name, bool thresholded)
        : image_(std::move(image)), source_(image_, std::move(name)), thresholded_(thresholded) {}
    ImageShape shape() const override { return source_.shape(); }
    Status ReadRow(uint32_t y, std::span<uint8_t> out) override { return source_.ReadRow(y, out); }
    std::string name() const override { return source_.name(); }
    bool thresholded() const override { return thresholded_; }

  private:
    // Must stay declared before source_: members are built in the order of declaration, and
    // source_ is built from image_.
    Image image_;
    ImageSource source_;
    // Kept here because the flag comes from the decoder, as ReadPng reports it, and not from the
    // finished image.
    bool thresholded_;
};

}  // namespace

// The path is also the name the returned source gives for itself when the image is a PBM or PNG.
Result<std::unique_ptr<RowSource>> OpenRowSource(const std::string& path,
                                                 const ReadOptions& options) {
    Result<MappedFile> mapped = MappedFile::Open(path);
    if (!mapped.ok()) return mapped.error();
    Result<FileKind> kind = SniffFile(path, *mapped);
    if (!kind.ok()) return kind.error();
    if (*kind == FileKind::kTiff) {
        // One image from a file of many would silently drop the rest.
        Result<uint32_t> pages = CountPages(path, options);
        if (!pages.ok()) return pages.error();
        if (*pages > 1) {
            return MakeError(path + ": has " + std::to_string(*pages) +
                             " pages, and only one page is read here: `jb2 encode -o DIR " + path +
                             "` writes one .jb2 file a page, `jb2 encode " + path +
                             " OUT.pdf` one PDF of them all");
        }
        // Pages count from 0. For a TIFF, neither this call nor CountPages comes back to
        // OpenRowSource, so the two cannot recurse.
        return OpenPageSource(path, 0, options);
    }
    // A Result holds a value or an Error, so it starts as an empty Error, which both branches
    // below replace.
    Result<Image> image = MakeError("");
    bool thresholded = false;
    if (*kind == FileKind::kPbm) {
        Result<PbmHeader> header = ParsePbmHeader(mapped->bytes(), path);
        if (!header.ok()) return header.error();
        // Judged from the header, before any pixel is decoded; a limit of 0 turns the check off.
        // The cast makes the product 64 bits wide: 70000 x 70000 is 4900000000, more than 32 bits
        // hold.
        if (options.max_pixels != 0 &&
            static_cast<uint64_t>(header->width) * header->height > options.max_pixels) {
            return PixelLimitError(path, header->width, header->height, options.max_pixels);
        }
        // The mapping moves into the source, so the file stays mapped as long as the source needs
        // it. mapped must not be used after this.
        if (header->raw) {
            return std::unique_ptr<RowSource>(
                std::make_unique<MappedPbmSource>(std::move(mapped).value(), *header, path));
        }
        // A plain PBM spells its pixels as text, so its rows cannot be served from the mapping as
        // they stand.
        image = ReadPbm(path);
    } else {
        // No limit has been checked for a PNG at this point, so ReadPng gets the options; it
        // reports through the pointer whether it thresholded.
        image = ReadPng(path, options, &thresholded);
    }
    if (!image.ok()) return image.error();
    return std::unique_ptr<RowSource>(
        std::make_unique<OwnedImageSource>(std::move(image).value(), path, thresholded));
}

}  // namespace jb2host
