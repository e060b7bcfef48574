// fltSave: request checks, the callbacks' protocol, the bytes and sizes of the file for the
// save flags, refusals, and sweeps of every failure point (allocation, write, open, start and
// row callbacks), each releasing everything, closing the file and ending once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "host_kernel_extras.h"
#include "support/encode_support.h"

namespace {

using namespace encode_support;

// Drives fltSave with a scripted host. The fields of Host() decide what the callbacks do and
// record how they were called, while the HostTest functions count allocations, writes and open
// handles and make a chosen call fail. Both are shared between tests, so ResetHost comes before
// any field is set, and HostTestReset before a save whose counts are read. A test then compares
// the returned status, the records and the bytes at path_. SaveSweepTest first counts the calls of
// a clean save, then repeats that save with one call failing each time.
bool FileExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// TearDown runs after the test body's locals are gone, and also after a failed ASSERT, so the leak
// checks cover every test built on this class. Removing the file at both ends keeps one left by an
// interrupted run from satisfying FileExists.
class SaveTest : public testing::Test {
  protected:
    void SetUp() override {
        path_ = TempPath("save.jb2");
        std::remove(path_.c_str());
        HostTestReset();
    }
    void TearDown() override {
        std::remove(path_.c_str());
        EXPECT_EQ(HostTestLiveBlocks(), 0);
        EXPECT_EQ(HostTestOpenHandles(), 0);
        HostTestReset();
    }
    std::string path_;
};

TEST_F(SaveTest, RequestChecksComeFirstAndCallNothing) {
    BitmapPtr bitmap = MakeBitmap(8, 8);
    struct Case {
        const char* name;
        bool bitmap;
        uint32_t bits_per_pixel;
        bool file_name;
        int32_t status;
    };
    // Rows with several faults pin down the order of the checks: bitmap, then bits per pixel, then
    // file name. The second row breaks all three and must report the bitmap.
    const Case cases[] = {
        {"no bitmap", false, 1, true, FLT_ERR_NO_BITMAP},
        {"no bitmap, 8 bits, no name", false, 8, false, FLT_ERR_NO_BITMAP},
        {"8 bits, no name", true, 8, false, FLT_ERR_BITS_PER_PIXEL},
        {"0 bits", true, 0, true, FLT_ERR_BITS_PER_PIXEL},
        {"no name", true, 1, false, FLT_ERR_NO_FILE_NAME},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ResetHost(bitmap.get());
        auto request = MakeRequest(path_, test.bitmap ? bitmap.get() : nullptr, 0, 0, kNominalAt0);
        request->bits_per_pixel = test.bits_per_pixel;
        if (!test.file_name) request->file_name = nullptr;
        // Clears whatever building the request may have counted, so the allocation count below is
        // fltSave's alone.
        HostTestReset();
        EXPECT_EQ(fltSave(request.get()), test.status);
        EXPECT_EQ(Host().start_calls, 0);
        // The start callback was not reached, so no end call is owed; refusals after it do get
        // one.
        EXPECT_EQ(Host().end_calls, 0);
        EXPECT_EQ(HostTestAllocCalls(), 0);
        EXPECT_FALSE(FileExists(path_));
    }
}

TEST_F(SaveTest, StartCallbackStatusIsReturnedAndTheInOutValueWrittenBack) {
    BitmapPtr bitmap = MakeBitmap(8, 8);
    // Of these, only 1 lets the save go on and becomes FLT_SUCCESS. The others, 0 included, are
    // returned unchanged, with the end callback still called and no file created.
    for (int32_t status : {2, 0, -3, 1}) {
        SCOPED_TRACE(status);
        std::remove(path_.c_str());
        ResetHost(bitmap.get());
        Host().start_status = status;
        Host().write_in_out = true;
        Host().in_out_write = 0xC0FFEE;
        auto request = MakeRequest(path_, bitmap.get(), 0, 0, kNominalAt0);
        request->in_out_value = 7;
        EXPECT_EQ(fltSave(request.get()), status == 1 ? FLT_SUCCESS : status);
        // The 7 set above is replaced even when the start callback refuses.
        EXPECT_EQ(request->in_out_value, 0xC0FFEEu);
        EXPECT_EQ(Host().start_calls, 1);
        EXPECT_EQ(Host().end_calls, 1);
        EXPECT_EQ(FileExists(path_), status == 1);
    }
}

TEST_F(SaveTest, CallbacksGetTheRequestValuesAndTheStartCallbackOutputs) {
    BitmapPtr bitmap = MakeBitmap(8, 3);
    BitmapPtr image = MakeBitmap(8, 3);
    // The start callback hands out image while the request holds bitmap, so end_image below shows
    // which of the two the save went on with.
    ResetHost(image.get());
    Host().request_bitmap = bitmap.get();
    Host().write_in_out = true;
    Host().in_out_write = 0x1010;
    Host().write_outputs = true;
    Host().second_out_write = 0x2020;
    Host().start_value_write = 0x3030;
    auto request = MakeRequest(path_, bitmap.get(), 0, 1, kNominalAt1);
    request->in_out_value = 0x10;
    request->value_14 = 0x14;
    request->value_18 = 0x18;
    ASSERT_EQ(fltSave(request.get()), FLT_SUCCESS);
    // The start callback still sees 0x10. It then writes 0x1010, which the row and end callbacks
    // receive instead, together with its output 0x3030; 0x2020 goes to the end callback.
    EXPECT_EQ(Host().start_args, (std::vector<uint32_t>{1, 0x10, 0, 1, 0x14, 0x18, 0}));
    EXPECT_EQ(Host().row_args, (std::vector<uint32_t>{1, 0x1010, 0x14, 0x18, 0x3030}));
    EXPECT_TRUE(Host().row_bitmaps_ok);
    EXPECT_EQ(Host().end_values, (std::vector<uint32_t>{0x1010, 0x2020, 0x3030}));
    EXPECT_EQ(Host().end_image, image.get());
    EXPECT_EQ(request->value_14, 0x14u);
    EXPECT_EQ(request->value_18, 0x18u);
}

TEST_F(SaveTest, StartCallbackNamingNoImageWritesNothing) {
    BitmapPtr bitmap = MakeBitmap(8, 8);
    ResetHost(nullptr);
    auto request = MakeRequest(path_, bitmap.get(), 0, 0, kNominalAt0);
    // The same status as for a request without a bitmap, but found only after the start callback
    // ran, so one end call is due.
    EXPECT_EQ(fltSave(request.get()), FLT_ERR_NO_BITMAP);
    EXPECT_EQ(Host().end_calls, 1);
    EXPECT_FALSE(FileExists(path_));
}

TEST_F(SaveTest, BitmapInAnotherLayoutIsNormalizedAfterTheStartCallback) {
    for (uint32_t layout : {0u, 1u}) {
        SCOPED_TRACE(layout);
        BitmapPtr bitmap = MakeBitmap(21, 9, layout);
        FillBitmap(bitmap.get(), 2, 4);
        // Packed ahead of the save, which converts the bitmap in place.
        const auto pixels = PackedPixels(bitmap.get());
        ASSERT_EQ(SaveBitmap(path_, bitmap.get(), 0, 0, kNominalAt0), FLT_SUCCESS);
        // With the next check this fixes the order: the start callback sees the caller's layout,
        // and the conversion to layout 1 follows. A bitmap already in layout 1 keeps it.
        EXPECT_EQ(Host().layout_at_start, layout);
        EXPECT_EQ(bitmap->layout, 1u);
        std::vector<uint8_t> rows;
        ASSERT_EQ(LoadRows(path_, 21, &rows), FLT_SUCCESS);
        EXPECT_EQ(rows, pixels);
    }
}

TEST_F(SaveTest, FileLayoutFollowsTheSaveFlags) {
    BitmapPtr bitmap = MakeBitmap(40, 30);
    FillBitmap(bitmap.get(), 3, 0);
    bitmap->x_resolution = 0x12C;
    bitmap->y_resolution = 0x258;
    // An 11-byte segment header ending in the data length 0x13, then those 19 bytes: width 40,
    // height 30 and the two resolutions set above, four bytes each with the high byte first, and
    // three more.
    const std::vector<uint8_t> page = {0, 0, 0, 1,  0x30, 0, 1, 0,    0, 0, 0x13, 0,    0,    0, 40,
                                       0, 0, 0, 30, 0,    0, 1, 0x2C, 0, 0, 2,    0x58, 0x41, 0, 0};
    for (uint8_t t = 0; t < 4; ++t) {
        for (uint32_t flags : {0x00u, 0x01u, 0x0Eu, 0x0Fu, 0x10u, 0x04u, 0x08u}) {
            SCOPED_TRACE(testing::Message() << "GBTEMPLATE " << int{t} << " flags " << flags);
            AtPixels at = NominalAt(t);
            ASSERT_EQ(SaveBitmap(path_, bitmap.get(), flags, t, at), FLT_SUCCESS);
            const auto bytes = ReadFileBytes(path_);
            const SavedFile file = ParseSavedFile(bytes, flags);
            ASSERT_TRUE(file.ok);
            // For template 0, flags 0 give 13 + 30 + 37 + coded + 22 bytes; 0x0E drops the file
            // header and both end segments, leaving 30 + 37 + coded.
            const size_t header = (flags & FLT_SAVE_NO_FILE_HEADER) ? 0 : 13;
            const size_t tail = ((flags & FLT_SAVE_NO_END_OF_PAGE) ? 0 : 11) +
                                ((flags & FLT_SAVE_NO_END_OF_FILE) ? 0 : 11);
            // 11 bytes of segment header, 17 of region information, 1 of flags, then the AT
            // pixels: 8 bytes for template 0, 2 for the others.
            const size_t region = t == 0 ? 37 : 31;
            EXPECT_EQ(bytes.size(), header + 30 + region + file.coded.size() + tail);
            // The data length counts only what follows the segment header, hence the 11 taken off.
            EXPECT_EQ(file.data_length, region - 11 + file.coded.size());
            if (header != 0) {
                EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 13),
                          FileHeaderBytes());
            }
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + header, bytes.begin() + header + 30),
                      page);
            std::vector<uint8_t> region_bytes = {0, 0, 0, 2, 0x27, 0, 1};
            const uint32_t length = file.data_length;
            for (int shift : {24, 16, 8, 0}) region_bytes.push_back(length >> shift & 0xFF);
            for (uint8_t b : {0, 0, 0, 40, 0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0}) {
                region_bytes.push_back(b);
            }
            // The template sits in bits 1 and 2 and TPGDON in bit 3: template 2 with TPGDON gives
            // 4 | 8 = 0x0C.
            region_bytes.push_back(static_cast<uint8_t>(t << 1 | ((flags & 0x10) ? 0x08 : 0)));
            for (size_t i = 0; i < (t == 0 ? 8u : 2u); ++i) {
                region_bytes.push_back(static_cast<uint8_t>(at[i]));
            }
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + file.region_offset,
                                           bytes.begin() + file.region_offset + region),
                      region_bytes);
            const bool marker = (flags & FLT_SAVE_NO_END_MARKER) == 0;
            // Sizes are unsigned, so with fewer than two coded bytes the index below would wrap
            // and read out of bounds.
            ASSERT_GE(file.coded.size(), 2u);
            // Checked in both directions: with FLT_SAVE_NO_END_MARKER set, the coded data must not
            // end in 0xFF 0xAC.
            EXPECT_EQ(file.coded[file.coded.size() - 2] == 0xFF &&
                          file.coded[file.coded.size() - 1] == 0xAC,
                      marker);
            std::vector<uint8_t> expected_tail;
            if (!(flags & FLT_SAVE_NO_END_OF_PAGE)) expected_tail = EndOfPageBytes();
            if (!(flags & FLT_SAVE_NO_END_OF_FILE)) {
                const auto end_of_file = EndOfFileBytes();
                expected_tail.insert(expected_tail.end(), end_of_file.begin(), end_of_file.end());
            }
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + file.end_offset, bytes.end()),
                      expected_tail);
        }
    }
}

