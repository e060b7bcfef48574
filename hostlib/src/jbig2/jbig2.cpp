#include "jb2host/jbig2/jbig2.h"
#include "jb2host/symbols/symbol_coding.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "host_kernel_extras.h"
#include "jb2host/documents/documents.h"
#include "jb2host/jbig2/jbig2_pages.h"
#include "jb2host/jbig2/status_text.h"
#include "jb2host/search/encoding_choice.h"
#include "jb2host/system/files.h"
#include "jbig2/callback_registry.h"
#include "system/parallel.h"

namespace jb2host {
namespace {

// Returned by the host's callbacks to stop the filter; the reason waits in the call's context.
constexpr int32_t kHostStopped = -1000;

// Byte offsets of the file shape the filter reads: file header, page information, region.
constexpr uint64_t kRegionHeaderOffset = 13 + 30;
constexpr size_t kRegionHeaderBytes = 37;

uint32_t BigEndian32(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           bytes[3];
}

Error FilterError(const std::string& path, const std::string& doing, int32_t status) {
    return MakeError(
        path + ": " + doing + ": " + StatusText(status) + " (" + StatusName(status) + ")", status);
}

// A name through which the filter reopens exactly the file the host opened, so that what
// fltInfo described and what fltLoad decodes are the same file even if the path is replaced
// in between.
std::string ProcFdName(const UniqueFd& fd) {
    return "/proc/self/fd/" + std::to_string(fd.get());
}

// The name the filter opens the host's open file by: its /proc/self/fd name, or the path where
// /proc is not mounted. Looked up when the filter is first asked, never for the page decoder.
class ReopenName {
  public:
    ReopenName(const UniqueFd& fd, const std::string& path) : fd_(&fd), path_(&path) {}
    // A name already known to work (an in-memory file's, checked when it was made).
    explicit ReopenName(std::string checked) : name_(std::move(checked)) {}

    const std::string& get() {
        if (name_.empty()) {
            name_ = ProcFdName(*fd_);
            if (access(name_.c_str(), R_OK) != 0) name_ = *path_;
        }
        return name_;
    }

  private:
    const UniqueFd* fd_ = nullptr;
    const std::string* path_ = nullptr;
    std::string name_;
};

// The filter a call uses: the one it was given, or else the process-wide one, loaded when the
// filter is first needed.
class FilterSource {
  public:
    FilterSource() = default;
    explicit FilterSource(const FilterLibrary& library) : library_(&library) {}

    Result<const FilterLibrary*> get() {
        if (library_ == nullptr) {
            Result<std::shared_ptr<const FilterLibrary>> shared = FilterLibrary::Shared();
            if (!shared.ok()) return shared.error();
            shared_ = std::move(*shared);
            library_ = shared_.get();
        }
        return library_;
    }

