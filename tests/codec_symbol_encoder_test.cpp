// The symbol encoder's parts on small fixtures: the marks a page holds (8-connected, with
// their boxes and pixels), the classes they fall into, and the arithmetic integer coders read
// back by the decoding procedures of T.88 Annex A over the MQ decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/bitmap.h"
#include "common/malloc_allocator.h"
#include "format/templates.h"
#include "host/status.h"
#include "mq/integer_encoder.h"
#include "mq/memory_sink.h"
#include "mq/mq_decoder.h"
#include "symbol_encoder/dictionary_encoder.h"
#include "symbol_encoder/mark_classes.h"
#include "symbol_encoder/marks.h"
#include "symbol_encoder/symbol_page_encoder.h"
#include "symbols/symbol_dictionary.h"

namespace {

const jb2::Allocator& kAllocator = jb2::kMallocAllocator;

// A page drawn with '#' for black, every row padded to the widest.
struct Page {
    jb2::Bitmap bitmap{};
    explicit Page(const std::vector<std::string>& rows) {
        size_t width = 1;
        for (const std::string& row : rows) width = std::max(width, row.size());
        EXPECT_EQ(jb2::CreateBitmap(kAllocator, static_cast<uint32_t>(width),
                                    static_cast<uint32_t>(rows.size()), 0, &bitmap),
                  FLT_SUCCESS);
        for (uint32_t y = 0; y < rows.size(); ++y) {
            for (uint32_t x = 0; x < rows[y].size(); ++x) {
                if (rows[y][x] == '#') jb2::SetPixel(&bitmap, x, y, 1);
            }
        }
    }
    ~Page() { jb2::FreeBitmap(kAllocator, &bitmap); }
};

struct Box {
    uint32_t x, y, width, height, pixels;
    bool operator==(const Box&) const = default;
};

TEST(SymbolEncoderMarks, ComponentsAreEightConnectedWithTheirBoxes) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        uint32_t max_side;
        std::vector<Box> marks;  // in raster order of the first pixel
        std::vector<bool> has_bitmap;
    };
    const Case cases[] = {
        {"empty", {"    ", "    "}, 64, {}, {}},
        {"diagonal joins", {"#  ", " # ", "  #"}, 64, {{0, 0, 3, 3, 3}}, {true}},
        {"anti-diagonal joins", {"  #", " # ", "#  "}, 64, {{0, 0, 3, 3, 3}}, {true}},
        {"gap of one column splits", {"# #"}, 64, {{0, 0, 1, 1, 1}, {2, 0, 1, 1, 1}}, {true, true}},
        {"U shape joins below", {"#   #", "#   #", "#####"}, 64, {{0, 0, 5, 3, 9}}, {true}},
        {"nested: ring and dot",
         {"#####", "#   #", "# # #", "#   #", "#####"},
         64,
         {{0, 0, 5, 5, 16}, {2, 2, 1, 1, 1}},
         {true, true}},
        {"too large for a symbol",
         {"######", "      ", "##    "},
         4,
         {{0, 0, 6, 1, 6}, {0, 2, 2, 1, 2}},
         {false, true}},
        {"edges of the page",
         {"#      #", "        ", "#      #"},
         64,
         {{0, 0, 1, 1, 1}, {7, 0, 1, 1, 1}, {0, 2, 1, 1, 1}, {7, 2, 1, 1, 1}},
         {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page page(c.rows);
        jb2::MarkSet marks{};
        ASSERT_EQ(jb2::FindMarks(kAllocator, page.bitmap, c.max_side, &marks), FLT_SUCCESS);
        ASSERT_EQ(marks.count, c.marks.size());
        for (uint32_t i = 0; i < marks.count; ++i) {
            const jb2::Mark& m = marks.marks[i];
            EXPECT_EQ((Box{m.x, m.y, m.width, m.height, m.pixels}), c.marks[i]) << "mark " << i;
            EXPECT_EQ(m.bitmap.data != nullptr, c.has_bitmap[i]) << "mark " << i;
            if (m.bitmap.data == nullptr) continue;
            // The mark's bitmap holds its own pixels only: each is black on the page, and
            // they add up to its pixel count.
            uint32_t black = 0;
            for (uint32_t y = 0; y < m.height; ++y) {
                for (uint32_t x = 0; x < m.width; ++x) {
                    if (!jb2::GetPixel(m.bitmap, x, y)) continue;
                    ++black;
                    EXPECT_EQ(jb2::GetPixel(page.bitmap, m.x + x, m.y + y), 1u);
                }
            }
            EXPECT_EQ(black, m.pixels);
        }
        jb2::FreeMarks(kAllocator, &marks);
    }
}

TEST(SymbolEncoderClasses, IdenticalMarksShareASymbolAndNearOnesAreRefined) {
    // Marks 0 and 2 are the same 'o'; mark 1 is an 'o' with one pixel more; mark 3 a bar.
    Page page({" ###    ###    ###    #", "#   #  #   #  #   #   #", "#   #  #  ##  #   #   #",
               " ###    ###    ###    #"});
    jb2::MarkSet marks{};
    ASSERT_EQ(jb2::FindMarks(kAllocator, page.bitmap, 64, &marks), FLT_SUCCESS);
    ASSERT_EQ(marks.count, 4u);
    jb2::MarkClasses classes{};
    ASSERT_EQ(jb2::ClassifyMarks(kAllocator, marks, {48, 300, 0}, &classes), FLT_SUCCESS);
    EXPECT_EQ(classes.count, 2u);
    const jb2::MarkMatch* m = classes.matches;
    EXPECT_EQ(m[0].class_index, m[1].class_index);
    EXPECT_EQ(m[0].class_index, m[2].class_index);
    EXPECT_NE(m[0].class_index, m[3].class_index);
    EXPECT_EQ(m[0].exact, 1u);
    EXPECT_EQ(m[1].exact, 0u);
    EXPECT_EQ(m[2].exact, 1u);
    EXPECT_EQ(classes.symbol_mark[m[0].class_index], 0u);
    EXPECT_EQ(classes.members[m[0].class_index], 3u);
    // The refined mark differs from its symbol in one pixel at the alignment found.
    EXPECT_EQ(
        jb2::MarkDifference(marks.marks[1].bitmap, marks.marks[0].bitmap, m[1].dx, m[1].dy, 100),
        1u);
    // With no difference allowed, the near mark is a class of its own.
    jb2::MarkClasses strict{};
    ASSERT_EQ(jb2::ClassifyMarks(kAllocator, marks, {0, 0, 0}, &strict), FLT_SUCCESS);
    EXPECT_EQ(strict.count, 3u);
    // The first two marks fixed as symbols (a shared dictionary's): each keeps a class of its
    // own, though near enough to be one, and the third mark joins the first's, exactly.
    jb2::MarkClasses fixed{};
    ASSERT_EQ(jb2::ClassifyMarks(kAllocator, marks, {48, 300, 2}, &fixed), FLT_SUCCESS);
    EXPECT_EQ(fixed.count, 3u);
    EXPECT_EQ(fixed.matches[0].class_index, 0u);
    EXPECT_EQ(fixed.matches[1].class_index, 1u);
    EXPECT_EQ(fixed.matches[2].class_index, 0u);
    EXPECT_EQ(fixed.matches[2].exact, 1u);
    EXPECT_EQ(fixed.symbol_mark[1], 1u);
    jb2::FreeMarkClasses(kAllocator, &fixed);
    jb2::FreeMarkClasses(kAllocator, &strict);
    jb2::FreeMarkClasses(kAllocator, &classes);
    jb2::FreeMarks(kAllocator, &marks);
}

// A page coded alone with its candidates gives the bytes EncodeSymbolPage gives and the
// candidates CollectSymbolCandidates gives: the same marks and classes, found once.
TEST(SymbolEncoderPages, CodedAloneWithItsCandidatesAsEachApart) {
    Page page({" ###    ###    ###    #    ###", "#   #  #   #  #   #   #   #   ",
               "#   #  #  ##  #   #   #   #   ", " ###    ###    ###    #    ###"});
    const jb2::SymbolPageParams params = jb2::DefaultSymbolPageParams();
    jb2::SymbolPageEncoding apart = jb2::EmptyPageEncoding(kAllocator);
    jb2::SymbolPageEncoding together = jb2::EmptyPageEncoding(kAllocator);
    jb2::SymbolCandidates collected{}, with{};
    ASSERT_EQ(jb2::EncodeSymbolPage(kAllocator, page.bitmap, params, &apart), FLT_SUCCESS);
    ASSERT_EQ(jb2::CollectSymbolCandidates(kAllocator, page.bitmap, params, &collected),
              FLT_SUCCESS);
    ASSERT_EQ(jb2::EncodeSymbolPageAndCandidates(kAllocator, page.bitmap, params, &together, &with),
              FLT_SUCCESS);
    const auto bytes = [](const jb2::MemorySink& sink) {
        return std::vector<uint8_t>(sink.data, sink.data + sink.size);
    };
    EXPECT_EQ(bytes(together.dictionary), bytes(apart.dictionary));
    EXPECT_EQ(bytes(together.text_region), bytes(apart.text_region));
    EXPECT_EQ(together.residue_pixels, apart.residue_pixels);
    EXPECT_EQ(together.instance_count, 5u);
    ASSERT_EQ(with.count, collected.count);
    EXPECT_EQ(with.count, 3u);
    for (uint32_t i = 0; i < with.count; ++i) {
        EXPECT_EQ(with.uses[i], collected.uses[i]) << i;
        const jb2::Bitmap& a = with.symbols[i];
        const jb2::Bitmap& b = collected.symbols[i];
        ASSERT_EQ(a.width, b.width) << i;
        ASSERT_EQ(a.height, b.height) << i;
        EXPECT_EQ(jb2::MarkDifference(a, b, 0, 0, 1000), 0u) << i;
    }
    jb2::FreeSymbolCandidates(kAllocator, &with);
    jb2::FreeSymbolCandidates(kAllocator, &collected);
    jb2::FreeSymbolPageEncoding(kAllocator, &together);
    jb2::FreeSymbolPageEncoding(kAllocator, &apart);
}

// An allocator that refuses every allocation after the first `left`, and counts the blocks
// still held.
struct RationedAllocator {
    size_t left = 0;
    size_t held = 0;
    jb2::Allocator allocator{&Allocate, &Release, this, nullptr, nullptr};

    static void* Allocate(void* context, size_t bytes) {
        auto* self = static_cast<RationedAllocator*>(context);
        if (self->left == 0) return nullptr;
        --self->left;
        ++self->held;
        return std::malloc(bytes);
    }
    static void Release(void* context, void* block) {
        if (block == nullptr) return;
        --static_cast<RationedAllocator*>(context)->held;
        std::free(block);
    }
};

// Run short of memory at every allocation in turn, coding a page with its candidates fails
// with FLT_ERR_NO_MEMORY and holds nothing, encoding nor candidates.
TEST(SymbolEncoderPages, CodingWithCandidatesShortOfMemoryHoldsNothing) {
    Page page({" ###    ###    ###    #", "#   #  #   #  #   #   #", "#   #  #  ##  #   #   #",
               " ###    ###    ###    #"});
    const jb2::SymbolPageParams params = jb2::DefaultSymbolPageParams();
    for (size_t allowed = 0;; ++allowed) {
        RationedAllocator rationed;
        rationed.left = allowed;
        jb2::SymbolPageEncoding encoding{};
        jb2::SymbolCandidates candidates{};
        const int32_t status = jb2::EncodeSymbolPageAndCandidates(rationed.allocator, page.bitmap,
                                                                  params, &encoding, &candidates);
        if (status == FLT_SUCCESS) {
            EXPECT_EQ(candidates.count, 2u);
            jb2::FreeSymbolCandidates(rationed.allocator, &candidates);
            jb2::FreeSymbolPageEncoding(rationed.allocator, &encoding);
            EXPECT_EQ(rationed.held, 0u);
            EXPECT_GT(allowed, 5u);
            break;
        }
        ASSERT_EQ(status, FLT_ERR_NO_MEMORY) << allowed;
        EXPECT_EQ(rationed.held, 0u) << "with " << allowed << " allocations";
        EXPECT_EQ(candidates.count, 0u);
        ASSERT_LT(allowed, 10000u);
    }
}

// A class whose members all differ from each other gets the majority of their pixels as its
// symbol, a bitmap none of them has, and every member is refined against it.
TEST(SymbolEncoderClasses, MembersThatAllDifferShareTheirMajorityAsSymbol) {
    // Eight 5 x 5 frames, each missing one pixel of the frame, a different one each time: the
    // majority is the whole frame, which none of them is.
    constexpr uint32_t kFrames = 8;
    const uint32_t missing[kFrames][2] = {{2, 0}, {4, 2}, {2, 4}, {0, 2},
                                          {1, 0}, {4, 1}, {3, 4}, {0, 3}};
    std::vector<std::string> rows(5, std::string(kFrames * 8, ' '));
    for (uint32_t i = 0; i < kFrames; ++i) {
        for (uint32_t y = 0; y < 5; ++y) {
            for (uint32_t x = 0; x < 5; ++x) {
                const bool frame = x == 0 || y == 0 || x == 4 || y == 4;
                if (frame && !(x == missing[i][0] && y == missing[i][1])) rows[y][i * 8 + x] = '#';
            }
        }
    }
    Page apart(rows);
    jb2::MarkSet marks{};
    ASSERT_EQ(jb2::FindMarks(kAllocator, apart.bitmap, 64, &marks), FLT_SUCCESS);
    ASSERT_EQ(marks.count, kFrames);
    jb2::MarkClasses classes{};
    ASSERT_EQ(jb2::ClassifyMarks(kAllocator, marks, {64, 300, 0}, &classes), FLT_SUCCESS);
    ASSERT_EQ(classes.count, 1u);
    const jb2::Bitmap& symbol = classes.symbols[0];
    ASSERT_EQ(symbol.width, 5u);
    ASSERT_EQ(symbol.height, 5u);
    for (uint32_t y = 0; y < 5; ++y) {
        for (uint32_t x = 0; x < 5; ++x) {
            const bool frame = x == 0 || y == 0 || x == 4 || y == 4;
            EXPECT_EQ(jb2::GetPixel(symbol, x, y), frame ? 1u : 0u) << x << "," << y;
        }
    }
    for (uint32_t i = 0; i < kFrames; ++i) {
        const jb2::MarkMatch& m = classes.matches[i];
        EXPECT_EQ(m.exact, 0u) << i;
        EXPECT_EQ(jb2::MarkDifference(marks.marks[i].bitmap, symbol, m.dx, m.dy, 100), 1u) << i;
    }
    jb2::FreeMarkClasses(kAllocator, &classes);
    jb2::FreeMarks(kAllocator, &marks);
}

// A generic dictionary and a refinement dictionary referring to it read back, through the
// dictionary decoder, into the symbols they were coded from: references of other sizes, at
// shifts, in several height classes, and an ID of each input.
TEST(SymbolEncoderDictionaries, RefinementDictionaryDecodesIntoItsSymbols) {
    Page a({" ### ", "#   #", "#   #", "#   #", " ### "});
    Page b({"#### ", "#   #", "#### ", "#   #", "#### "});
    Page c({"#", "#", "#", "#", "#", "#", "#"});
    const jb2::Bitmap* ordered[] = {&a.bitmap, &b.bitmap, &c.bitmap};  // by height, then width
    uint32_t bits[3] = {};
    jb2::MemorySink ordered_sink = jb2::MakeMemorySink(kAllocator);
    ASSERT_EQ(jb2::EncodeGenericDictionary(kAllocator, ordered, 3, bits, ordered_sink),
              FLT_SUCCESS);
    for (uint32_t bit : bits) EXPECT_GT(bit, 0u);
    jb2::SymbolDictionary decoded{};
    jb2::SymbolDictionaryInputs none{nullptr, 0, nullptr, 0, nullptr, 1u << 20};
    ASSERT_EQ(jb2::DecodeSymbolDictionary(kAllocator, ordered_sink.data, ordered_sink.size, none,
                                          &decoded),
              FLT_SUCCESS);
    ASSERT_EQ(decoded.count, 3u);
    auto same = [](const jb2::Bitmap& x, const jb2::Bitmap& y) {
        if (x.width != y.width || x.height != y.height) return false;
        for (uint32_t v = 0; v < x.height; ++v) {
            for (uint32_t u = 0; u < x.width; ++u) {
                if (jb2::GetPixel(x, u, v) != jb2::GetPixel(y, u, v)) return false;
            }
        }
        return true;
    };
    for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(same(decoded.symbols[i], *ordered[i])) << i;

    // Near shapes: an 'o' one pixel wider, a 'b' with a pixel less, a taller bar, by height.
    Page wide_o({" #### ", "#    #", "#    #", "#    #", " #### "});
    Page thin_b({"#### ", "#   #", "###  ", "#   #", "#### "});
    Page tall_bar({"#", "#", "#", "#", "#", "#", "#", "#"});
    const jb2::Bitmap* refined_symbols[] = {&thin_b.bitmap, &wide_o.bitmap, &tall_bar.bitmap};
    const jb2::RefinedSymbol refined[] = {{1, 0, 0}, {0, 1, 0}, {2, 0, -1}};
    const jb2::Bitmap* references[] = {&decoded.symbols[0], &decoded.symbols[1],
                                       &decoded.symbols[2]};
    // Each refinement template, and the smaller of the two when left to the encoder.
    for (uint8_t forced : {uint8_t{0}, uint8_t{1}, jb2::kAnyRefinementTemplate}) {
        SCOPED_TRACE(static_cast<int>(forced));
        uint8_t sdr_template = forced;
        jb2::MemorySink refinements = jb2::MakeMemorySink(kAllocator);
        ASSERT_EQ(jb2::EncodeRefinementDictionary(kAllocator, refined_symbols, refined, 3,
                                                  references, 3, refinements, &sdr_template),
                  FLT_SUCCESS);
        if (forced != jb2::kAnyRefinementTemplate) {
            EXPECT_EQ(sdr_template, forced);
        }
        jb2::SymbolDictionary second{};
        jb2::SymbolDictionaryInputs from_first{references, 3, nullptr, 0, nullptr, 1u << 20};
        ASSERT_EQ(jb2::DecodeSymbolDictionary(kAllocator, refinements.data, refinements.size,
                                              from_first, &second),
                  FLT_SUCCESS);
        ASSERT_EQ(second.count, 3u) << "exports its new symbols only";
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(same(second.symbols[i], *refined_symbols[i])) << i;
        }
        jb2::FreeSymbolDictionary(kAllocator, &second);
        jb2::FreeMemorySink(refinements);
    }
    // A reference past the inputs is refused.
    const jb2::RefinedSymbol out_of_range[] = {{3, 0, 0}};
    jb2::MemorySink refused = jb2::MakeMemorySink(kAllocator);
    EXPECT_EQ(jb2::EncodeRefinementDictionary(kAllocator, refined_symbols, out_of_range, 1,
                                              references, 3, refused),
              FLT_ERR_INVALID_PARAMETER);
    // So is a template the dictionary has not (SDTEMPLATE 0 to 3, SDRTEMPLATE 0 and 1), which
    // is left as given, and nothing is written.
    for (uint8_t bad : {uint8_t{2}, uint8_t{3}, uint8_t{4}, uint8_t{0xFE}}) {
        SCOPED_TRACE(static_cast<int>(bad));
        uint8_t sdr_template = bad;
        EXPECT_EQ(jb2::EncodeRefinementDictionary(kAllocator, refined_symbols, refined, 3,
                                                  references, 3, refused, &sdr_template),
                  FLT_ERR_INVALID_PARAMETER);
        EXPECT_EQ(sdr_template, bad);
        if (bad < 4) continue;
        uint8_t sd_template = bad;
        EXPECT_EQ(jb2::EncodeGenericDictionary(kAllocator, ordered, 3, bits, refused, &sd_template),
                  FLT_ERR_INVALID_PARAMETER);
        EXPECT_EQ(sd_template, bad);
    }
    EXPECT_EQ(refused.size, 0u);
    jb2::FreeSymbolDictionary(kAllocator, &decoded);
    jb2::FreeMemorySink(refused);
    jb2::FreeMemorySink(ordered_sink);
}