TEST_F(SaveTest, SavingOverALongerFileLeavesNoOldTail) {
    WriteFileBytes(path_, std::vector<uint8_t>(100000, 0x5A));
    BitmapPtr bitmap = MakeBitmap(16, 4);
    ASSERT_EQ(SaveBitmap(path_, bitmap.get(), 0, 0, kNominalAt0), FLT_SUCCESS);
    const auto bytes = ReadFileBytes(path_);
    const SavedFile file = ParseSavedFile(bytes, 0);
    ASSERT_TRUE(file.ok);
    // The two 11-byte end segments must be the last bytes of the file; any 0x5A left behind them
    // would make it longer.
    EXPECT_EQ(bytes.size(), file.end_offset + 22);
    std::vector<uint8_t> rows;
    EXPECT_EQ(LoadRows(path_, 16, &rows), FLT_SUCCESS);
}

TEST_F(SaveTest, RefusedOptionsLeaveTheFileWithoutTheRegion) {
    BitmapPtr bitmap = MakeBitmap(16, 4);
    struct Case {
        uint8_t gb_template;
        AtPixels at;
    };
    // Template 4 does not exist. The other rows name AT pixels that are not coded yet: 0, 0 is the
    // pixel itself, -1, 1 lies in the row below, and 5, 0 is to the right in the same row. For
    // template 0 only the fourth pair is wrong, so a check that stops at the first pair would let
    // it through.
    const Case cases[] = {{4, kNominalAt0},
                          {0, {3, -1, -3, -1, 2, -2, 0, 0}},
                          {1, {0, 0}},
                          {2, {-1, 1}},
                          {3, {5, 0}}};
    for (const Case& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.gb_template));
        EXPECT_EQ(SaveBitmap(path_, bitmap.get(), 0, test.gb_template, test.at),
                  FLT_ERR_INVALID_PARAMETER);
        // 43 is the 13-byte file header plus the 30-byte page segment, both already written when
        // the region is refused.
        EXPECT_EQ(ReadFileBytes(path_).size(), 43u);
        EXPECT_EQ(Host().end_calls, 1);
        EXPECT_EQ(Host().row_calls, 0);
    }
}

