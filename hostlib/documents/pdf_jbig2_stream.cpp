// Segment headers (T.88 7.2) of the JBIG2 streams embedded in PDF, and their framing as files.
#include "pdf_jbig2_stream.h"

#include <optional>
#include <string>

#include "jb2host/jbig2/jbig2.h"

namespace jb2host::documents {
namespace {

constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kTypeImmediateGenericRegion = 38;
constexpr uint8_t kTypeImmediateLosslessGenericRegion = 39;
constexpr uint8_t kTypePageInformation = 48;
constexpr uint8_t kTypeEndOfPage = 49;
constexpr uint8_t kTypeEndOfFile = 51;
constexpr uint32_t kUnknownLength = 0xFFFFFFFFu;

// Fields of one header, with numbers already converted from big-endian; header_bytes is the
// distance from the header's start to its data.
struct SegmentHeader {
    uint32_t number = 0;
    uint8_t type = 0;
    uint32_t referred_count = 0;
    uint32_t page = 0;
    uint32_t data_length = 0;
    size_t header_bytes = 0;
};

// What a segment type means for the filter: nullptr when it may appear, else the reason.
const char* RefusalForType(uint8_t type) {
    struct TypeRefusal {
        uint8_t first;
        uint8_t last;
        const char* reason;
    };
    // Both ends of a range are included: type 6 lies in 4 to 7 and reports a text region, while 38
    // and 39 fall between two entries and go on to the accepted list.
    static constexpr TypeRefusal kRefusals[] = {
        {0, 0, "a symbol dictionary"},
        {4, 7, "a text region"},
        {16, 16, "a pattern dictionary"},
        {20, 23, "a halftone region"},
        {36, 36, "an intermediate generic region"},
        {40, 43, "a refinement region"},
        {50, 50, "a striped page (end of stripe)"},
        {52, 52, "profiles"},
        {53, 53, "code tables"},
        {62, 62, "an extension segment"},
    };
    for (const TypeRefusal& refusal : kRefusals) {
        if (type >= refusal.first && type <= refusal.last) return refusal.reason;
    }
    if (type == kTypeImmediateGenericRegion || type == kTypeImmediateLosslessGenericRegion ||
        type == kTypePageInformation || type == kTypeEndOfPage || type == kTypeEndOfFile) {
        return nullptr;
    }
    // A type in neither list, such as 63, is refused too, so a segment passes only when it is
    // named above.
    return "a segment of unknown type";
}

bool IsRegion(uint8_t type) {
    return type == kTypeImmediateGenericRegion || type == kTypeImmediateLosslessGenericRegion;
}

// Does no bounds check, so callers first make sure that `count` bytes exist at `at`; more than
// four would push the leading ones out of the value. Bytes 01 2C give 300.
uint32_t BigEndian(std::span<const uint8_t> bytes, size_t at, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

// The segment header at `at`, or nothing when the bytes end inside it.
std::optional<SegmentHeader> ReadSegmentHeader(std::span<const uint8_t> bytes, size_t at) {
    const size_t size = bytes.size();
    // Testing `at <= size` first keeps the unsigned subtraction from wrapping when `at` has moved
    // past the end.
    auto have = [&](size_t count) { return at <= size && size - at >= count; };
    SegmentHeader header;
    const size_t start = at;
    // Six bytes cover the number (4), the flags (1) and the first byte of the referred count, so
    // the reads down to the count need no further check.
    if (!have(6)) return std::nullopt;
    header.number = BigEndian(bytes, at, 4);
    const uint8_t flags = bytes[at + 4];
    header.type = flags & 0x3F;
    const bool long_page = (flags & 0x40) != 0;
    at += 5;
    uint32_t count = bytes[at] >> 5;
    // A 7 in the top three bits marks the long form: a four-byte field whose low 29 bits hold the
    // count, followed by one retention bit for each referred segment and one for this segment,
    // rounded up to bytes. A count of 10 takes 4 + 18 / 8 = 6 bytes.
    if (count == 7) {
        if (!have(4)) return std::nullopt;
        count = BigEndian(bytes, at, 4) & 0x1FFFFFFFu;
        at += 4 + (uint64_t{count} + 8) / 8;  // and the retention bits
    } else {
        at += 1;
    }
    header.referred_count = count;
    // The width of each referred number depends on this segment's own number: segment 300 with
    // three references spends 3 * 2 = 6 bytes on them.
    const size_t number_bytes = header.number <= 256 ? 1 : header.number <= 65536 ? 2 : 4;
    const uint64_t referred_bytes = uint64_t{count} * number_bytes;
    // The long form may have moved `at` beyond the data, so that is tested before subtracting; the
    // 64-bit product keeps a huge count from wrapping.
    if (at > size || referred_bytes > size - at) return std::nullopt;
    at += referred_bytes;
    const size_t page_bytes = long_page ? 4 : 1;
    if (!have(page_bytes + 4)) return std::nullopt;
    header.page = BigEndian(bytes, at, page_bytes);
    at += page_bytes;
    header.data_length = BigEndian(bytes, at, 4);
    at += 4;
    header.header_bytes = at - start;
    return header;
}

struct StreamFacts {
    bool has_end_of_page = false;
    bool has_end_of_file = false;
    uint32_t page = 1;
    uint32_t last_number = 0;
    size_t end = 0;  // where the segments end (trailing bytes after them are dropped)
};

// Walks the segments from header to header and accepts just one page information segment and one
// generic region, with no references and no unknown lengths. An empty stream fails for want of
// page information.
Result<StreamFacts> ScanStream(std::span<const uint8_t> stream) {
    StreamFacts facts;
    int pages = 0;
    int regions = 0;
    size_t at = 0;
    // Stopping after an end-of-file segment leaves `at` just behind it, which is how trailing
    // bytes are left out.
    while (at < stream.size() && !facts.has_end_of_file) {
        std::optional<SegmentHeader> header = ReadSegmentHeader(stream, at);
        if (!header) return MakeError("the JBIG2 stream ends inside a segment header");
        if (const char* reason = RefusalForType(header->type)) {
            return MakeError(std::string("the JBIG2 stream holds ") + reason);
        }
        if (header->referred_count != 0) {
            return MakeError("a JBIG2 segment refers to other segments");
        }
        // The marker must be caught before the length is used, or it would be taken for a real
        // size of 4294967295 bytes.
        if (header->data_length == kUnknownLength) {
            return MakeError("a JBIG2 segment of unknown length");
        }
        at += header->header_bytes;
        // ReadSegmentHeader has checked that the whole header fits, so `at` is at most the
        // stream's size and the subtraction cannot wrap.
        if (header->data_length > stream.size() - at) {
            return MakeError("the JBIG2 stream ends inside a segment");
        }
        // The generic region flags follow the 17 bytes of region information (T.88 7.4.6.2).
        if (IsRegion(header->type) && header->data_length > 17 && (stream[at + 17] & 0x01) != 0) {
            return MakeError("the JBIG2 generic region is MMR coded");
        }
        at += header->data_length;
        switch (header->type) {
            case kTypePageInformation:
                ++pages;
                facts.page = header->page;
                break;
            case kTypeEndOfPage:
                facts.has_end_of_page = true;
                break;
            case kTypeEndOfFile:
                facts.has_end_of_file = true;
                break;
            default:
                if (IsRegion(header->type)) ++regions;
                break;
        }
        // Kept from the last segment read, so that appended end segments can carry on the
        // numbering.
        facts.last_number = header->number;
    }
    if (pages != 1) return MakeError(pages == 0 ? "no JBIG2 page information" : "several pages");
    if (regions != 1) return MakeError(regions == 0 ? "no generic region" : "several regions");
    facts.end = at;
    return facts;
}

void PutBigEndian(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    // Starts at the highest byte wanted: four bytes use shifts 24, 16, 8 and 0, a single byte only
    // shift 0.
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// An end-of-page or end-of-file segment: no data, no referred segments.
void PutEndSegment(std::vector<uint8_t>& out, uint32_t number, uint8_t type, uint32_t page) {
    // A page above 255 does not fit the one-byte field, so flag 0x40 announces four bytes, the
    // same bit ReadSegmentHeader tests.
    const bool long_page = page > 0xFF;
    PutBigEndian(out, number, 4);
    out.push_back(static_cast<uint8_t>(type | (long_page ? 0x40 : 0x00)));
    out.push_back(0);
    PutBigEndian(out, page, long_page ? 4 : 1);
    PutBigEndian(out, 0, 4);
}

}  // namespace

// Turns an embedded stream into a standalone file: 13 bytes of file header, the scanned segments
// unchanged, then whichever end segments the scan did not find. A stream that ScanStream refuses
// yields its error and no bytes.
Result<std::vector<uint8_t>> FrameJbig2Stream(std::span<const uint8_t> stream) {
    Result<StreamFacts> facts = ScanStream(stream);
    if (!facts.ok()) return facts.error();
    std::vector<uint8_t> file(std::begin(kFileId), std::end(kFileId));
    file.push_back(0x01);  // sequential organisation, page count known
    // The page count can be fixed at 1 because ScanStream refuses any other number of pages.
    PutBigEndian(file, 1, 4);
    file.insert(file.end(), stream.begin(), stream.begin() + static_cast<ptrdiff_t>(facts->end));
    uint32_t number = facts->last_number;
    // The number grows only when a segment is added: if the last one was 2 and both ends are
    // missing, end of page becomes 3 and end of file 4. The latter belongs to no page, hence page
    // 0.
    if (!facts->has_end_of_page) PutEndSegment(file, ++number, kTypeEndOfPage, facts->page);
    if (!facts->has_end_of_file) PutEndSegment(file, ++number, kTypeEndOfFile, 0);
    return file;
}

namespace {

// The name the host library's in-memory decoding gives the data in its messages; taken out
// again, as it means nothing to a reader of a PDF's image report.
constexpr const char* kDataName = "JBIG2 data";

Error WithoutName(Error error) {
    const std::string prefix = std::string(kDataName) + ": ";
    // Searching backwards from position 0 can match only at the start, so the name is kept where
    // it occurs later in a message.
    if (error.message.rfind(prefix, 0) == 0) error.message.erase(0, prefix.size());
    return error;
}

}  // namespace

Status InspectJbig2Bytes(std::span<const uint8_t> file) {
    auto library = FilterLibrary::Shared();
    if (!library.ok()) return library.error();
    // The qualified call picks the host library's function, which shares this one's name; its
    // result is used only for success or failure.
    Result<Jbig2Info> info = jb2host::InspectJbig2Bytes(file, kDataName, **library);
    if (!info.ok()) return WithoutName(info.error());
    return {};
}

Result<Image> DecodeJbig2Bytes(std::span<const uint8_t> file, uint64_t max_pixels) {
    auto library = FilterLibrary::Shared();
    if (!library.ok()) return library.error();
    DecodeOptions options;
    options.max_pixels = max_pixels;
    ImageSink sink;
    Result<Jbig2Info> decoded =
        jb2host::DecodeJbig2Bytes(file, kDataName, sink, options, **library);
    if (!decoded.ok()) return WithoutName(decoded.error());
    // Reached only after a successful decode; the sink is local, so its image can be moved out.
    return std::move(sink.image());
}

}  // namespace jb2host::documents