// T.88 A.2 and A.3, the decoding procedures the encoders mirror.
struct IntegerReader {
    jb2::MqDecoder d{};
    uint32_t Bit(uint8_t* contexts, uint32_t cx) {
        d.contexts = contexts;
        return static_cast<uint32_t>(jb2::MqDecode(&d, cx));
    }
    // Returns false for OOB.
    bool Integer(uint8_t* contexts, int64_t* value) {
        uint32_t prev = 1;
        auto bit = [&]() {
            const uint32_t b = Bit(contexts, prev);
            prev = prev < 256 ? (prev << 1) | b : (((prev << 1) | b) & 511) | 256;
            return b;
        };
        const uint32_t sign = bit();
        static constexpr uint32_t kBits[6] = {2, 4, 6, 8, 12, 32};
        static constexpr int64_t kOffset[6] = {0, 4, 20, 84, 340, 4436};
        uint32_t range = 0;
        while (range < 5 && bit() == 1) ++range;
        int64_t v = 0;
        for (uint32_t i = 0; i < kBits[range]; ++i) v = (v << 1) | bit();
        v += kOffset[range];
        if (sign && v == 0) return false;
        *value = sign ? -v : v;
        return true;
    }
    uint32_t SymbolId(uint8_t* contexts, uint32_t length) {
        uint32_t prev = 1;
        for (uint32_t i = 0; i < length; ++i) prev = (prev << 1) | Bit(contexts, prev);
        return prev - (1u << length);
    }
};

