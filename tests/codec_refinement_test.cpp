// Generic refinement decoding: regions coded here pixel by pixel from the templates of T.88
// Figures 12 and 13 (with TPGRON's typical rows) decode back exactly, at any reference offset,
// with custom AT pixels, several regions in one coded stream; AT pixels not yet decoded are
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/bitmap.h"
#include "common/malloc_allocator.h"
#include "host/status.h"
#include "mq/mq_decoder.h"
#include "refinement/refinement_region.h"
#include "support/decode_mq.h"

namespace {

constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;

struct Offset {
    int x, y;
};
// The template's pixels: in the region (already decoded) and in the reference, relative to
// (x, y) and to (x - dx, y - dy). The AT pixels come first.
struct Template {
    std::vector<Offset> region, reference;
};

Template TemplateOf(const jb2::RefinementParams& p) {
    if (p.gr_template == 0)
        return {{{p.at[0], p.at[1]}, {0, -1}, {1, -1}, {-1, 0}},
                {{p.at[2], p.at[3]},
                 {0, -1},
                 {1, -1},
                 {-1, 0},
                 {0, 0},
                 {1, 0},
                 {-1, 1},
                 {0, 1},
                 {1, 1}}};
    return {{{-1, -1}, {0, -1}, {1, -1}, {-1, 0}},
            {{0, -1}, {-1, 0}, {0, 0}, {1, 0}, {0, 1}, {1, 1}}};
}

// A context number of the encoder's own: any one-to-one numbering codes the same.
uint32_t ContextAt(const Template& t, const jb2::Bitmap& region, const jb2::RefinementParams& p,
                   int64_t x, int64_t y) {
    uint32_t context = 0;
    for (const Offset& o : t.region)
        context = context << 1 | jb2::GetPixel(region, x + o.x, y + o.y);
    for (const Offset& o : t.reference)
        context = context << 1 | jb2::GetPixel(*p.reference, x - p.dx + o.x, y - p.dy + o.y);
    return context;
}

// The context with only the reference pixel itself set (T.88 Figures 14 and 15).
uint32_t TypicalContext(const Template& t) {
    for (size_t i = 0; i < t.reference.size(); ++i)
        if (t.reference[i].x == 0 && t.reference[i].y == 0)
            return 1u << (t.reference.size() - 1 - i);
    return 0;
}

// -1 when the 3 x 3 reference pixels around (x - dx, y - dy) differ, else their value.
int Uniform(const jb2::RefinementParams& p, int64_t x, int64_t y) {
    const uint32_t centre = jb2::GetPixel(*p.reference, x - p.dx, y - p.dy);
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i)
            if (jb2::GetPixel(*p.reference, x - p.dx + i, y - p.dy + j) != centre) return -1;
    return static_cast<int>(centre);
}

// Codes `target` as a refinement of p.reference (T.88 6.3.5.6 seen from the encoder).
void EncodeRefinement(decode_test::MemoryMqEncoder* mq, const jb2::Bitmap& target,
                      const jb2::RefinementParams& p) {
    const Template t = TemplateOf(p);
    uint32_t typical = 0;
    for (int64_t y = 0; y < target.height; ++y) {
        if (p.tpgron) {
            bool row_typical = true;
            for (int64_t x = 0; x < target.width && row_typical; ++x) {
                const int u = Uniform(p, x, y);
                row_typical = u < 0 || uint32_t(u) == jb2::GetPixel(target, x, y);
            }
            mq->Encode(TypicalContext(t), typical ^ uint32_t(row_typical));
            typical = row_typical;
        }
        for (int64_t x = 0; x < target.width; ++x) {
            if (typical && Uniform(p, x, y) >= 0) continue;
            mq->Encode(ContextAt(t, target, p, x, y), jb2::GetPixel(target, x, y));
        }
    }
}

jb2::Bitmap RandomBitmap(uint32_t width, uint32_t height, std::mt19937* random) {
    jb2::Bitmap bitmap{};
    EXPECT_EQ(jb2::CreateBitmap(kAllocator, width, height, 0, &bitmap), FLT_SUCCESS);
    // Blobs, so that typical prediction finds uniform neighbourhoods.
    for (int blob = 0; blob < 12; ++blob) {
        const uint32_t cx = (*random)() % width, cy = (*random)() % height;
        const uint32_t r = 1 + (*random)() % 6;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
                    jb2::SetPixel(&bitmap, x, y, 1);
    }
    return bitmap;
}

// The reference moved by (dx, dy) with a few pixels flipped: what a refinement codes.
jb2::Bitmap Refined(const jb2::RefinementParams& p, std::mt19937* random) {
    jb2::Bitmap target{};
    EXPECT_EQ(jb2::CreateBitmap(kAllocator, p.width, p.height, 0, &target), FLT_SUCCESS);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            uint32_t pixel = jb2::GetPixel(*p.reference, int64_t(x) - p.dx, int64_t(y) - p.dy);
            if ((*random)() % 23 == 0) pixel ^= 1;
            jb2::SetPixel(&target, x, y, pixel);
        }
    return target;
}