  private:
    const FilterLibrary* library_ = nullptr;
    std::shared_ptr<const FilterLibrary> shared_;
};

// A JBIG2 file held in memory, as an anonymous in-memory file the filter opens by its
// /proc/self/fd name (the filter reads only files, through the kernel).
Result<UniqueFd> InMemoryFile(std::span<const uint8_t> bytes, const std::string& name) {
    const std::string doing = name + ": cannot hand the data to the filter";
    UniqueFd fd(memfd_create("jb2-data", MFD_CLOEXEC));
    if (!fd) return ErrnoError(doing, errno);
    if (!WriteFully(fd.get(), bytes)) return ErrnoError(doing, errno);
    if (access(ProcFdName(fd).c_str(), R_OK) != 0) {
        return MakeError(doing + " (/proc/self/fd is not available)");
    }
    return fd;
}

// The generic region's header in a file of the filter's shape, from the file's first bytes.
std::optional<RegionInfo> ParseRegionHeader(std::span<const uint8_t> file) {
    if (file.size() < kRegionHeaderOffset + 31) return std::nullopt;
    const uint8_t* bytes = file.data() + kRegionHeaderOffset;
    const ssize_t got =
        static_cast<ssize_t>(std::min(file.size() - kRegionHeaderOffset, kRegionHeaderBytes));
    RegionInfo region;
    region.segment_type = bytes[4] & 0x3F;
    if (region.segment_type != 38 && region.segment_type != 39) return std::nullopt;
    const uint8_t flags = bytes[28];
    region.mmr = (flags & 0x01) != 0;
    region.gb_template = (flags >> 1) & 0x03;
    region.tpgdon = (flags & 0x08) != 0;
    const int count = region.mmr ? 0 : AtPixelCount(region.gb_template);
    if (count == 4 && got < static_cast<ssize_t>(kRegionHeaderBytes)) return std::nullopt;
    for (int i = 0; i < count; ++i) {
        region.at.push_back(
            {static_cast<int8_t>(bytes[29 + 2 * i]), static_cast<int8_t>(bytes[30 + 2 * i])});
    }
    const uint32_t data_length = BigEndian32(bytes + 7);
    const uint32_t data_header = count == 4 ? 26 : 20;
    if (data_length != 0xFFFFFFFFu && data_length >= data_header) {
        region.coded_bytes = data_length - data_header;
    }
    return region;
}

Error PixelLimitError(const std::string& path, uint32_t width, uint32_t height, uint64_t pixels,
                      uint64_t limit) {
    return MakeError(path + ": the page is " + std::to_string(width) + " x " +
                     std::to_string(height) + " = " + std::to_string(pixels) +
                     " pixels, more than the limit of " + std::to_string(limit) +
                     " pixels (a guard against decompression bombs); if you trust the "
                     "file, raise the limit with --max-pixels N (0 for none)");
}

std::optional<RegionInfo> ReadRegionHeader(int fd) {
    uint8_t bytes[kRegionHeaderOffset + kRegionHeaderBytes] = {};
    const ssize_t got = pread(fd, bytes, sizeof bytes, 0);
    return ParseRegionHeader({bytes, got > 0 ? static_cast<size_t>(got) : 0});
}

// Reads the file from byte `done` up to `end` (or its end, if it shrank); false on an error.
bool ReadInto(int fd, std::vector<uint8_t>& bytes, size_t& done, size_t end) {
    while (done < end) {
        const ssize_t got = pread(fd, bytes.data() + done, end - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return true;
}

// A JBIG2 file, read once through the host's open descriptor: its bytes, or why they could not
// be read. Nothing for a file of another kind, of which only the first part is read.
std::optional<Result<std::vector<uint8_t>>> ReadJbig2File(int fd, const std::string& path) {
    constexpr size_t kFirstRead = 64 * 1024;
    struct stat file_stat {};
    if (fstat(fd, &file_stat) != 0 || !S_ISREG(file_stat.st_mode)) return std::nullopt;
    const size_t size = static_cast<size_t>(file_stat.st_size);
    // The whole file is taken only once its first part shows the JBIG2 ID.
    std::vector<uint8_t> bytes(std::min(size, kFirstRead));
    size_t done = 0;
    if (!ReadInto(fd, bytes, done, bytes.size()) || !HasJbig2FileId({bytes.data(), done})) {
        return std::nullopt;
    }
    bytes.resize(size);
    if (!ReadInto(fd, bytes, done, size)) return MakeError(path + ": cannot read the file");
    bytes.resize(done);
    return bytes;
}

// For a file without the JBIG2 ID string, which the filter refused: when it holds JBIG2
// segments as a PDF embeds them (jb2 encode --no-file-header writes such streams), the refusal
// says so and how to read it. Such a stream is not read as a file: nothing in it says it is
// JBIG2, and its reading depends on what only its PDF holds (its /JBIG2Globals). Files larger
// than a page stream would be are not looked into.
std::optional<Error> HeaderlessStreamError(int fd, const std::string& path) {
    constexpr size_t kMostStreamBytes = size_t{64} << 20;
    struct stat file_stat {};
    if (fstat(fd, &file_stat) != 0 || !S_ISREG(file_stat.st_mode) ||
        static_cast<uint64_t>(file_stat.st_size) > kMostStreamBytes) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(file_stat.st_size));
    size_t done = 0;
    if (!ReadInto(fd, bytes, done, bytes.size())) return std::nullopt;
    bytes.resize(done);
    if (!IsHeaderlessJbig2Stream(bytes)) return std::nullopt;
    return MakeError(path +
                         ": a JBIG2 stream without the file header (segments as a PDF embeds "
                         "them), which is not read as a file: decode the PDF that holds it (jb2 "
                         "decode IN.pdf -o DIR), or the stream in Python with jb2.decode(data) "
                         "(globals= for the PDF's /JBIG2Globals)",
                     FLT_ERR_FORMAT);
}

// What describes the file and page `index`; with `describe`, what the file holds too, which
// only a description of the file (jb2 info) shows, not a decode.
Jbig2Info PagesInfo(const Jbig2Pages& pages, size_t index, bool describe) {
    Jbig2Info info;
    info.page_decoder = true;
    info.page_count = static_cast<uint32_t>(pages.pages().size());
    info.bits_per_pixel = 1;
    info.format_name = "JBIG2";
    info.file_size = pages.size();
    if (describe) info.contents = DescribeJbig2Pages(pages);
    if (index < pages.pages().size()) {
        const Jbig2PageSummary& page = pages.pages()[index];
        info.width = page.width;
        info.height = page.height.value_or(0);
        info.dpi_x = page.dpi_x;
        info.dpi_y = page.dpi_y;
    }
    return info;
}

// Decodes one page of a file outside the filter's shape and hands its rows to the sink.
Result<Jbig2Info> DecodeWithPages(const Jbig2Pages& pages, const std::string& path, RowSink& sink,
                                  const DecodeOptions& options) {
    const size_t count = pages.pages().size();
    if (count == 0) return MakeError(path + ": the file holds no page");
    if (options.page == 0 && count > 1) {
        return MakeError(path + " has " + std::to_string(count) +
                         " pages: decode them into a directory with -o DIR (DIR/" +
                         std::filesystem::path(path).stem().string() + "-0001.pbm and on)");
    }
    const size_t index = options.page == 0 ? 0 : options.page - 1;
    if (index < count && pages.pages()[index].height) {
        const Jbig2PageSummary& page = pages.pages()[index];
        const uint64_t pixels = uint64_t{std::max(page.width, 1u)} * *page.height;
        if (options.max_pixels != 0 && pixels > options.max_pixels) {
            return PixelLimitError(path, page.width, *page.height, pixels, options.max_pixels);
        }
    }
    Jbig2Limits limits;
    limits.max_pixels = options.max_pixels;
    limits.max_dictionary_pixels = options.max_pixels;
    // The sink learns the height of a striped page from the decoded page.
    struct HeightSink final : RowSink {
        RowSink& sink;
        uint32_t height = 0;
        explicit HeightSink(RowSink& s) : sink(s) {}
        Status Begin(const ImageShape& shape) override {
            height = shape.height;
            return sink.Begin(shape);
        }
        Status PutRow(uint32_t y, std::span<const uint8_t> row) override {
            return sink.PutRow(y, row);
        }
        Status PutRows(uint32_t y, uint32_t count, const uint8_t* rows, size_t stride) override {
            return sink.PutRows(y, count, rows, stride);
        }
        Status Finish() override { return sink.Finish(); }
    } counted(sink);
    if (Status status = pages.DecodePageInto(index, counted, limits); !status) {
        return status.error();
    }
    Jbig2Info info = PagesInfo(pages, index, false);
    info.height = counted.height;
    return info;
}

// Describes the file; a JBIG2 file for the page decoder is left open in `opened` when given,
// for a decode (what the file holds is then not described). When the page decoder found the
// file damaged and the filter described it all the same (from its headers), the page
// decoder's reason is left in `damage` when given.
Result<Jbig2Info> InspectOpen(const UniqueFd& fd, ReopenName& name, const std::string& path,
                              FilterSource& filter, std::optional<Jbig2Pages>* opened = nullptr,
                              std::optional<Error>* damage = nullptr) {
    // A JBIG2 file of another shape than the filter's goes to the page decoder without asking
    // the filter; so does one the filter refuses as outside its shape. Damaged files of the
    // filter's shape, and files that are not JBIG2, keep the filter's error.
    std::optional<Result<Jbig2Pages>> pages;
    std::optional<RegionInfo> region;
    uint64_t file_size = 0;
    if (std::optional<Result<std::vector<uint8_t>>> bytes = ReadJbig2File(fd.get(), path)) {
        if (bytes->ok()) {
            region = ParseRegionHeader(**bytes);
            file_size = (*bytes)->size();
            pages.emplace(Jbig2Pages::Open(std::move(**bytes), path));
        } else {
            pages.emplace(bytes->error());
        }
        if (pages->ok() && !(*pages)->filter_shape()) {
            Jbig2Info info = PagesInfo(**pages, 0, opened == nullptr);
            if (opened != nullptr) opened->emplace(std::move(**pages));
            return info;
        }
    }
    Result<const FilterLibrary*> library = filter.get();
    if (!library.ok()) return library.error();
    // The filter describes the bytes already read, served by the kernel from memory, or else
    // reads the file itself.
    const bool in_memory = pages && pages->ok() && (*pages)->size() <= UINT32_MAX;
    const int32_t handle =
        in_memory
            ? HostMemoryFileOpen((*pages)->bytes().data(), static_cast<uint32_t>((*pages)->size()))
            : HostFileOpen(name.get().c_str(), HOST_O_RDONLY, HOST_S_IREAD);
    if (handle < 0) return MakeError(path + ": cannot open (check the name and permissions)");
    FileInfoRecord record{};
    InfoRequest request{};
    request.handle = handle;
    request.info = &record;
    const int32_t status = (*library)->info()(&request);
    HostFileClose(handle);
    if (pages && (status == FLT_ERR_UNSUPPORTED || status == FLT_ERR_FORMAT)) {
        if (!pages->ok()) return pages->error();
        Jbig2Info info = PagesInfo(**pages, 0, opened == nullptr);
        if (opened != nullptr) opened->emplace(std::move(**pages));
        return info;
    }
    if (status == FLT_ERR_FORMAT && !pages) {
        if (std::optional<Error> headerless = HeaderlessStreamError(fd.get(), path)) {
            return *headerless;
        }
    }
    if (status != FLT_SUCCESS) return FilterError(path, "refused", status);
    Jbig2Info info;
    info.width = record.width;
    info.height = record.height;
    info.bits_per_pixel = record.bits_per_pixel;
    info.dpi_x = record.x_resolution;
    info.dpi_y = record.y_resolution;
    info.format_code = record.format_code;
    info.format_name.assign(record.format_name,
                            strnlen(record.format_name, sizeof(record.format_name)));
    info.region = pages ? region : ReadRegionHeader(fd.get());
    // The filter described only the page information: no generic region follows it, so the
    // file is not of the filter's shape, and what the page decoder found wrong is the reason.
    if (pages && !pages->ok() && !info.region) return pages->error();
    if (pages && !pages->ok() && damage != nullptr) *damage = pages->error();
    info.file_size = file_size;
    if (!pages || !pages->ok()) {
        struct stat file_stat {};
        if (fstat(fd.get(), &file_stat) == 0) {
            info.file_size = static_cast<uint64_t>(file_stat.st_size);
        }
    }
    return info;
}

Result<UniqueFd> OpenForReading(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return ErrnoError(path + ": cannot open", errno);
    struct stat file_stat {};
    if (fstat(fd.get(), &file_stat) != 0) return fd;  // left to the reads to report
    if (S_ISDIR(file_stat.st_mode)) return MakeError(path + ": a directory, not a file");
    // A pipe or a device: the filter reads the file again by its name and seeks in it, which
    // such a stream does not allow (the bytes read first would be gone). Read it into memory
    // (DecodeJbig2Bytes) or into a file first.
    if (!S_ISREG(file_stat.st_mode)) {
        return MakeError(path +
                         ": not a regular file (a pipe or a device), which is read only "
                         "once: save it to a file first");
    }
    return fd;
}

// --- Loading -----------------------------------------------------------------------------

struct LoadContext {
    RowSink* sink = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t next_row = 0;
    size_t row_bytes = 0;
    Status failure;
};

int32_t TakeRow(uint32_t, HostBitmap*, const uint8_t* row, uint32_t, uint32_t row_index, uint32_t,
                uint32_t user_value) {
    auto* context = static_cast<LoadContext*>(CallbackToken::Find(user_value));
    if (context == nullptr) return kHostStopped;
    if (row == nullptr || row_index != context->next_row || row_index >= context->height) {
        context->failure =
            MakeError("the filter delivered row " + std::to_string(row_index) + " where row " +
                      std::to_string(context->next_row) + " was expected");
        return kHostStopped;
    }
    // The filter's row buffer holds width / 8 + 10 bytes; the row is the first
    // (width + 7) / 8 of them.
    Status status = context->sink->PutRow(row_index, {row, context->row_bytes});
    if (!status) {
        context->failure = status;
        return kHostStopped;
    }
    ++context->next_row;
    return 1;
}

// Decodes the open file `fd`, which the filter reopens as `name`; messages say `path`.
Result<Jbig2Info> DecodeOpen(const UniqueFd& fd, ReopenName& name, const std::string& path,
                             RowSink& sink, const DecodeOptions& options, FilterSource& filter) {
    std::optional<Jbig2Pages> pages;
    std::optional<Error> damage;
    Result<Jbig2Info> info = InspectOpen(fd, name, path, filter, &pages, &damage);
    if (!info.ok()) return info.error();
    if (pages) return DecodeWithPages(*pages, path, sink, options);
    if (options.page > 1) {
        return MakeError(path + ": no page " + std::to_string(options.page) + " (it has 1)");
    }
    // A page of no width still has its rows delivered one by one: each counts as a pixel.
    const uint64_t pixels = uint64_t{std::max(info->width, 1u)} * info->height;
    if (options.max_pixels != 0 && pixels > options.max_pixels) {
        return PixelLimitError(path, info->width, info->height, pixels, options.max_pixels);
    }
    if (info->width > Image::kMaxSide || info->height > Image::kMaxSide) {
        return MakeError(path + ": the page of " + std::to_string(info->width) + " x " +
                         std::to_string(info->height) + " pixels is too large for this host");
    }
    // The filter's bitmap: one row of the page's width. The filter reads only its width and
    // bytes per line when loading, and hands every row to the callback; nothing keeps the
    // whole page in memory.
    Result<Image> target =
        Image::Create(info->width == 0 ? 1 : info->width, 1, info->dpi_x, info->dpi_y);
    if (!target.ok()) return MakeError(path + ": " + target.error().message);
    if (static_cast<uint64_t>(target->record()->bytes_per_line) > info->width / 8 + 10) {
        return MakeError(path + ": the host's bitmap rows are wider than the filter allows");
    }
    ImageShape shape{info->width, info->height, info->dpi_x, info->dpi_y};
    if (Status status = sink.Begin(shape); !status) return status.error();

    LoadContext context;
    context.sink = &sink;
    context.width = info->width;
    context.height = info->height;
    context.row_bytes = static_cast<size_t>(RowBytes(info->width));
    CallbackToken token(&context);
    LoadRequest request{};
    request.file_name = name.get().c_str();
    request.bitmap = target->record();
    request.row_callback = TakeRow;
    request.user_value = token.value();
    request.host_value = token.value();
    Result<const FilterLibrary*> library = filter.get();  // loaded by InspectOpen
    if (!library.ok()) return library.error();
    const int32_t status = (*library)->load()(&request);
    if (status == kHostStopped && !context.failure.ok()) {
        return MakeError(path + ": " + context.failure.error().message);
    }
    // Outside the filter's shape: what the page decoder found wrong with the file is the reason.
    if (status == FLT_ERR_UNSUPPORTED && damage) return *damage;
    if (status != FLT_SUCCESS) return FilterError(path, "decoding failed", status);
    if (context.next_row != info->height) {
        return MakeError(path + ": the filter delivered " + std::to_string(context.next_row) +
                         " of " + std::to_string(info->height) + " rows");
    }
    if (Status finished = sink.Finish(); !finished) return finished.error();
    return info;
}

// --- Saving ------------------------------------------------------------------------------

struct SaveContext {
    RowSource* source = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    int start_calls = 0;
    int end_calls = 0;
    Status failure;
};

SaveContext* FindSave(uint32_t token) {
    return static_cast<SaveContext*>(CallbackToken::Find(token));
}

// The image to save is the request's bitmap itself.
int32_t StartSave(HostBitmap* bitmap, HostBitmap** image_out, uint32_t, uint32_t*, uint32_t*,
                  uint32_t, uint32_t value_14, uint32_t, uint32_t*) {
    SaveContext* context = FindSave(value_14);
    if (context == nullptr || image_out == nullptr) return kHostStopped;
    ++context->start_calls;
    *image_out = bitmap;
    return 1;
}

// Releases what StartSave obtained: nothing but the name of the image.
int32_t EndSave(HostBitmap*, HostBitmap** image, uint32_t* in_out_value, uint32_t*, uint32_t*) {
    if (in_out_value != nullptr) {
        if (SaveContext* context = FindSave(*in_out_value)) ++context->end_calls;
    }
    if (image != nullptr) *image = nullptr;
    return 1;
}

int32_t GiveRow(HostBitmap*, HostBitmap*, uint8_t* buffer, uint32_t row, uint32_t, uint32_t,
                uint32_t value_14, uint32_t, uint32_t) {
    SaveContext* context = FindSave(value_14);
    if (context == nullptr) return kHostStopped;
    if (buffer == nullptr || row >= context->height) {
        context->failure =
            MakeError("the filter asked for row " + std::to_string(row) + " of an image of " +
                      std::to_string(context->height) + " rows");
        return kHostStopped;
    }
    Status status =
        context->source->ReadRow(row, {buffer, static_cast<size_t>(RowBytes(context->width))});
    if (!status) {
        context->failure = status;
        return kHostStopped;
    }
    return 1;
}

struct SaveSettings {
    uint32_t flags = 0;
    int gb_template = 0;
    std::array<AtPixel, 4> at{};
    uint32_t dpi_x = 0;
    uint32_t dpi_y = 0;
};

// One fltSave of the source's rows into the existing, empty file `file_name`.
Status SaveRows(RowSource& source, const std::string& file_name, const std::string& shown_name,
                const SaveSettings& settings, const FilterLibrary& library) {
    const ImageShape shape = source.shape();
    if (shape.width > Image::kMaxSide || shape.height > Image::kMaxSide) {
        return MakeError(source.name() + ": the image is too large to encode (at most " +
                         std::to_string(Image::kMaxSide) + " pixels a side)");
    }
    // A host record of the image's size and resolution, without pixels: the rows come from the
    // source through the row callback. No palette: rows are coded as delivered, 1 = black.
    HostBitmap record{};
    record.size = sizeof(HostBitmap);
    record.width = static_cast<int32_t>(shape.width);
    record.height = static_cast<int32_t>(shape.height);
    record.bytes_per_line = static_cast<int32_t>(RowBytes(shape.width));
    record.palette = nullptr;
    record.layout = HOST_LAYOUT_TOP_DOWN;
    record.x_resolution = settings.dpi_x;
    record.y_resolution = settings.dpi_y;

    SaveContext context;
    context.source = &source;
    context.width = shape.width;
    context.height = shape.height;
    CallbackToken token(&context);

    auto request = std::make_unique<SaveRequest>();
    std::memset(request.get(), 0, sizeof(SaveRequest));
    request->file_name = file_name.c_str();
    request->bitmap = &record;
    request->bits_per_pixel = 1;
    request->in_out_value = token.value();
    request->value_14 = token.value();
    request->start_callback = StartSave;
    request->end_callback = EndSave;
    request->row_callback = GiveRow;
    request->options.flags = settings.flags;
    request->options.gb_template = static_cast<uint8_t>(settings.gb_template);
    for (int i = 0; i < 4; ++i) {
        request->options.at[2 * i] = settings.at[i].x;
        request->options.at[2 * i + 1] = settings.at[i].y;
    }
    const int32_t status = library.save()(request.get());
    if (status == kHostStopped && !context.failure.ok()) return context.failure;
    if (status != FLT_SUCCESS) return FilterError(shown_name, "encoding failed", status);
    // The filter names the image once and ends the save once; anything else is a broken filter.
    if (context.start_calls != 1 || context.end_calls != 1) {
        return MakeError(shown_name + ": the JBIG2 filter did not start and end the save once");
    }
    return {};
}

SaveSettings SettingsFor(const EncodeOptions& options, int gb_template, const ImageShape& shape) {
    SaveSettings settings;
    settings.flags = options.SaveFlags();
    settings.gb_template = gb_template;
    settings.at = options.at ? *options.at : DefaultAtPixels(gb_template);
    if (gb_template != 0) {
        for (int i = 1; i < 4; ++i) settings.at[i] = {};
    }
    settings.dpi_x = options.dpi_x.value_or(shape.dpi_x);
    settings.dpi_y = options.dpi_y.value_or(shape.dpi_y);
    return settings;
}

EncodeStats StatsFor(const SaveSettings& settings, const ImageShape& shape, uint64_t bytes) {
    EncodeStats stats;
    stats.shape = shape;
    stats.shape.dpi_x = settings.dpi_x;
    stats.shape.dpi_y = settings.dpi_y;
    stats.bytes_out = bytes;
    stats.gb_template = settings.gb_template;
    stats.at = settings.at;
    return stats;
}

std::string TempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Serialises the rows of a source for encodes running at once: a source promises rows in any
// order, not from several threads.
class LockedSource final : public RowSource {
  public:
    explicit LockedSource(RowSource& source) : source_(source) {}
    ImageShape shape() const override { return source_.shape(); }
    Status ReadRow(uint32_t y, std::span<uint8_t> out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return source_.ReadRow(y, out);
    }
    std::string name() const override { return source_.name(); }

  private:
    RowSource& source_;
    std::mutex mutex_;
};

// The encodings to try: those the options name (every template with kAutoTemplate), then the
// search's proposals and, with a search, every template with its default AT pixels, so that a
// search never ends larger than --template auto. The first `defaults` are the options' own.
struct Trials {
    std::vector<SaveSettings> settings;
    size_t defaults = 0;
};

Result<Trials> TrialsFor(RowSource& source, const EncodeOptions& options) {
    const ImageShape shape = source.shape();
    Trials trials;
    const int first = options.gb_template == kAutoTemplate ? 0 : options.gb_template;
    const int last = options.gb_template == kAutoTemplate ? 3 : options.gb_template;
    for (int gb_template = first; gb_template <= last; ++gb_template) {
        trials.settings.push_back(SettingsFor(options, gb_template, shape));
    }
    trials.defaults = trials.settings.size();
    Result<std::vector<EncodingProposal>> proposals = ProposeEncodings(source, options.optimize);
    if (!proposals.ok()) return proposals.error();
    auto add = [&](int gb_template, const std::array<AtPixel, 4>& at) {
        EncodeOptions chosen = options;
        chosen.at = at;
        SaveSettings settings = SettingsFor(chosen, gb_template, shape);
        const bool known = std::any_of(
            trials.settings.begin(), trials.settings.end(), [&](const SaveSettings& other) {
                return other.gb_template == settings.gb_template && other.at == settings.at;
            });
        if (!known) trials.settings.push_back(settings);
    };
    for (const EncodingProposal& proposal : *proposals) add(proposal.gb_template, proposal.at);
    if (options.optimize != Optimize::kOff) {
        for (int gb_template = 0; gb_template <= 3; ++gb_template) {
            add(gb_template, DefaultAtPixels(gb_template));
        }
    }
    return trials;
}

// Encodes every trial into temporary files beside `target` (at once, when there are several
// and a search asked for them) and returns the smallest with its stats; the options' own
// encodings come first and win ties.
Result<std::pair<AtomicOutput, EncodeStats>> EncodeSmallest(RowSource& source,
                                                            const std::string& target,
                                                            const EncodeOptions& options,
                                                            const FilterLibrary& library) {
    if (Status status = CheckEncodeOptions(options); !status) return status.error();
    const ImageShape shape = source.shape();
    Result<Trials> trials = TrialsFor(source, options);
    if (!trials.ok()) return trials.error();
    const size_t count = trials->settings.size();
    std::vector<Result<AtomicOutput>> outputs;
    for (size_t i = 0; i < count; ++i) {
        outputs.push_back(AtomicOutput::Create(target));
        if (!outputs.back().ok()) return outputs.back().error();
    }
    std::vector<Status> results(count);
    LockedSource shared(source);
    const unsigned threads = options.optimize == Optimize::kOff ? 1 : ProcessorCount();
    ParallelFor(count, threads, [&](size_t i) {
        results[i] = SaveRows(count > 1 ? shared : source, outputs[i]->temp_path(), target,
                              trials->settings[i], library);
    });
    std::optional<size_t> best;
    std::vector<uint64_t> sizes(count);
    for (size_t i = 0; i < count; ++i) {
        if (!results[i]) return results[i].error();
        sizes[i] = FileSize(outputs[i]->temp_path());
        if (!best || sizes[i] < sizes[*best]) best = i;
    }
    EncodeStats stats = StatsFor(trials->settings[*best], shape, sizes[*best]);
    stats.coded_bytes = sizes[*best];
    if (options.optimize != Optimize::kOff) {
        stats.default_bytes = *std::min_element(sizes.begin(), sizes.begin() + trials->defaults);
    }
    return std::pair<AtomicOutput, EncodeStats>(std::move(outputs[*best]).value(), stats);
}

}  // namespace

std::array<AtPixel, 4> DefaultAtPixels(int gb_template) {
    switch (gb_template) {
        case 0:
            return {{{3, -1}, {-3, -1}, {2, -2}, {-2, -2}}};
        case 1:
            return {{{3, -1}, {0, 0}, {0, 0}, {0, 0}}};
        default:
            return {{{2, -1}, {0, 0}, {0, 0}, {0, 0}}};
    }
}

std::string AtPixelsText(const std::array<AtPixel, 4>& at, int gb_template) {
    std::string text;
    for (int i = 0; i < AtPixelCount(gb_template); ++i) {
        if (!text.empty()) text += ' ';
        text += "(" + std::to_string(at[i].x) + "," + std::to_string(at[i].y) + ")";
    }
    return text;
}

uint32_t EncodeOptions::SaveFlags() const {
    uint32_t flags = 0;
    if (no_marker) flags |= FLT_SAVE_NO_END_MARKER;
    if (no_file_header) flags |= FLT_SAVE_NO_FILE_HEADER;
    if (no_end_of_page) flags |= FLT_SAVE_NO_END_OF_PAGE;
    if (no_end_of_file) flags |= FLT_SAVE_NO_END_OF_FILE;
    if (tpgdon) flags |= FLT_SAVE_TPGDON;
    return flags;
}

Status CheckEncodeOptions(const EncodeOptions& options) {
    if (options.gb_template != kAutoTemplate &&
        (options.gb_template < 0 || options.gb_template > 3)) {
        return MakeError("the template must be 0, 1, 2, 3 or auto, not " +
                         std::to_string(options.gb_template));
    }
    if (options.at) {
        // With kAutoTemplate all four are used, by GBTEMPLATE 0.
        const int count =
            options.gb_template == 1 || options.gb_template == 2 || options.gb_template == 3 ? 1
                                                                                             : 4;
        for (int i = 0; i < count; ++i) {
            const AtPixel at = (*options.at)[i];
            if (!AtPixelIsCausal(at)) {
                return MakeError("AT pixel A" + std::to_string(i + 1) + " = (" +
                                 std::to_string(at.x) + "," + std::to_string(at.y) +
                                 ") names a pixel not yet coded: it must lie above the row "
                                 "(Y < 0) or to the left on it (Y = 0, X < 0)");
            }
        }
    }
    return {};
}

namespace {

Result<Jbig2Info> InspectFile(const std::string& path, FilterSource& filter) {
    Result<UniqueFd> fd = OpenForReading(path);
    if (!fd.ok()) return fd.error();
    ReopenName name(*fd, path);
    return InspectOpen(*fd, name, path, filter);
}

Result<Jbig2Info> DecodeFile(const std::string& path, RowSink& sink, const DecodeOptions& options,
                             FilterSource& filter) {
    Result<UniqueFd> fd = OpenForReading(path);
    if (!fd.ok()) return fd.error();
    ReopenName name(*fd, path);
    return DecodeOpen(*fd, name, path, sink, options, filter);
}

}  // namespace

Result<Jbig2Info> InspectJbig2(const std::string& path, const FilterLibrary& library) {
    FilterSource filter(library);
    return InspectFile(path, filter);
}

Result<Jbig2Info> InspectJbig2(const std::string& path) {
    FilterSource filter;
    return InspectFile(path, filter);
}

Result<Jbig2Info> DecodeJbig2(const std::string& path, RowSink& sink, const DecodeOptions& options,
                              const FilterLibrary& library) {
    FilterSource filter(library);
    return DecodeFile(path, sink, options, filter);
}

Result<Jbig2Info> DecodeJbig2(const std::string& path, RowSink& sink,
                              const DecodeOptions& options) {
    FilterSource filter;
    return DecodeFile(path, sink, options, filter);
}

Result<Jbig2Info> InspectJbig2Bytes(std::span<const uint8_t> bytes, const std::string& name,
                                    const FilterLibrary& library) {
    Result<UniqueFd> fd = InMemoryFile(bytes, name);
    if (!fd.ok()) return fd.error();
    ReopenName reopen(ProcFdName(*fd));
    FilterSource filter(library);
    return InspectOpen(*fd, reopen, name, filter);
}

Result<Jbig2Info> DecodeJbig2Bytes(std::span<const uint8_t> bytes, const std::string& name,
                                   RowSink& sink, const DecodeOptions& options,
                                   const FilterLibrary& library) {
    Result<UniqueFd> fd = InMemoryFile(bytes, name);
    if (!fd.ok()) return fd.error();
    ReopenName reopen(ProcFdName(*fd));
    FilterSource filter(library);
    return DecodeOpen(*fd, reopen, name, sink, options, filter);
}

Result<EncodeStats> EncodeJbig2File(RowSource& source, const std::string& path,
                                    const EncodeOptions& options, const FilterLibrary& library) {
    if (options.symbols) {
        EncodeStats stats;
        auto bytes = EncodeSymbolSource(source, options, library, &stats);
        if (!bytes.ok()) return bytes.error();
        if (Status written = WriteWholeFile(path, *bytes); !written) return written.error();
        return stats;
    }
    auto best = EncodeSmallest(source, path, options, library);
    if (!best.ok()) return best.error();
    if (Status status = best->first.Commit(); !status) return status.error();
    return best->second;
}

Result<std::vector<uint8_t>> EncodeJbig2Bytes(RowSource& source, const EncodeOptions& options,
                                              const FilterLibrary& library, EncodeStats* stats) {
    if (options.symbols) return EncodeSymbolSource(source, options, library, stats);
    auto best = EncodeSmallest(source, TempDirectory() + "/jb2-encode.jb2", options, library);
    if (!best.ok()) return best.error();
    Result<std::vector<uint8_t>> bytes = ReadWholeFile(best->first.temp_path());
    if (!bytes.ok()) return bytes.error();
    if (stats != nullptr) *stats = best->second;
    return bytes;
}

void SetRecordedDpi(EncodeOptions& options, const ImageShape& shape) {
    if (options.dpi_x) return;
    const bool known = shape.dpi_x != 0 && shape.dpi_y != 0;
    options.dpi_x = known ? shape.dpi_x : kDefaultDpi;
    options.dpi_y = known ? shape.dpi_y : kDefaultDpi;
}

Result<PdfPage> EncodePdfPage(RowSource& source, const EncodeOptions& options,
                              const FilterLibrary& library, bool allow_tpgdon, EncodeStats* stats) {
    const std::string name = source.name();
    if (options.tpgdon && !allow_tpgdon) {
        return MakeError(name +
                         ": TPGDON is refused for PDF output: PDF readers follow T.88's "
                         "context numbering and may decode such a stream into other pixels. "
                         "Leave out --tpgdon, or add --force if the PDF is only read by this "
                         "filter");
    }
    const ImageShape shape = source.shape();
    if (shape.width == 0 || shape.height == 0) {
        return MakeError(name + ": a PDF page cannot hold an image of " +
                         std::to_string(shape.width) + " x " + std::to_string(shape.height) +
                         " pixels");
    }
    EncodeOptions pdf_options = options;
    pdf_options.no_file_header = true;
    pdf_options.no_end_of_page = true;
    pdf_options.no_end_of_file = true;
    EncodeStats encoded;
    Result<std::vector<uint8_t>> segments =
        EncodeJbig2Bytes(source, pdf_options, library, &encoded);
    if (!segments.ok()) return segments.error();
    if (stats != nullptr) *stats = encoded;
    return PdfPage{std::move(*segments), shape.width, shape.height, encoded.shape.dpi_x,
                   encoded.shape.dpi_y};
}

Result<EncodeStats> EncodeJbig2Pdf(RowSource& source, const std::string& path,
                                   const EncodeOptions& options, const FilterLibrary& library,
                                   bool allow_tpgdon) {
    EncodeStats stats;
    Result<PdfPage> page = EncodePdfPage(source, options, library, allow_tpgdon, &stats);
    if (!page.ok()) return page.error();
    if (Status written = WriteJbig2PdfDocument(path, {&*page, 1}); !written) {
        return written.error();
    }
    stats.bytes_out = FileSize(path);
    return stats;
}

Result<EncodeOptions> ChooseEncoding(RowSource& source, const EncodeOptions& options,
                                     const FilterLibrary& library) {
    if (options.optimize == Optimize::kOff) return options;
    auto best = EncodeSmallest(source, TempDirectory() + "/jb2-choice.jb2", options, library);
    if (!best.ok()) return best.error();
    EncodeOptions chosen = options;
    chosen.optimize = Optimize::kOff;
    chosen.gb_template = best->second.gb_template;
    chosen.at = best->second.at;
    return chosen;
}

Result<EncodeOptions> ChooseEncoding(const Image& image, const EncodeOptions& options) {
    auto library = FilterLibrary::Shared();
    if (!library.ok()) return library.error();
    ImageSource source(image);
    return ChooseEncoding(source, options, **library);
}

Result<Image> ReadJbig2(const std::string& path, const DecodeOptions& options) {
    ImageSink sink;
    Result<Jbig2Info> info = DecodeJbig2(path, sink, options);
    if (!info.ok()) return info.error();
    return std::move(sink.image());
}

Result<EncodeStats> WriteJbig2(const std::string& path, const Image& image,
                               const EncodeOptions& options) {
    auto library = FilterLibrary::Shared();
    if (!library.ok()) return library.error();
    ImageSource source(image, path);
    return EncodeJbig2File(source, path, options, **library);
}

Result<std::vector<uint8_t>> EncodeJbig2(const Image& image, const EncodeOptions& options) {
    auto library = FilterLibrary::Shared();
    if (!library.ok()) return library.error();
    ImageSource source(image);
    return EncodeJbig2Bytes(source, options, **library);
}

}  // namespace jb2host