TEST(SymbolEncoderIntegers, IaxAndIaidReadBackThroughTheDecodingProcedures) {
    const int64_t kOob = INT64_MIN;
    const std::vector<int64_t> values = {
        0,  1,   3,    4,    19,    20,   83, 84,    339,   340,  4435,      4436,          -1,
        -4, -20, kOob, -339, 65535, kOob, 2,  -4436, 99999, kOob, INT32_MAX, INT32_MIN + 1, 7,
        0};
    std::vector<uint8_t> iax(jb2::kIntegerContexts), iaid(1u << 5), states(jb2::kContextCount);
    jb2::MemorySink sink = jb2::MakeMemorySink(kAllocator);
    jb2::MqEncoder e{};
    e.contexts = states.data();
    jb2::MqInitEncoder(e, jb2::kContextCount);
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] == kOob) {
            jb2::EncodeIntegerOob(e, iax.data(), sink);
        } else {
            jb2::EncodeInteger(e, iax.data(), sink, static_cast<int32_t>(values[i]));
        }
        jb2::EncodeSymbolId(e, iaid.data(), sink, static_cast<uint32_t>(i * 7 % 32), 5);
    }
    jb2::MqFlush(e, sink);
    jb2::PutOutputByte(sink, 0xFF);
    jb2::PutOutputByte(sink, 0xAC);
    ASSERT_FALSE(sink.failed);

    std::vector<uint8_t> read_iax(jb2::kIntegerContexts), read_iaid(1u << 5);
    IntegerReader reader;
    std::vector<uint8_t> init_states(jb2::kContextCount);
    reader.d.contexts = init_states.data();  // cleared by the initialisation, then per coder
    jb2::MqInitDecoder(&reader.d);
    reader.d.next = sink.data;
    reader.d.end = sink.data + sink.size;
    for (size_t i = 0; i < values.size(); ++i) {
        int64_t value = 0;
        const bool present = reader.Integer(read_iax.data(), &value);
        if (values[i] == kOob) {
            EXPECT_FALSE(present) << "value " << i;
        } else {
            EXPECT_TRUE(present) << "value " << i;
            EXPECT_EQ(value, values[i]) << "value " << i;
        }
        EXPECT_EQ(reader.SymbolId(read_iaid.data(), 5), i * 7 % 32) << "symbol ID " << i;
    }
    jb2::FreeMemorySink(sink);
}

}  // namespace
