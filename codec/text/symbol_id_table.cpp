/*
 * Turns a run-length coded list of code lengths into a Huffman table whose decoded values are
 * symbol IDs. A temporary table built from 35 four-bit lengths decodes the stream; its values
 * below 32 are code lengths, and the rest repeat a length over several symbols. The reader is
 * shared by every step, so the order of reads is the format itself. Both temporaries are released
 * before the function returns, whether or not decoding succeeded.
 */
#include "text/symbol_id_table.h"

#include "host/status.h"

namespace jb2 {

namespace {

constexpr uint32_t kRunCodeCount = 35;
constexpr int32_t kRepeatPrevious = 32;  // the first of the repeat codes

// Run codes 32 (the previous length, 3 + 2 bits times), 33 (length 0, 3 + 3 bits times) and
// 34 (length 0, 11 + 7 bits times).
struct RunCode {
    uint32_t extra_bits;
    uint32_t base;
};
// Indexed by run code minus 32: code 33 with extra bits 5 gives 3 + 5 = 8 zero lengths.
constexpr RunCode kRuns[3] = {{2, 3}, {3, 3}, {7, 11}};

}  // namespace

int32_t ReadSymbolIdTable(const Allocator& allocator, BitReader* reader, uint32_t symbol_count,
                          HuffmanTable** out) {
    *out = nullptr;
    HuffmanLine run_lines[kRunCodeCount];
    for (uint32_t i = 0; i < kRunCodeCount; ++i) {
        uint32_t length;
        if (!ReadBits(reader, 4, &length)) return FLT_ERR_INCOMPLETE;
        run_lines[i] = HuffmanLine{int32_t(i), uint8_t(length), 0, kHuffmanNormal};
    }
    HuffmanTable* run_table = nullptr;
    int32_t status = BuildHuffmanTable(allocator, run_lines, kRunCodeCount, &run_table);
    if (status != FLT_SUCCESS) return status;

    auto* lines =
        static_cast<HuffmanLine*>(AllocateArray(allocator, symbol_count, sizeof(HuffmanLine)));
    // A null array is an error only when symbols were asked for.
    if (lines == nullptr && symbol_count != 0) {
        FreeHuffmanTable(allocator, run_table);
        return FLT_ERR_NO_MEMORY;
    }
    uint32_t filled = 0;
    while (filled < symbol_count) {
        int32_t code = 0;
        status = HuffmanDecode(reader, *run_table, &code);
        if (status != FLT_SUCCESS) break;
        uint32_t length = uint32_t(code);
        uint32_t repeat = 1;
        if (code >= kRepeatPrevious) {
            const RunCode& run = kRuns[code - kRepeatPrevious];
            uint32_t extra;
            if (!ReadBits(reader, run.extra_bits, &extra)) {
                status = FLT_ERR_INCOMPLETE;
                break;
            }
            repeat = run.base + extra;
            if (code == kRepeatPrevious) {
                // Code 32 copies the preceding entry, so it cannot come first.
                if (filled == 0) {
                    status = FLT_ERR_UNSUPPORTED;
                    break;
                }
                length = lines[filled - 1].prefix_length;
            } else {
                length = 0;
            }
        }
        // Keeps the fill loop inside `lines`; subtracting cannot wrap, because filled <
        // symbol_count here. With 10 symbols and 8 filled, a run of 11 exceeds the 2 left and is
        // rejected.
        if (repeat > symbol_count - filled) {
            status = FLT_ERR_UNSUPPORTED;
            break;
        }
        for (uint32_t k = 0; k < repeat; ++k, ++filled)
            lines[filled] = HuffmanLine{int32_t(filled), uint8_t(length), 0, kHuffmanNormal};
        status = FLT_SUCCESS;
    }
    FreeHuffmanTable(allocator, run_table);
    if (status == FLT_SUCCESS) {
        AlignToByte(reader);
        status = BuildHuffmanTable(allocator, lines, symbol_count, out);
    }
    Release(allocator, lines);
    // The out-of-band status is internal to Huffman decoding, so callers get invalid data instead.
    return status == kHuffmanOutOfBand ? FLT_ERR_UNSUPPORTED : status;
}

}  // namespace jb2
