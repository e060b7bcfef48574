/*
 * Turns the lines of a Huffman table, standard or read from a table segment, into a decoding
 * table, and reads bits and coded values with it. BuildHuffmanTable is where both sources meet: it
 * gives each line its code from the prefix lengths alone and fills a lookup indexed by the next
 * bits of the data. HuffmanDecode peeks 32 bits, takes what the lookup entry says, and falls back
 * to a search by length for long codes. It changes only the reader and the value, so a built table
 * can serve many readers. Peeked bits past the end read 0, so each match is checked against
 * BitsLeft before the reader moves.
 */
#include "huffman/huffman_table.h"

#include <cstring>

#include "common/byte_reader.h"
#include "host/status.h"
#include "huffman/standard_tables.h"

namespace jb2 {

namespace {

// Codes up to this many bits are found with one lookup of the next bits; longer ones by their
// length (the codes of one length are consecutive, B.3).
constexpr uint32_t kLookupBitsMax = 10;
// PeekBits delivers 32 bits, so a single peek holds the longest prefix allowed.
constexpr uint32_t kPrefixLengthMax = 32;

// kEntryNone must stay 0: the table is cleared with memset, and entries that no code fills keep
// that kind.
enum EntryKind : uint8_t {
    kEntryNone,   // no code starts with these bits
    kEntryValue,  // the code and its range bits together give `base`
    kEntryRange,  // `base` plus the next range_length bits
    kEntryLower,  // `base` minus the next range_length bits (the lower range line)
    kEntryOob,
    kEntryLong,  // a code longer than the lookup
};

struct LookupEntry {
    int32_t base;
    uint8_t length;  // bits taken: the prefix, and for kEntryValue its range bits
    uint8_t range_length;
    uint8_t kind;
    uint8_t unused;
};

}  // namespace

// One allocation holds this struct, the lookup and the long lines; both pointers point into that
// block and are not released on their own.
struct HuffmanTable {
    uint32_t lookup_bits;
    uint32_t max_length;
    bool has_oob;
    LookupEntry* lookup;  // 1 << lookup_bits entries
    // Codes longer than lookup_bits, by length: their lines in code order.
    uint32_t first_code[kPrefixLengthMax + 1];
    uint32_t length_count[kPrefixLengthMax + 1];
    uint32_t length_start[kPrefixLengthMax + 1];
    HuffmanLine* long_lines;
};

namespace {

// The 32 bits from the reader's position, first bit highest; bits past the end read 0.
inline uint32_t PeekBits(const BitReader& reader) {
    const size_t byte = reader.bit >> 3;
    const uint32_t shift = static_cast<uint32_t>(reader.bit & 7);
    // A whole 8-byte load leaves at least 57 bits after the shift of up to 7, more than the 32
    // returned. Nearer the end, the loop below gathers the bytes one by one to stay inside the
    // data.
    if (byte + 8 <= reader.size) {
        uint64_t word;
        std::memcpy(&word, reader.data + byte, 8);
        word = __builtin_bswap64(word);
        return static_cast<uint32_t>((word << shift) >> 32);
    }
    uint64_t word = 0;
    for (size_t i = 0; i < 8; ++i)
        word = word << 8 | (byte + i < reader.size ? reader.data[byte + i] : 0u);
    return static_cast<uint32_t>((word << shift) >> 32);
}

// A position at or past the end gives 0 instead of an unsigned wrap to a huge count.
inline size_t BitsLeft(const BitReader& reader) {
    const size_t total = reader.size * 8;
    return reader.bit < total ? total - reader.bit : 0;
}

// An upper range line becomes kEntryRange like a normal one, since both add their offset to
// range_low.
LookupEntry EntryForLine(const HuffmanLine& line) {
    LookupEntry entry{line.range_low, line.prefix_length, line.range_length, kEntryRange, 0};
    if (line.kind == kHuffmanLower) entry.kind = kEntryLower;
    if (line.kind == kHuffmanOob) entry.kind = kEntryOob;
    return entry;
}

// Reads the range bits after a line's prefix and forms the value.
inline int32_t FinishValue(BitReader* reader, int32_t base, uint32_t range_length, bool lower,
                           int32_t* value) {
    uint32_t offset = 0;
    if (range_length != 0 && !ReadBits(reader, range_length, &offset)) return FLT_ERR_INCOMPLETE;
    // The sum is formed in 64 bits because a 32-bit offset can carry it outside int32_t in either
    // direction. With base -257 and offset 3, a lower line gives -260.
    const int64_t result = lower ? int64_t{base} - offset : int64_t{base} + offset;
    if (result < INT32_MIN || result > INT32_MAX) return FLT_ERR_UNSUPPORTED;
    *value = static_cast<int32_t>(result);
    return FLT_SUCCESS;
}

// The decoding of a prefix that matched no line: the data may simply have ended.
inline int32_t NoCode(const BitReader& reader, uint32_t bits_needed) {
    return BitsLeft(reader) < bits_needed ? FLT_ERR_INCOMPLETE : FLT_ERR_UNSUPPORTED;
}

}  // namespace

// On failure neither the reader nor the value changes. A count of 0 is answered apart from the
// peek, as a shift by 32 would be undefined.
bool ReadBits(BitReader* reader, uint32_t count, uint32_t* value) {
    if (count > 32 || BitsLeft(*reader) < count) return false;
    *value = count == 0 ? 0 : PeekBits(*reader) >> (32 - count);
    reader->bit += count;
    return true;
}

void AlignToByte(BitReader* reader) {
    // Bit 13 moves to 16, while 16 stays where it is.
    reader->bit = (reader->bit + 7) & ~size_t{7};
}

int32_t BuildHuffmanTable(const Allocator& allocator, const HuffmanLine* lines, uint32_t count,
                          HuffmanTable** out) {
    *out = nullptr;
    // B.3: LENCOUNT, FIRSTCODE, and a check that the codes form a prefix code.
    uint32_t length_count[kPrefixLengthMax + 1] = {};
    uint32_t max_length = 0;
    bool has_oob = false;
    for (uint32_t i = 0; i < count; ++i) {
        const HuffmanLine& line = lines[i];
        if (line.prefix_length > kPrefixLengthMax || line.range_length > 32 ||
            line.kind > kHuffmanOob)
            return FLT_ERR_UNSUPPORTED;
        // A prefix length of 0 means the line has no code. It takes no part in the counts, so an
        // out-of-band line of that kind does not set has_oob either.
        if (line.prefix_length == 0) continue;
        ++length_count[line.prefix_length];
        if (line.prefix_length > max_length) max_length = line.prefix_length;
        if (line.kind == kHuffmanOob) has_oob = true;
    }
    uint32_t first_code[kPrefixLengthMax + 1] = {};
    uint64_t code = 0;
    for (uint32_t length = 1; length <= max_length; ++length) {
        // The first code of a length follows the last code of the length before, with a 0 bit
        // appended. With one code of 1 bit, one of 2 and two of 3, the first codes are 0, 10 and
        // 110.
        code = (code + length_count[length - 1]) * 2;
        // More codes than the length has room for would overlap, so the lines are refused. Too few
        // are accepted; the unused bit patterns then fail when decoded. The comparison needs 64
        // bits, as the limit for length 32 is 2^32.
        if (code + length_count[length] > (uint64_t{1} << length)) return FLT_ERR_UNSUPPORTED;
        first_code[length] = static_cast<uint32_t>(code);
    }

    // At least one lookup bit, even when no line has a code, keeps the shift by 32 - lookup_bits
    // in HuffmanDecode below 32.
    const uint32_t lookup_bits =
        max_length == 0 ? 1 : (max_length < kLookupBitsMax ? max_length : kLookupBitsMax);
    uint32_t long_count = 0;
    for (uint32_t length = lookup_bits + 1; length <= max_length; ++length)
        long_count += length_count[length];
    const size_t lookup_size = size_t{1} << lookup_bits;
    const size_t bytes = sizeof(HuffmanTable) + lookup_size * sizeof(LookupEntry) +
                         size_t{long_count} * sizeof(HuffmanLine);
    auto* table = static_cast<HuffmanTable*>(Allocate(allocator, bytes));
    if (table == nullptr) return FLT_ERR_NO_MEMORY;
    std::memset(table, 0, bytes);
    table->lookup_bits = lookup_bits;
    table->max_length = max_length;
    table->has_oob = has_oob;
    table->lookup = reinterpret_cast<LookupEntry*>(table + 1);
    table->long_lines = reinterpret_cast<HuffmanLine*>(table->lookup + lookup_size);
    uint32_t start = 0;
    for (uint32_t length = 0; length <= kPrefixLengthMax; ++length) {
        table->first_code[length] = first_code[length];
        // Lengths the lookup covers keep a count of 0 here; the search by length begins after
        // them.
        if (length <= lookup_bits) continue;
        table->length_count[length] = length_count[length];
        table->length_start[length] = start;
        start += length_count[length];
    }

    // Assign the codes in the order of the lines and fill the lookup.
    uint32_t next_code[kPrefixLengthMax + 1];
    std::memcpy(next_code, first_code, sizeof next_code);
    uint32_t long_filled[kPrefixLengthMax + 1] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const HuffmanLine& line = lines[i];
        const uint32_t length = line.prefix_length;
        if (length == 0) continue;
        // Lines of equal length get consecutive codes in the order given, so reordering the lines
        // changes what the codes mean.
        const uint32_t line_code = next_code[length]++;
        if (length > lookup_bits) {
            table->long_lines[table->length_start[length] + long_filled[length]++] = line;
            // All long codes that share their first lookup_bits bits write the same marker entry.
            const uint32_t index = line_code >> (length - lookup_bits);
            table->lookup[index] = LookupEntry{0, 0, 0, kEntryLong, 0};
            continue;
        }
        const uint32_t free_bits = lookup_bits - length;
        if (line.kind == kHuffmanNormal && line.range_length <= free_bits) {
            // Prefix and range bits fit the lookup together: the entry holds the value.
            const uint32_t spare = free_bits - line.range_length;
            // With 4 lookup bits, code 10 and one range bit, spare is 1: offset 1 fills entries
            // 1010 and 1011 with range_low + 1 and a length of 3. The spare bits belong to
            // whatever follows and are not consumed.
            for (uint32_t offset = 0; offset < (1u << line.range_length); ++offset) {
                const int64_t value = int64_t{line.range_low} + offset;
                const uint32_t first = ((line_code << line.range_length) | offset) << spare;
                // A value past INT32_MAX does not fail the build; only data that use it are
                // refused.
                const LookupEntry entry =
                    value > INT32_MAX
                        ? LookupEntry{0, 0, 0, kEntryNone, 0}
                        : LookupEntry{static_cast<int32_t>(value),
                                      static_cast<uint8_t>(length + line.range_length), 0,
                                      kEntryValue, 0};
                for (uint32_t k = 0; k < (1u << spare); ++k) table->lookup[first + k] = entry;
            }
            continue;
        }
        const LookupEntry entry = EntryForLine(line);
        const uint32_t first = line_code << free_bits;
        // Every index that begins with the code gets the entry, whatever its remaining bits are.
        for (uint32_t k = 0; k < (1u << free_bits); ++k) table->lookup[first + k] = entry;
    }
    *out = table;
    return FLT_SUCCESS;
}