TEST_F(SaveTest, RowCallbackFailingStopsAtOnceAndKeepsThePlaceholder) {
    BitmapPtr bitmap = MakeBitmap(300, 40);
    FillBitmap(bitmap.get(), 2, 8);
    // The bitmap has 40 rows, yet call 60 is expected to happen, so the callback is not limited to
    // one call a row.
    for (int64_t call : {1, 2, 7, 60}) {
        SCOPED_TRACE(call);
        ResetHost(bitmap.get());
        Host().fail_row_call = call;
        Host().row_status = -42;
        auto request = MakeRequest(path_, bitmap.get(), 0, 0, kNominalAt0);
        EXPECT_EQ(fltSave(request.get()), -42);
        // Equality shows that the callback is not called again once it has failed.
        EXPECT_EQ(Host().row_calls, call);
        EXPECT_EQ(Host().end_calls, 1);
        const auto bytes = ReadFileBytes(path_);
        // The 43 bytes before the region plus the 37 bytes that precede its coded data for
        // template 0.
        ASSERT_GE(bytes.size(), 80u);
        // Bytes 7 to 10 of the region segment hold its data length. The real length is known only
        // once coding ends, so a stopped save still has the placeholder there.
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 43 + 7, bytes.begin() + 43 + 11),
                  (std::vector<uint8_t>{0x00, 0x00, 0x80, 0xB9}));
        // The first call comes before any coded byte reaches the file.
        if (call == 1) {
            EXPECT_EQ(bytes.size(), 80u);
        }
    }
}

