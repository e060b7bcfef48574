#include "support/jbig2_segments.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace jbig2_test {

namespace {

constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kUnknownLength = 0xFFFFFFFF;
constexpr uint8_t kEndOfFile = 51;

struct Cursor {
    const std::vector<uint8_t>& bytes;
    size_t at;
    bool ok = true;
    uint32_t Read(int count) {
        if (at + count > bytes.size()) {
            ok = false;
            return 0;
        }
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = value << 8 | bytes[at++];
        return value;
    }
};

// One segment header (T.88 7.2.2 to 7.2.7).
bool ReadHeader(Cursor& c, Segment* segment, uint32_t* length) {
    segment->number = c.Read(4);
    const uint32_t flags = c.Read(1);
    segment->type = flags & 0x3F;
    uint32_t referred = c.Read(1);
    if ((referred >> 5) == 7) {
        c.at -= 1;
        referred = c.Read(4) & 0x1FFFFFFF;
        c.at += (referred + 8) / 8;
    } else {
        referred >>= 5;
    }
    const int number_bytes = segment->number <= 256 ? 1 : segment->number <= 65536 ? 2 : 4;
    c.at += size_t{referred} * number_bytes;
    c.Read((flags & 0x40) ? 4 : 1);
    *length = c.Read(4);
    segment->unknown_length = *length == kUnknownLength;
    return c.ok;
}

bool TakeData(Cursor& c, Segment* segment, uint32_t length) {
    if (segment->unknown_length) return true;
    if (c.at + length > c.bytes.size()) return false;
    segment->data.assign(c.bytes.begin() + c.at, c.bytes.begin() + c.at + length);
    c.at += length;
    return true;
}

}  // namespace

std::vector<uint8_t> WithExtendedTemplate(const std::vector<uint8_t>& file, bool declare) {
    static constexpr int8_t kNominalAt0[8] = {3, -1, -3, -1, 2, -2, -2, -2};
    static constexpr int8_t kNominalExtended[24] = {-2, 0, 0,  -2, -2, -1, -1, -2, 1,  -2, 2,  -1,
                                                    -3, 0, -4, 0,  2,  -2, 3,  -1, -2, -2, -3, -1};
    constexpr size_t kRegionInfo = 17;
    if (file.size() < 9 || std::memcmp(file.data(), kFileId, 8) != 0 || (file[8] & 1) == 0) {
        return {};
    }
    std::vector<uint8_t> out(file.begin(), file.begin() + 9);
    if (declare) out[8] |= 0x04;
    Cursor c{file, 9};
    if ((file[8] & 0x02) == 0) c.Read(4);
    out.insert(out.end(), file.begin() + 9, file.begin() + static_cast<long>(c.at));
    bool rewritten = false;
    while (c.at < file.size()) {
        const size_t start = c.at;
        Segment segment;
        uint32_t length = 0;
        if (!ReadHeader(c, &segment, &length) || segment.unknown_length ||
            c.at + length > file.size()) {
            return {};
        }
        const uint8_t* data = file.data() + c.at;
        const bool generic = segment.type == 36 || segment.type == 38 || segment.type == 39;
        if (generic && length >= kRegionInfo + 9 && (data[kRegionInfo] & 0x17) == 0 &&
            std::memcmp(data + kRegionInfo + 1, kNominalAt0, 8) == 0) {
            out.insert(out.end(), file.begin() + static_cast<long>(start),
                       file.begin() + static_cast<long>(c.at) - 4);
            const uint32_t longer = length + 16;
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(longer >> shift));
            out.insert(out.end(), data, data + kRegionInfo);
            out.push_back(data[kRegionInfo] | 0x10);
            out.insert(out.end(), kNominalExtended, kNominalExtended + 24);
            out.insert(out.end(), data + kRegionInfo + 9, data + length);
            rewritten = true;
        } else {
            out.insert(out.end(), file.begin() + static_cast<long>(start),
                       file.begin() + static_cast<long>(c.at + length));
        }
        c.at += length;
    }
    return rewritten ? out : std::vector<uint8_t>{};
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool ReadSegments(const std::vector<uint8_t>& file, std::vector<Segment>* segments) {
    segments->clear();
    if (file.size() < 9 || std::memcmp(file.data(), kFileId, 8) != 0) return false;
    const uint8_t flags = file[8];
    Cursor c{file, 9};
    if ((flags & 0x02) == 0) c.Read(4);  // the number of pages
    const bool sequential = (flags & 0x01) != 0;
    if (sequential) {
        while (c.at < file.size()) {
            Segment segment;
            uint32_t length = 0;
            if (!ReadHeader(c, &segment, &length) || !TakeData(c, &segment, length)) return false;
            segments->push_back(std::move(segment));
            if (segments->back().unknown_length) break;
        }
        return true;
    }
    // Random access: every header, then every segment's data in the same order.
    std::vector<uint32_t> lengths;
    while (c.at < file.size()) {
        Segment segment;
        uint32_t length = 0;
        if (!ReadHeader(c, &segment, &length)) return false;
        segments->push_back(std::move(segment));
        lengths.push_back(length);
        if (segments->back().type == kEndOfFile) break;
    }
    for (size_t i = 0; i < segments->size(); ++i) {
        if (!TakeData(c, &(*segments)[i], lengths[i])) return false;
    }
    return true;
}

bool ParseGenericRegion(const Segment& segment, GenericRegion* region) {
    Cursor c{segment.data, 0};
    region->width = c.Read(4);
    region->height = c.Read(4);
    region->x = c.Read(4);
    region->y = c.Read(4);
    region->combination = static_cast<uint8_t>(c.Read(1) & 7);
    const uint32_t flags = c.Read(1);
    region->mmr = (flags & 1) != 0;
    region->gb_template = (flags >> 1) & 3;
    region->tpgdon = (flags & 8) != 0;
    region->extended = (flags & 16) != 0;
    const int at_bytes = region->mmr ? 0 : region->gb_template != 0 ? 2 : region->extended ? 24 : 8;
    for (int i = 0; i < at_bytes; ++i) region->at[i] = static_cast<int8_t>(c.Read(1));
    if (!c.ok) return false;
    region->coded.assign(segment.data.begin() + c.at, segment.data.end());
    return true;
}

bool ReadPbm(const std::string& path, Pbm* pbm) {
    const std::vector<uint8_t> file = ReadFile(path);
    std::string text(file.begin(), file.end());
    std::istringstream in(text);
    std::string magic;
    in >> magic >> pbm->width >> pbm->height;
    if (magic != "P4" || !in) return false;
    const size_t start = static_cast<size_t>(in.tellg()) + 1;
    const size_t bytes = size_t{(pbm->width + 7) / 8} * pbm->height;
    if (start + bytes > file.size()) return false;
    pbm->rows.assign(file.begin() + start, file.begin() + start + bytes);
    return true;
}

std::vector<uint8_t> BitmapRows(const jb2::Bitmap& bitmap) {
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < bitmap.height; ++y) {
        const uint8_t* row = jb2::BitmapRow(bitmap, y);
        rows.insert(rows.end(), row, row + bitmap.stride);
    }
    return rows;
}

}  // namespace jbig2_test