int32_t BuildStandardHuffmanTable(const Allocator& allocator, uint32_t number, HuffmanTable** out) {
    *out = nullptr;
    // The number indexes the array directly, so its element 0 is never used.
    if (number < 1 || number > 15) return FLT_ERR_INVALID_PARAMETER;
    const StandardHuffmanTable& standard = kStandardHuffmanTables[number];
    return BuildHuffmanTable(allocator, standard.lines, standard.count, out);
}

namespace {

// The lines of a table segment (7.4.13.2); `lines` null only counts them.
bool ReadTableSegmentLines(const uint8_t* data, size_t size, HuffmanLine* lines, uint32_t* count) {
    ByteReader bytes = MakeByteReader(data, size);
    uint8_t flags;
    int32_t low, high;
    if (!ReadU8(&bytes, &flags) || !ReadI32(&bytes, &low) || !ReadI32(&bytes, &high)) return false;
    const bool has_oob = flags & 1;
    // Flags 0x23 give an out-of-band line, 2 bits for each prefix length and 3 for each range
    // length.
    const uint32_t prefix_bits = ((flags >> 1) & 7) + 1;  // HTPS
    const uint32_t range_bits = ((flags >> 4) & 7) + 1;   // HTRS
    // The lower range line starts at HTLOW - 1, which must be a 32-bit value.
    if (low >= high || low == INT32_MIN) return false;
    BitReader reader{bytes.next, BytesLeft(bytes), 0};
    uint32_t n = 0;
    auto put = [&](int32_t range_low, uint32_t prefix, uint32_t range, uint8_t kind) {
        if (lines != nullptr)
            lines[n] = HuffmanLine{range_low, static_cast<uint8_t>(prefix),
                                   static_cast<uint8_t>(range), kind};
        ++n;
    };
    int64_t current = low;
    // Each line starts where the one before ends: from 0, a range length of 3 covers 0 to 7 and
    // the next line starts at 8. Every turn consumes at least 2 bits, so the size of the data
    // bounds the number of lines.
    while (current < high) {
        uint32_t prefix, range;
        if (!ReadBits(&reader, prefix_bits, &prefix) || !ReadBits(&reader, range_bits, &range))
            return false;
        // The fields can be 8 bits wide and hold up to 255, so both are checked before the shift
        // below and the narrowing in `put`.
        if (prefix > kPrefixLengthMax || range > 32) return false;
        put(static_cast<int32_t>(current), prefix, range, kHuffmanNormal);
        current += int64_t{1} << range;
    }
    uint32_t prefix;
    if (!ReadBits(&reader, prefix_bits, &prefix) || prefix > kPrefixLengthMax) return false;
    // Lower, upper, then out-of-band is the order of the fields in the data, and code assignment
    // depends on it.
    put(low - 1, prefix, 32, kHuffmanLower);
    if (!ReadBits(&reader, prefix_bits, &prefix) || prefix > kPrefixLengthMax) return false;
    put(high, prefix, 32, kHuffmanUpper);
    if (has_oob) {
        if (!ReadBits(&reader, prefix_bits, &prefix) || prefix > kPrefixLengthMax) return false;
        put(0, prefix, 0, kHuffmanOob);
    }
    *count = n;
    return true;
}

}  // namespace