// One configuration of the sweeps: enough rows for several write-outs of the staging buffer.
struct SweepCase {
    const char* name;
    int32_t width, height;
    uint8_t gb_template;
    uint32_t flags;
};
// The bitmaps must stay large enough for the minimum number of writes asserted in the sweep; a
// much smaller one would fail there.
const SweepCase kSweepCases[] = {
    {"GBTEMPLATE 0, everything written", 320, 120, 0, 0x00},
    {"GBTEMPLATE 2, TPGDON, no marker", 300, 120, 2, 0x11},
    {"GBTEMPLATE 3, no end segments", 300, 100, 3, 0x0C},
};

// Copies of the shared counters, needed because Run resets them before it returns.
struct Outcome {
    int32_t status;
    int64_t live_blocks;
    int32_t open_handles;
    int end_calls;
};

// Each run saves the same bitmap_ with the same options, so its calls match those of the clean
// save up to the failure, and call n means the same call in both.
class SaveSweepTest : public SaveTest, public testing::WithParamInterface<SweepCase> {
  protected:
    void SetUp() override {
        SaveTest::SetUp();
        bitmap_ = MakeBitmap(GetParam().width, GetParam().height);
        // Random content compresses badly, which keeps the coded data long enough to fill the
        // staging buffer more than once.
        FillBitmap(bitmap_.get(), 2, 77, 60);
    }
    // The order matters: arm comes after both resets, which would otherwise undo what it sets, and
    // HostTestReset comes after MakeRequest, so that call n is counted from the start of fltSave.
    template <typename Arm>
    Outcome Run(Arm arm) {
        ResetHost(bitmap_.get());
        auto request = MakeRequest(path_, bitmap_.get(), GetParam().flags, GetParam().gb_template,
                                   NominalAt(GetParam().gb_template));
        HostTestReset();
        arm();
        Outcome outcome;
        outcome.status = fltSave(request.get());
        outcome.live_blocks = HostTestLiveBlocks();
        outcome.open_handles = HostTestOpenHandles();
        outcome.end_calls = Host().end_calls;
        // Host() is left as it is, so a caller can still read records such as row_calls after the
        // run.
        HostTestReset();
        return outcome;
    }
    BitmapPtr bitmap_;
};

