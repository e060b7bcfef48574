// The generic region encoder: exact coded bytes of the short cases, typical prediction, the
// rows fetched for AT pixels, inversion, the option tests and the data-length patch.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "encode/generic_region_encoder.h"
#include "mq/mq_encoder.h"
#include "encode/save_context.h"
#include "format/templates.h"
#include "host_kernel_extras.h"
#include "support/encode_support.h"

namespace {

using namespace encode_support;

struct Saved {
    int32_t status;
    SavedFile file;
};

Saved Save(HostBitmap* bitmap, uint32_t flags, uint8_t gb_template, AtPixels at,
           const char* name = "encode.jb2") {
    const std::string path = TempPath(name);
    Saved saved;
    saved.status = SaveBitmap(path, bitmap, flags, gb_template, at);
    saved.file = ParseSavedFile(ReadFileBytes(path), flags);
    std::remove(path.c_str());
    return saved;
}

TEST(EncodeTest, ShortRegionsHaveExactCodedData) {
    struct Case {
        const char* name;
        int32_t width, height;
        uint32_t flags;
        uint8_t gb_template;
        std::vector<uint8_t> coded;
    };
    const Case cases[] = {
        {"height 0, GBTEMPLATE 0", 5, 0, 0, 0, {0xFF, 0x7F, 0xFF, 0xAC}},
        {"height 0, GBTEMPLATE 1", 5, 0, 0, 1, {0xFF, 0x7F, 0xFF, 0xAC}},
        {"height 0, GBTEMPLATE 3, no marker", 5, 0, FLT_SAVE_NO_END_MARKER, 3, {0xFF, 0x7F}},
        {"1 x 1 white", 1, 1, 0, 0, {0x7F, 0xFF, 0xAC}},
        {"1 x 1 white, GBTEMPLATE 2", 1, 1, 0, 2, {0x7F, 0xFF, 0xAC}},
        {"1 x 1 white, no marker", 1, 1, FLT_SAVE_NO_END_MARKER, 0, {0x7F, 0xFF}},
        {"1 x 1 black", 1, 1, 0, 0, {0xFF, 0x7F, 0xFF, 0xAC}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        BitmapPtr bitmap = MakeBitmap(test.width, test.height);
        if (std::strstr(test.name, "black") != nullptr) SetPixel(bitmap.get(), 0, 0, 1);
        const Saved saved =
            Save(bitmap.get(), test.flags, test.gb_template, NominalAt(test.gb_template));
        ASSERT_EQ(saved.status, FLT_SUCCESS);
        ASSERT_TRUE(saved.file.ok);
        EXPECT_EQ(saved.file.coded, test.coded);
        const uint32_t header = test.gb_template == 0 ? 26 : 20;
        EXPECT_EQ(saved.file.data_length, header + test.coded.size());
        EXPECT_EQ(Host().row_calls, test.height);
    }
}

// The code of a TPGDON region whose rows are all typical: one SLTP decision per row.
std::vector<uint8_t> SltpOnlyCode(int gb_template, const std::vector<uint32_t>& decisions) {
    std::vector<uint8_t> contexts(jb2::kContextCount);
    jb2::MqEncoder encoder{};
    encoder.contexts = contexts.data();
    jb2::MqInitEncoder(encoder, jb2::kContextCount);
    MemorySink sink;
    for (uint32_t d : decisions) {
        jb2::MqEncode(encoder, jb2::kGenericTemplates[gb_template].sltp_context, d, sink);
    }
    jb2::MqFlush(encoder, sink);
    if (encoder.b != 0xFF) sink.bytes.push_back(0xFF);
    sink.bytes.push_back(0xAC);
    return sink.bytes;
}

TEST(EncodeTest, TypicalPredictionOfAWhiteImageCodesOneDecisionPerRow) {
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        BitmapPtr bitmap = MakeBitmap(13, 6);
        const Saved saved =
            Save(bitmap.get(), FLT_SAVE_TPGDON, static_cast<uint8_t>(t), NominalAt(t));
        ASSERT_EQ(saved.status, FLT_SUCCESS);
        EXPECT_EQ(saved.file.region_flags & 0x08, 0x08);
        // Row 0 is typical (equal to the white row above the image): 1, then 0 for each row.
        EXPECT_EQ(saved.file.coded, SltpOnlyCode(t, {1, 0, 0, 0, 0, 0}));
        EXPECT_EQ(Host().rows_fetched, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    }
}

TEST(EncodeTest, TypicalPredictionComparesEveryPixelOfTheRow) {
    // Width 13: rows differing only in their last pixel are coded, equal rows are not.
    BitmapPtr bitmap = MakeBitmap(13, 4);
    FillBitmap(bitmap.get(), 2, 5);
    std::memcpy(HostBitmapRow(bitmap.get(), 1), HostBitmapRow(bitmap.get(), 0), 2);
    std::memcpy(HostBitmapRow(bitmap.get(), 2), HostBitmapRow(bitmap.get(), 1), 2);
    SetPixel(bitmap.get(), 12, 2, !(HostBitmapRow(bitmap.get(), 1)[1] & 0x08));
    std::memcpy(HostBitmapRow(bitmap.get(), 3), HostBitmapRow(bitmap.get(), 2), 2);
    const Saved saved = Save(bitmap.get(), FLT_SAVE_TPGDON, 1, kNominalAt1);
    ASSERT_EQ(saved.status, FLT_SUCCESS);
    // GBTEMPLATE 1 has one AT pixel on the row above: coded rows fetch it, typical rows do not.
    const std::vector<int32_t> expected_rows = {0, 1, 2, 1, 3};
    EXPECT_EQ(Host().rows_fetched, expected_rows);
    EXPECT_EQ(ReferenceDecode(saved.file.coded, 13, 4, 1, kNominalAt1, true),
              PackedPixels(bitmap.get()));
}

TEST(EncodeTest, AtRowsAreFetchedForEveryCodedRowAndClearedAboveTheImage) {
    struct Case {
        const char* name;
        uint8_t gb_template;
        AtPixels at;
        std::vector<int32_t> rows;
    };
    const Case cases[] = {
        {"nominal GBTEMPLATE 0", 0, kNominalAt0, {0, 1, 0, 0, 2, 1, 1, 0, 0, 3, 2, 2, 1, 1}},
        {"AiY = 0 fetches the current row again", 1, {-2, 0}, {0, 0, 1, 1, 2, 2, 3, 3}},
        {"far row above", 3, {17, -2}, {0, 1, 2, 0, 3, 1}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        BitmapPtr bitmap = MakeBitmap(20, 4);
        FillBitmap(bitmap.get(), 2, 9);
        const Saved saved = Save(bitmap.get(), 0, test.gb_template, test.at);
        ASSERT_EQ(saved.status, FLT_SUCCESS);
        EXPECT_EQ(Host().rows_fetched, test.rows);
        EXPECT_EQ(ReferenceDecode(saved.file.coded, 20, 4, test.gb_template, test.at, false),
                  PackedPixels(bitmap.get()));
    }
}

// A request bitmap apart from the image, to set its palette, width and bytes per line.
struct RequestBitmap {
    HostBitmap record{};
    uint8_t palette[8] = {};
};

TEST(EncodeTest, InversionFollowsThePaletteAndStaysInTheRowBuffer) {
    struct Case {
        const char* name;
        uint8_t entry0[4];
        int32_t bytes_per_line;
        bool inverted;
    };
    const Case cases[] = {
        {"entry 0 black", {0, 0, 0, 0xFF}, 4, true},
        {"entry 0 white", {0xFF, 0xFF, 0xFF, 0}, 4, false},
        {"bytes per line far past the buffer", {0, 0, 0, 0}, 0x7FFFFFFF, true},
        {"negative bytes per line", {0, 0, 0, 0}, -4, false},
        {"bytes per line covering one byte", {0, 0, 0, 0}, 1, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        BitmapPtr image = MakeBitmap(23, 7);
        FillBitmap(image.get(), 3, 1);
        RequestBitmap request_bitmap;
        request_bitmap.record.width = 23;
        request_bitmap.record.height = 7;
        request_bitmap.record.layout = 1;
        request_bitmap.record.bytes_per_line = test.bytes_per_line;
        std::memcpy(request_bitmap.palette, test.entry0, 4);
        request_bitmap.record.palette = request_bitmap.palette;
        for (int t = 0; t < 4; ++t) {
            const std::string path = TempPath("invert.jb2");
            ResetHost(image.get());
            auto request =
                MakeRequest(path, &request_bitmap.record, 0, static_cast<uint8_t>(t), NominalAt(t));
            ASSERT_EQ(fltSave(request.get()), FLT_SUCCESS);
            const SavedFile file = ParseSavedFile(ReadFileBytes(path), 0);
            std::remove(path.c_str());
            std::vector<uint8_t> expected = PackedPixels(image.get());
            if (test.inverted) {
                const size_t stride = 3;
                const size_t bytes =
                    test.bytes_per_line < 3 ? static_cast<size_t>(test.bytes_per_line) : stride;
                for (size_t y = 0; y < 7; ++y) {
                    for (size_t i = 0; i < bytes; ++i) expected[y * stride + i] ^= 0xFF;
                    expected[y * stride + 2] &= 0xFE;  // past the width
                }
            }
            EXPECT_EQ(ReferenceDecode(file.coded, 23, 7, t, NominalAt(t), false), expected);
        }
    }
}

TEST(EncodeTest, TypicalPredictionComparesTheImageWidthNotTheRequestBitmapWidth) {
    // The request bitmap is one pixel narrower than the image: pixel 8 still counts.
    BitmapPtr image = MakeBitmap(9, 3);
    SetPixel(image.get(), 8, 1, 1);
    RequestBitmap request_bitmap;
    request_bitmap.record.width = 8;
    request_bitmap.record.height = 3;
    request_bitmap.record.layout = 1;
    request_bitmap.record.bytes_per_line = 4;
    const std::string path = TempPath("tp_width.jb2");
    ResetHost(image.get());
    auto request = MakeRequest(path, &request_bitmap.record, FLT_SAVE_TPGDON, 2, kNominalAt23);
    ASSERT_EQ(fltSave(request.get()), FLT_SUCCESS);
    const SavedFile file = ParseSavedFile(ReadFileBytes(path), FLT_SAVE_TPGDON);
    std::remove(path.c_str());
    EXPECT_EQ(ReferenceDecode(file.coded, 9, 3, 2, kNominalAt23, true), PackedPixels(image.get()));
}

TEST(EncodeTest, NegativeSizesAreRefusedBeforeTheFileIsCreated) {
    for (const auto& [width, height] : {std::pair{-5, 2}, {4, -3}, {INT32_MIN, INT32_MIN}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        BitmapPtr image = MakeBitmap(1, 3);
        image->width = width;
        image->height = height;
        const std::string path = TempPath("negative.jb2");
        std::remove(path.c_str());
        ResetHost(image.get());
        const int32_t status = SaveBitmap(path, image.get(), 0, 0, kNominalAt0);
        image->width = 1;
        image->height = 3;
        EXPECT_EQ(status, FLT_ERR_INVALID_PARAMETER);
        EXPECT_EQ(Host().row_calls, 0);
        EXPECT_EQ(Host().end_calls, 1);
        EXPECT_TRUE(ReadFileBytes(path).empty());
    }
}

class EncodeDirectTest : public testing::Test {
  protected:
    void SetUp() override {
        path_ = TempPath("direct.jb2");
        bitmap_ = MakeBitmap(8, 2);
        ResetHost(bitmap_.get());
        request_ = MakeRequest(path_, bitmap_.get(), 0, 0, kNominalAt0);
        ASSERT_EQ(jb2::CreateSaveContext(context_, *request_), FLT_SUCCESS);
        ASSERT_EQ(jb2::OpenOutput(*context_.output, path_.c_str()), FLT_SUCCESS);
    }
    void TearDown() override {
        jb2::CloseOutput(*context_.output);
        jb2::FreeSaveContext(context_);
        std::remove(path_.c_str());
        EXPECT_EQ(HostTestOpenHandles(), 0);
        HostTestReset();
    }
    std::string path_;
    BitmapPtr bitmap_;
    std::unique_ptr<SaveRequest> request_;
    jb2::SaveContext context_{};
};

TEST_F(EncodeDirectTest, OptionsBreakingTheTemplateOrAtRulesAreRefusedBeforeAnyBuffer) {
    struct Case {
        uint8_t gb_template;
        AtPixels at;
        int32_t status;
    };
    const Case cases[] = {
        {4, kNominalAt0, FLT_ERR_INVALID_PARAMETER},
        {255, kNominalAt0, FLT_ERR_INVALID_PARAMETER},
        {0, {3, 1, -3, -1, 2, -2, -2, -2}, FLT_ERR_INVALID_PARAMETER},
        {0, {3, -1, -3, -1, 2, 1, -2, -2}, FLT_ERR_INVALID_PARAMETER},
        {0, {3, -1, -3, -1, 2, -2, -2, 1}, FLT_ERR_INVALID_PARAMETER},
        {2, {2, 1}, FLT_ERR_INVALID_PARAMETER},
        // A2 to A4 are not read for GBTEMPLATE 1 to 3.
        {1, {3, -1, 9, 9, 9, 9, 9, 9}, FLT_SUCCESS},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.gb_template));
        request_->options.gb_template = test.gb_template;
        std::memcpy(request_->options.at, test.at.data(), 8);
        if (test.status == FLT_SUCCESS) {
            const uint8_t header[31] = {};
            ASSERT_EQ(jb2::WriteRecord(header, sizeof(header), context_), FLT_SUCCESS);
        }
        const int64_t blocks = HostTestLiveBlocks();
        HostTestReset();
        const int32_t status = jb2::EncodeGenericRegion(context_, *request_, bitmap_.get(), 0, 0,
                                                        request_->options, 20);
        EXPECT_EQ(status, test.status);
        if (test.status != FLT_SUCCESS) {
            EXPECT_EQ(HostTestAllocCalls(), 0);
        }
        EXPECT_EQ(HostTestLiveBlocks(), blocks);
    }
}

// The encoder itself, given a negative size: no coding step and no access outside a buffer,
// though each row and its AT rows are fetched while the height allows.
TEST_F(EncodeDirectTest, NegativeSizesCodeNothingAndStayInBounds) {
    struct Case {
        int32_t width, height;
        int64_t row_calls;
    };
    const uint8_t header[37] = {};
    ASSERT_EQ(jb2::WriteRecord(header, sizeof(header), context_), FLT_SUCCESS);
    const Case test_cases[] = {{-5, 2, 4}, {4, -3, 0}, {0, 2, 4}};
    for (const Case& test : test_cases) {
        SCOPED_TRACE(testing::Message() << test.width << " x " << test.height);
        bitmap_->width = test.width;
        bitmap_->height = test.height;
        ResetHost(bitmap_.get());
        const uint64_t emitted = context_.output->emitted;
        const int32_t status = jb2::EncodeGenericRegion(context_, *request_, bitmap_.get(), 0, 0,
                                                        request_->options, 26);
        bitmap_->width = 8;
        bitmap_->height = 2;
        ASSERT_EQ(status, FLT_SUCCESS);
        EXPECT_EQ(context_.output->emitted - emitted, 4u);
        EXPECT_EQ(Host().row_calls, test.row_calls);
    }
    jb2::CloseOutput(*context_.output);
    const auto bytes = ReadFileBytes(path_);
    ASSERT_EQ(bytes.size(), 37u + 12);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 37 + 4 * i, bytes.begin() + 41 + 4 * i),
                  (std::vector<uint8_t>{0xFF, 0x7F, 0xFF, 0xAC}));
    }
}