int32_t BuildTableSegmentHuffmanTable(const Allocator& allocator, const uint8_t* data, size_t size,
                                      HuffmanTable** out) {
    *out = nullptr;
    uint32_t count = 0;
    // This pass makes every check and gives the size of the array. Data that end early are
    // reported as unsupported too, not as incomplete.
    if (!ReadTableSegmentLines(data, size, nullptr, &count)) return FLT_ERR_UNSUPPORTED;
    auto* lines = static_cast<HuffmanLine*>(AllocateArray(allocator, count, sizeof(HuffmanLine)));
    if (lines == nullptr) return FLT_ERR_NO_MEMORY;
    // The same bytes passed in the first run, so the result needs no second check.
    ReadTableSegmentLines(data, size, lines, &count);
    const int32_t status = BuildHuffmanTable(allocator, lines, count, out);
    // The table holds its own copies of the long lines, so the array can go whether or not the
    // build succeeded.
    Release(allocator, lines);
    return status;
}

void FreeHuffmanTable(const Allocator& allocator, HuffmanTable* table) {
    Release(allocator, table);
}

bool HuffmanTableHasOutOfBand(const HuffmanTable& table) {
    return table.has_oob;
}

// Besides the statuses it returns kHuffmanOutOfBand, which leaves the value unset. When the range
// bits are cut short, the reader already stands after the prefix.
int32_t HuffmanDecode(BitReader* reader, const HuffmanTable& table, int32_t* value) {
    const uint32_t bits = PeekBits(*reader);
    const LookupEntry& entry = table.lookup[bits >> (32 - table.lookup_bits)];
    switch (entry.kind) {
        case kEntryValue:
            if (BitsLeft(*reader) < entry.length) return FLT_ERR_INCOMPLETE;
            reader->bit += entry.length;
            *value = entry.base;
            return FLT_SUCCESS;
        case kEntryRange:
        case kEntryLower:
            if (BitsLeft(*reader) < entry.length) return FLT_ERR_INCOMPLETE;
            reader->bit += entry.length;
            return FinishValue(reader, entry.base, entry.range_length, entry.kind == kEntryLower,
                               value);
        case kEntryOob:
            if (BitsLeft(*reader) < entry.length) return FLT_ERR_INCOMPLETE;
            reader->bit += entry.length;
            return kHuffmanOutOfBand;
        case kEntryLong:
            break;
        default:
            return NoCode(*reader, table.lookup_bits);
    }
    for (uint32_t length = table.lookup_bits + 1; length <= table.max_length; ++length) {
        const uint32_t code = bits >> (32 - length);
        // No shorter code matched, so the code is not below the first of this length. With two
        // codes from 2040 at length 11, 2041 gives index 1; 2042 gives 2, past the count, and the
        // search goes on to length 12, whose codes start at 4084.
        const uint32_t index = code - table.first_code[length];
        if (index >= table.length_count[length]) continue;
        if (BitsLeft(*reader) < length) return FLT_ERR_INCOMPLETE;
        const HuffmanLine& line = table.long_lines[table.length_start[length] + index];
        reader->bit += length;
        if (line.kind == kHuffmanOob) return kHuffmanOutOfBand;
        return FinishValue(reader, line.range_low, line.range_length, line.kind == kHuffmanLower,
                           value);
    }
    return NoCode(*reader, table.max_length);
}

}  // namespace jb2
