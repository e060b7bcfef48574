#include "mmr/mmr_decoder.h"

#include <cstring>

#include "host/status.h"
#include "mmr/mmr_codes.h"

namespace jb2 {

namespace {

// The coded bits, most significant first, read through a 64-bit register; past the end of the
// data it reads 0 bits, and `position` tells how far the decoding went, so that a row that
// needed them is found out.
struct BitReader {
    const uint8_t* data;
    size_t size;
    size_t next_byte;  // first byte not yet in the register
    uint64_t bits;     // the next `count` bits at the top
    uint32_t count;
    uint64_t position;  // bits taken

    void Refill() {
        while (count <= 56) {
            const uint64_t byte = next_byte < size ? data[next_byte] : 0;
            ++next_byte;
            bits |= byte << (56 - count);
            count += 8;
        }
    }
    // The next n (at most 32) bits, without taking them.
    uint32_t Peek(uint32_t n) {
        if (count < n) Refill();
        return static_cast<uint32_t>(bits >> (64 - n));
    }
    void Skip(uint32_t n) {
        bits <<= n;
        count -= n;
        position += n;
    }
};

inline constexpr uint32_t kNoRun = 0xFFFFFFFF;

// A run length of one colour: make-up codes, then a terminating code. kNoRun for bits that
// start no code.
uint32_t ReadRun(BitReader& reader, uint32_t black) {
    uint32_t run = 0;
    for (;;) {
        const uint16_t entry = black ? kBlackLookup[reader.Peek(kBlackLookupBits)]
                                     : kWhiteLookup[reader.Peek(kWhiteLookupBits)];
        const uint32_t length = entry >> 12;
        if (length == 0) return kNoRun;
        reader.Skip(length);
        const uint32_t part = entry & 0xFFF;
        run += part;
        if (part < 64) return run;
        // Make-up codes add at most 2560 each; a run past any width is refused by the caller
        // long before this could overflow.
        if (run > 0x40000000u) return kNoRun;
    }
}

// Black pixels [from, to) of a row that is white there.
void FillBlack(uint8_t* row, uint32_t from, uint32_t to) {
    if (from >= to) return;
    uint32_t first = from >> 3;
    const uint32_t last = (to - 1) >> 3;
    const uint8_t head = static_cast<uint8_t>(0xFFu >> (from & 7));
    const uint8_t tail = static_cast<uint8_t>(0xFF00u >> (((to - 1) & 7) + 1));
    if (first == last) {
        row[first] |= head & tail;
        return;
    }
    row[first] |= head;
    ++first;
    if (last > first) std::memset(row + first, 0xFF, last - first);
    row[last] |= tail;
}

inline constexpr uint64_t kLongestCode = kBlackLookupBits;

// T.6's EOFB: two EOL codes (000000000001 twice).
inline constexpr uint32_t kEofb = 0x001001;

}  // namespace

int32_t DecodeMmrBitmap(const Allocator& allocator, const uint8_t* data, size_t size,
                        uint32_t width, uint32_t height, Bitmap* out, size_t* used) {
    *used = 0;
    int32_t status = CreateBitmap(allocator, width, height, 0, out);
    if (status != FLT_SUCCESS) return status;
    if (width == 0 || height == 0) return FLT_SUCCESS;

    // The changing elements of the reference row and of the row being decoded, each followed
    // by `width` three times, so that b1 and b2 can always be read. A row has at most width + 1
    // changes (runs of 0 aside); the slots hold width + 3 and the three.
    const uint64_t wanted_slots = uint64_t{width} + 6;
    const size_t slots = wanted_slots <= SIZE_MAX / 8 ? static_cast<size_t>(wanted_slots) : 0;
    uint32_t* const changes =
        slots == 0 ? nullptr
                   : static_cast<uint32_t*>(AllocateArray(allocator, 2 * slots, sizeof(uint32_t)));
    if (changes == nullptr) {
        FreeBitmap(allocator, out);
        return FLT_ERR_NO_MEMORY;
    }
    uint32_t* reference = changes;
    uint32_t* coding = changes + slots;
    // The row above the first is white: no changes.
    reference[0] = reference[1] = reference[2] = width;

    BitReader reader{data, size, 0, 0, 0, 0};
    const uint64_t available = uint64_t{size} * 8;
    uint32_t y = 0;
    status = FLT_SUCCESS;
    for (; y < height && status == FLT_SUCCESS; ++y) {
        uint32_t count = 0;
        uint32_t a0 = 0;
        bool at_start = true;  // a0 stands before the first pixel
        uint32_t color = 0;    // of the pixels from a0 on: 0 white, 1 black
        uint32_t k = 0;        // index of b1 in the reference changes
        while (a0 < width || at_start) {
            // b1: the first change of the reference row right of a0 to the colour opposite
            // a0's, that is at an even index for a white a0; b2 the change after it.
            while (k > 0 && reference[k - 1] > a0) --k;
            if (!at_start) {
                while (reference[k] <= a0) ++k;
            }
            if ((k & 1) != color) ++k;
            const uint32_t b1 = reference[k];
            // Modes that add changes without moving a0 (runs of 0) cannot run the row's
            // changes past their slots.
            if (uint64_t{count} + 2 > uint64_t{width} + 3) {
                status = FLT_ERR_UNSUPPORTED;
                break;
            }
            const ModeEntry mode = kModeLookup[reader.Peek(7)];
            if (mode.mode == kModePass) {
                reader.Skip(mode.length);
                const uint32_t b2 = reference[k + 1];
                if (b2 > width) {
                    status = FLT_ERR_UNSUPPORTED;
                    break;
                }
                // The pixels up to b2 keep a0's colour.
                a0 = b2;
                at_start = false;
                continue;
            }
            if (mode.mode == kModeHorizontal) {
                reader.Skip(mode.length);
                const uint32_t first = ReadRun(reader, color);
                const uint32_t second = first == kNoRun ? kNoRun : ReadRun(reader, color ^ 1);
                if (second == kNoRun || first > width - a0 || second > width - a0 - first) {
                    status = FLT_ERR_UNSUPPORTED;
                    break;
                }
                const uint32_t a1 = a0 + first;
                coding[count++] = a1;
                coding[count++] = a1 + second;
                a0 = a1 + second;
                at_start = false;
                continue;
            }
            if (mode.mode == kModeVertical) {
                reader.Skip(mode.length);
                const int64_t a1 = int64_t{b1} + mode.offset;
                if (a1 < (at_start ? 0 : int64_t{a0}) || a1 > int64_t{width}) {
                    status = FLT_ERR_UNSUPPORTED;
                    break;
                }
                a0 = static_cast<uint32_t>(a1);
                coding[count++] = a0;
                color ^= 1;
                at_start = false;
                continue;
            }
            if (mode.mode == kModeInvalid && at_start && count == 0 && reader.Peek(24) == kEofb) {
                // EOFB before the last row: T.6's end of the page; the rows left stay white.
                reader.Skip(24);
                y = height;
                break;
            }
            // Extension codes, EOLs inside the data and bits that start no code.
            status = FLT_ERR_UNSUPPORTED;
            break;
        }
        if (status != FLT_SUCCESS || y == height) break;
        if (a0 > width) {
            status = FLT_ERR_UNSUPPORTED;
            break;
        }
        if (reader.position > available) {
            status = FLT_ERR_INCOMPLETE;
            break;
        }
        uint8_t* const row = BitmapRow(*out, y);
        for (uint32_t i = 0; i + 1 < count; i += 2) FillBlack(row, coding[i], coding[i + 1]);
        if ((count & 1) != 0) FillBlack(row, coding[count - 1], width);
        // The decoded row becomes the reference of the next.
        coding[count] = coding[count + 1] = coding[count + 2] = width;
        uint32_t* const swap = reference;
        reference = coding;
        coding = swap;
    }
    if (status == FLT_SUCCESS && reader.Peek(24) == kEofb) reader.Skip(24);
    // A code that failed within the longest code's reach of the end may be one that was cut.
    if (status == FLT_ERR_UNSUPPORTED && reader.position + kLongestCode > available) {
        status = FLT_ERR_INCOMPLETE;
    }
    if (status == FLT_SUCCESS && reader.position > available) status = FLT_ERR_INCOMPLETE;
    Release(allocator, changes);
    if (status != FLT_SUCCESS) {
        FreeBitmap(allocator, out);
        return status;
    }
    const uint64_t bytes = (reader.position + 7) / 8;
    *used = static_cast<size_t>(bytes < size ? bytes : size);
    return FLT_SUCCESS;
}

}  // namespace jb2
