// A small reader of JBIG2 files for the codec's tests: walks the segments of a file of either
// organisation (T.88 7.2, Annex D) and parses the page information and generic region segments
// that the region decoders' tests need, so that a region's coded data can be handed to a
// decoder alone. Not a page decoder: no striping, no page information.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bitmap.h"

namespace jbig2_test {

struct Segment {
    uint32_t number = 0;
    uint8_t type = 0;
    std::vector<uint8_t> data;  // empty for an unknown data length
    bool unknown_length = false;
};

struct GenericRegion {
    uint32_t width = 0, height = 0, x = 0, y = 0;
    uint8_t combination = 0;  // the external combination operator (T.88 7.4.1.5)
    bool mmr = false;
    uint8_t gb_template = 0;
    bool tpgdon = false;
    bool extended = false;
    int8_t at[24] = {};
    std::vector<uint8_t> coded;  // the data after the region's header
};

std::vector<uint8_t> ReadFile(const std::string& path);

// Every segment of a JBIG2 file (the file header first); false when the file is malformed.
bool ReadSegments(const std::vector<uint8_t>& file, std::vector<Segment>* segments);

// A generic region segment's data (types 36, 38, 39) parsed; false when it is too short.
bool ParseGenericRegion(const Segment& segment, GenericRegion* region);

// A sequential file whose generic regions of GBTEMPLATE 0 with the nominal AT pixels (MQ) are
// rewritten to the extended template with its nominal AT pixels (T.88 Table 5), which gathers
// the same pixels; with `declare` the file header says that 12-pixel templates are used (T.88
// D.4.2 bit 2), as T.88 requires. Empty when the file is not such a file or holds no such
// region.
std::vector<uint8_t> WithExtendedTemplate(const std::vector<uint8_t>& file, bool declare = true);

// A P4 PBM file as a bitmap whose rows are `stride` = (width + 7) / 8 bytes.
struct Pbm {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rows;
};
bool ReadPbm(const std::string& path, Pbm* pbm);

// The bitmap's rows as PBM rows (stride (width + 7) / 8).
std::vector<uint8_t> BitmapRows(const jb2::Bitmap& bitmap);

}  // namespace jbig2_test