TEST_F(EncodeDirectTest, DataLengthTooLongForTheSeekIsAWriteErrorAndWritesNothing) {
    const uint8_t header[37] = {};
    ASSERT_EQ(jb2::WriteRecord(header, sizeof(header), context_), FLT_SUCCESS);
    struct Case {
        uint64_t emitted;
        const char* name;
    };
    const Case cases[] = {
        {0x7FFFFFFFull - 4 - 26 + 1, "one past the signed 32-bit offset"},
        {0xFFFFFFFFull, "past 32 bits"},
        {0x1'0000'0010ull, "wrapping 32 bits"},
        // Fits the offset, but the seek back cannot land in this short file.
        {0x7FFFFFFFull - 4 - 26, "fits the offset, seek fails"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        context_.output->emitted = test.emitted;
        HostTestReset();
        EXPECT_EQ(jb2::PatchDataLength(*context_.output, 26), FLT_ERR_WRITE);
        EXPECT_EQ(HostTestWriteCalls(), 0);
    }
    jb2::CloseOutput(*context_.output);
    EXPECT_EQ(ReadFileBytes(path_), std::vector<uint8_t>(37, 0));
}

TEST_F(EncodeDirectTest, DataLengthLandsOnTheLengthField) {
    std::vector<uint8_t> header(11 + 26, 0xEE);
    ASSERT_EQ(jb2::WriteRecord(header.data(), 37, context_), FLT_SUCCESS);
    for (int i = 0; i < 1500; ++i) jb2::PutOutputByte(*context_.output, 0x33);
    ASSERT_EQ(jb2::WritePendingOutput(*context_.output), FLT_SUCCESS);
    ASSERT_EQ(jb2::PatchDataLength(*context_.output, 26), FLT_SUCCESS);
    const uint8_t tail[2] = {0x44, 0x55};
    ASSERT_EQ(jb2::WriteRecord(tail, 2, context_), FLT_SUCCESS);
    jb2::CloseOutput(*context_.output);
    const auto bytes = ReadFileBytes(path_);
    ASSERT_EQ(bytes.size(), 37u + 1500 + 2);
    const uint32_t length = 1500 + 26;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 7, bytes.begin() + 11),
              (std::vector<uint8_t>{0, 0, length >> 8, length & 0xFF}));
    EXPECT_EQ(bytes[6], 0xEE);
    EXPECT_EQ(bytes[11], 0xEE);
    EXPECT_EQ(bytes[37 + 1500], 0x44);
}

TEST(EncodeTest, ShortWriteOfAFullStagingBufferEndsTheRegionWithWriteError) {
    BitmapPtr bitmap = MakeBitmap(200, 200);
    FillBitmap(bitmap.get(), 2, 3);
    const std::string path = TempPath("short_stage.jb2");
    ResetHost(bitmap.get());
    auto request = MakeRequest(path, bitmap.get(), 0, 0, kNominalAt0);
    HostTestReset();
    // Writes: file header, page information, region header, then the first full staging buffer.
    HostTestShortWriteAt(4);
    EXPECT_EQ(fltSave(request.get()), FLT_ERR_WRITE);
    // The region ended at the row where the failure came, not after the last row.
    EXPECT_LT(Host().row_calls, 200 * 5);
    EXPECT_EQ(Host().end_calls, 1);
    EXPECT_EQ(HostTestOpenHandles(), 0);
    EXPECT_EQ(HostTestLiveBlocks(), 0);
    HostTestReset();
    std::remove(path.c_str());
}

}  // namespace