struct Case {
    const char* name;
    uint32_t width, height;
    uint8_t gr_template, tpgron;
    int8_t at[4];
    int32_t dx, dy;
};

constexpr Case kCases[] = {
    {"template 0, nominal AT", 37, 23, 0, 0, {-1, -1, -1, -1}, 0, 0},
    {"template 0, TPGRON", 37, 23, 0, 1, {-1, -1, -1, -1}, 0, 0},
    {"template 0, custom AT, offset", 70, 9, 0, 0, {-3, -2, 2, 1}, -3, 2},
    {"template 0, custom AT, TPGRON", 64, 30, 0, 1, {5, -1, -4, 3}, 2, -1},
    {"template 0, AT on the row", 45, 17, 0, 1, {-9, 0, 0, -2}, 1, 1},
    {"template 0, far AT", 130, 12, 0, 0, {-128, -1, 127, -128}, 0, 0},
    {"template 1", 33, 40, 1, 0, {}, 0, 0},
    {"template 1, TPGRON, offset", 97, 21, 1, 1, {}, 9, -4},
    {"one column", 1, 25, 0, 1, {-1, -1, -1, -1}, 0, 1},
    {"reference far off", 20, 10, 1, 1, {}, 200, 0},
};

jb2::MqDecoder StartDecoder(std::vector<uint8_t>* block, const std::vector<uint8_t>& data) {
    jb2::MqDecoder mq{};
    mq.contexts = block->data();
    jb2::MqInitDecoder(&mq);
    mq.next = data.data();
    mq.end = data.data() + data.size();
    return mq;
}

TEST(CodecRefinement, RegionsDecodeBackWithEveryTemplateOffsetAndTypicalPrediction) {
    std::mt19937 random(11);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        jb2::Bitmap reference = RandomBitmap(c.width + 3, c.height + 2, &random);
        jb2::RefinementParams p{
            c.width,    c.height, c.gr_template, c.tpgron, {c.at[0], c.at[1], c.at[2], c.at[3]},
            &reference, c.dx,     c.dy};
        // Two regions coded one after the other in one stream, each with its own contexts.
        jb2::Bitmap first = Refined(p, &random), second = Refined(p, &random);
        decode_test::MemoryMqEncoder encoder;
        EncodeRefinement(&encoder, first, p);
        std::fill(encoder.contexts.begin(), encoder.contexts.end(), 0);
        EncodeRefinement(&encoder, second, p);
        const std::vector<uint8_t> data = encoder.Finish(false);

        std::vector<uint8_t> block(jb2::kContextCount);
        jb2::MqDecoder mq = StartDecoder(&block, data);
        std::vector<uint8_t> contexts(jb2::RefinementContextBytes(c.gr_template));
        for (const jb2::Bitmap* expected : {&first, &second}) {
            std::fill(contexts.begin(), contexts.end(), 0);
            jb2::Bitmap out{};
            ASSERT_EQ(jb2::DecodeRefinementBitmap(kAllocator, &mq, contexts.data(), p, &out),
                      FLT_SUCCESS);
            ASSERT_EQ(out.width, c.width);
            ASSERT_EQ(out.height, c.height);
            for (uint32_t y = 0; y < c.height; ++y)
                for (uint32_t x = 0; x < c.width; ++x)
                    ASSERT_EQ(jb2::GetPixel(out, x, y), jb2::GetPixel(*expected, x, y))
                        << "at " << x << "," << y;
            jb2::FreeBitmap(kAllocator, &out);
        }
        EXPECT_EQ(mq.contexts, block.data());
        jb2::FreeBitmap(kAllocator, &first);
        jb2::FreeBitmap(kAllocator, &second);
        jb2::FreeBitmap(kAllocator, &reference);
    }
}

TEST(CodecRefinement, RefusesAtPixelsNotYetDecodedAndUnknownTemplates) {
    jb2::Bitmap reference{};
    ASSERT_EQ(jb2::CreateBitmap(kAllocator, 8, 8, 0, &reference), FLT_SUCCESS);
    const std::vector<uint8_t> data(4, 0);
    std::vector<uint8_t> block(jb2::kContextCount), contexts(jb2::RefinementContextBytes(0));
    struct Refused {
        uint8_t gr_template;
        int8_t a1x, a1y;
    };
    for (const Refused r :
         {Refused{0, 0, 0}, Refused{0, 3, 0}, Refused{0, -1, 1}, Refused{2, -1, -1}}) {
        jb2::MqDecoder mq = StartDecoder(&block, data);
        const jb2::RefinementParams p{8, 8, r.gr_template, 0, {r.a1x, r.a1y, -1, -1}, &reference,
                                      0, 0};
        jb2::Bitmap out{};
        EXPECT_EQ(jb2::DecodeRefinementBitmap(kAllocator, &mq, contexts.data(), p, &out),
                  FLT_ERR_UNSUPPORTED);
        EXPECT_EQ(out.data, nullptr);
    }
    jb2::FreeBitmap(kAllocator, &reference);
}

}  // namespace