TEST_P(SaveSweepTest, EveryFailurePointReleasesEverythingAndEndsOnce) {
    // Run resets the call counts before returning, so the same save is made again below, directly,
    // to read them.
    const Outcome clean = Run([] {});
    ASSERT_EQ(clean.status, FLT_SUCCESS);
    ResetHost(bitmap_.get());
    auto request = MakeRequest(path_, bitmap_.get(), GetParam().flags, GetParam().gb_template,
                               NominalAt(GetParam().gb_template));
    HostTestReset();
    ASSERT_EQ(fltSave(request.get()), FLT_SUCCESS);
    const int64_t allocs = HostTestAllocCalls();
    const int64_t writes = HostTestWriteCalls();
    const int64_t row_calls = Host().row_calls;
    ASSERT_GE(writes, 7);  // headers, two or more full staging buffers, the rest, the length
    // Covers the first allocation through the last, so none may fail unnoticed: each must end the
    // save with FLT_ERR_NO_MEMORY.
    for (int64_t n = 1; n <= allocs; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        const Outcome outcome = Run([n] { HostTestFailAllocAt(n); });
        EXPECT_EQ(outcome.status, FLT_ERR_NO_MEMORY);
        EXPECT_EQ(outcome.live_blocks, 0);
        EXPECT_EQ(outcome.open_handles, 0);
        EXPECT_EQ(outcome.end_calls, 1);
    }
    // The last write is the region's length, so even a save whose pixels are all coded must report
    // FLT_ERR_WRITE when that one falls short.
    for (int64_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE(testing::Message() << "write " << n);
        const Outcome outcome = Run([n] { HostTestShortWriteAt(n); });
        EXPECT_EQ(outcome.status, FLT_ERR_WRITE);
        EXPECT_EQ(outcome.live_blocks, 0);
        EXPECT_EQ(outcome.open_handles, 0);
        EXPECT_EQ(outcome.end_calls, 1);
    }
    {
        SCOPED_TRACE("open");
        // The save opens its output only after the start callback has agreed, so a failed open
        // still owes the end call.
        const Outcome outcome = Run([] { HostTestFailOpenAt(1); });
        EXPECT_EQ(outcome.status, FLT_ERR_CREATE);
        EXPECT_EQ(outcome.live_blocks, 0);
        EXPECT_EQ(outcome.open_handles, 0);
        EXPECT_EQ(outcome.end_calls, 1);
    }
    for (int32_t status : {0, 2, -7}) {
        SCOPED_TRACE(testing::Message() << "start callback " << status);
        const Outcome outcome = Run([status] { Host().start_status = status; });
        EXPECT_EQ(outcome.status, status);
        EXPECT_EQ(outcome.live_blocks, 0);
        EXPECT_EQ(outcome.open_handles, 0);
        EXPECT_EQ(outcome.end_calls, 1);
    }
    for (int64_t k = 1; k <= row_calls; ++k) {
        SCOPED_TRACE(testing::Message() << "row callback call " << k);
        const Outcome outcome = Run([k] {
            Host().fail_row_call = k;
            // The status changes from call to call, -1001, -1002, -1000 for k = 1, 2, 3, so one
            // carried over from the previous run would be noticed.
            Host().row_status = -1000 - static_cast<int32_t>(k % 3);
        });
        EXPECT_EQ(outcome.status, -1000 - static_cast<int32_t>(k % 3));
        EXPECT_EQ(Host().row_calls, k);
        EXPECT_EQ(outcome.live_blocks, 0);
        EXPECT_EQ(outcome.open_handles, 0);
        EXPECT_EQ(outcome.end_calls, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, SaveSweepTest, testing::ValuesIn(kSweepCases),
                         [](const testing::TestParamInfo<SweepCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // index is used; the names in kSweepCases contain spaces and commas.
                             return "Case" + std::to_string(info.index);
                         });

}  // namespace
