// Damaged files through fltLoad, fltInfo and the jb2 command: every prefix of valid files,
// single-bit flips in every header byte and the first coded bytes, and seeded random damage.
// Each case must end with a documented status (or success with every row), deliver only rows in
// order, and leave no block allocated and no file open. Rows delivered from a cut-off file are
// the original's rows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host_kernel_extras.h"
#include "jb2filter.h"
#include "support/decode_support.h"

namespace {

using decode_test::Image;

constexpr uint32_t kMaxRows = 1u << 14;  // rows a load may deliver before the test stops it

uint32_t BigEndian32(const std::vector<uint8_t>& bytes, size_t offset) {
    if (offset + 4 > bytes.size()) return 0;
    return decode_test::GetBigEndian32(bytes, offset);
}

// What one load of a (damaged) file gave.
struct Outcome {
    int32_t status = 0;
    uint32_t rows = 0;
    bool order_ok = true;
    std::vector<uint8_t> pixels;  // rows of the original width's bytes, as delivered
};

struct Recording {
    Outcome* outcome;
    uint32_t copy_bytes;  // bytes of each row kept: the page width the file claims
    uint32_t height;      // the page height the file claims
};
thread_local Recording* g_recording = nullptr;

int32_t RecordRow(uint32_t, HostBitmap*, const uint8_t* row, uint32_t row_flags, uint32_t row_index,
                  uint32_t row_count, uint32_t) {
    Recording& r = *g_recording;
    Outcome& o = *r.outcome;
    uint32_t flags = FLT_ROW_FLAGS_BASE;
    if (row_index == 0) flags |= FLT_ROW_FIRST;
    if (row_index == r.height - 1) flags |= FLT_ROW_LAST;
    if (row_index != o.rows || row_count != 1 || row_flags != flags || row == nullptr) {
        o.order_ok = false;
        return 0;
    }
    o.pixels.insert(o.pixels.end(), row, row + r.copy_bytes);
    ++o.rows;
    return o.rows < kMaxRows ? 1 : 0;
}

// Loads `file` with fltLoad from a temporary file. Rows are recorded with the width the file's
// page information claims (so the copy stays inside the row the filter hands over).
Outcome Load(const std::vector<uint8_t>& file) {
    Outcome outcome;
    const uint32_t width = BigEndian32(file, 13 + 11);
    Recording recording{&outcome, static_cast<uint32_t>((uint64_t{width} + 7) / 8),
                        BigEndian32(file, 13 + 15)};
    if (recording.copy_bytes > (1u << 16)) recording.copy_bytes = 0;
    g_recording = &recording;
    decode_test::TempFile temp("corrupt.jb2");
    temp.Write(file);
    HostBitmap bitmap{};
    bitmap.size = sizeof(HostBitmap);
    bitmap.width = static_cast<int32_t>(width);
    bitmap.bytes_per_line = static_cast<int32_t>((uint64_t{width} + 31) / 32 * 4);
    LoadRequest request{};
    request.file_name = temp.path().c_str();
    request.bitmap = &bitmap;
    request.row_callback = RecordRow;
    outcome.status = fltLoad(&request);
    g_recording = nullptr;
    return outcome;
}

int32_t Info(const std::vector<uint8_t>& file, FileInfoRecord* info) {
    const int32_t handle = HostMemoryFileOpen(file.data(), static_cast<uint32_t>(file.size()));
    if (handle < 0) return 0;
    InfoRequest request{};
    request.handle = handle;
    request.info = info;
    const int32_t status = fltInfo(&request);
    HostFileClose(handle);
    return status;
}

const std::set<int32_t> kLoadStatuses = {FLT_SUCCESS,        FLT_ERR_READ,
                                         FLT_ERR_FORMAT,     FLT_ERR_UNSUPPORTED,
                                         FLT_ERR_INCOMPLETE, FLT_ERR_NO_MEMORY};
const std::set<int32_t> kInfoStatuses = {FLT_SUCCESS, FLT_ERR_READ, FLT_ERR_FORMAT,
                                         FLT_ERR_UNSUPPORTED};

// A page wider than this, claimed by both the page and the region, is not loaded: the filter
// would decode it (correctly, but for minutes). Single flips never get there.
bool ClaimsHugePage(const std::vector<uint8_t>& file) {
    const uint32_t page_width = BigEndian32(file, 13 + 11);
    const uint32_t region_width = BigEndian32(file, 43 + 11);
    return page_width == region_width && page_width > (1u << 20);
}

// Loads and describes one damaged file and checks what must hold whatever the damage.
Outcome CheckDamaged(const std::vector<uint8_t>& file, const std::string& what) {
    SCOPED_TRACE(what);
    FileInfoRecord info{};
    const int32_t info_status = Info(file, &info);
    EXPECT_TRUE(kInfoStatuses.count(info_status)) << "fltInfo status " << info_status;
    EXPECT_EQ(HostTestOpenHandles(), 0);
    Outcome outcome;
    if (ClaimsHugePage(file)) return outcome;
    outcome = Load(file);
    EXPECT_TRUE(kLoadStatuses.count(outcome.status)) << "fltLoad status " << outcome.status;
    EXPECT_TRUE(outcome.order_ok);
    if (outcome.status == FLT_SUCCESS) {
        EXPECT_EQ(info_status, FLT_SUCCESS) << "fltLoad took a file fltInfo refused";
        EXPECT_EQ(outcome.rows, info.height);
    }
    EXPECT_EQ(HostTestLiveBlocks(), 0);
    EXPECT_EQ(HostTestOpenHandles(), 0);
    return outcome;
}

// A valid file and what it holds.
struct Sample {
    std::string name;
    std::vector<uint8_t> file;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // (width + 7) / 8 bytes per row
    size_t coded_offset = 0;      // first coded byte
    size_t coded_end = 0;         // just past the coded data
};

Sample SavedSample(uint8_t gb_template, uint32_t flags, uint32_t width, uint32_t height) {
    Sample s;
    s.name = "saved-t" + std::to_string(gb_template) + "-f" + std::to_string(flags);
    const Image image = decode_test::PatternImage(width, height, 11 * gb_template + flags);
    s.file = decode_test::EncodeImage(image, decode_test::NominalSettings(gb_template, flags));
    s.width = width;
    s.height = height;
    s.pixels = image.bits;
    s.coded_offset = decode_test::CodedDataOffset(gb_template);
    s.coded_end = s.file.size() - 22;
    return s;
}

Sample ConformanceSample(const std::string& name) {
    Sample s;
    s.name = name;
    s.file = decode_test::ReadBytes(decode_test::ConformancePath(name + ".jb2"));
    Image image;
    EXPECT_TRUE(decode_test::ReadPbm(decode_test::ConformancePath("page-042.pbm"), &image));
    s.width = image.width;
    s.height = image.height;
    s.pixels = image.bits;
    const uint8_t gb_template = (s.file[43 + 11 + 17] >> 1) & 3;
    s.coded_offset = decode_test::CodedDataOffset(gb_template);
    s.coded_end = s.file.size() - 22;
    return s;
}

std::vector<Sample> SmallSamples() {
    std::vector<Sample> samples;
    for (uint8_t t = 0; t < 4; ++t) {
        samples.push_back(SavedSample(t, 0, 45, 13));
        samples.push_back(SavedSample(t, FLT_SAVE_TPGDON, 64, 9));
        samples.push_back(SavedSample(t, FLT_SAVE_NO_END_MARKER, 17, 6));
    }
    return samples;
}

class Corruption : public ::testing::Test {
  protected:
    void SetUp() override { HostTestReset(); }
};

// The status a prefix must give, and whether every row must have been delivered.
void CheckPrefix(const Sample& s, size_t length) {
    const std::vector<uint8_t> prefix(s.file.begin(), s.file.begin() + length);
    const std::string what = s.name + " cut to " + std::to_string(length) + " bytes";
    const Outcome o = CheckDamaged(prefix, what);
    SCOPED_TRACE(what);
    const uint32_t row_bytes = (s.width + 7) / 8;
    // Whatever was delivered are the original's first rows.
    ASSERT_LE(o.rows, s.height);
    EXPECT_TRUE(std::equal(o.pixels.begin(), o.pixels.end(), s.pixels.begin()));
    if (length == s.file.size()) {
        EXPECT_EQ(o.status, FLT_SUCCESS);
        EXPECT_EQ(o.rows, s.height);
    } else if (length < s.coded_offset) {
        EXPECT_EQ(o.status, FLT_ERR_READ);
        EXPECT_EQ(o.rows, 0u);
    } else if (length < s.coded_end) {
        // Cut inside the coded data: the rows its bytes held, then the data ends.
        EXPECT_TRUE(o.status == FLT_ERR_INCOMPLETE || o.status == FLT_ERR_READ) << o.status;
        if (o.status == FLT_ERR_READ) {
            EXPECT_EQ(o.rows, s.height);
        }
    } else {
        EXPECT_EQ(o.status, FLT_ERR_READ);  // the end segments are cut
        EXPECT_EQ(o.rows, s.height);
    }
    EXPECT_EQ(o.pixels.size(), size_t{o.rows} * row_bytes);
}

TEST_F(Corruption, EveryPrefixOfSavedFiles) {
    int64_t prefixes = 0;
    for (const Sample& s : SmallSamples()) {
        ASSERT_FALSE(s.file.empty()) << s.name;
        for (size_t length = 0; length <= s.file.size(); ++length, ++prefixes) {
            CheckPrefix(s, length);
        }
    }
    RecordProperty("prefixes", std::to_string(prefixes));
}

TEST_F(Corruption, SampledPrefixesOfAConformancePage) {
    const Sample s = ConformanceSample("page-042_1");
    ASSERT_GT(s.file.size(), 1000u);
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= s.coded_offset + 64; ++length) lengths.push_back(length);
    for (size_t length = s.coded_offset + 64; length < s.coded_end; length += s.file.size() / 24) {
        lengths.push_back(length);
    }
    for (size_t length = s.coded_end - 3; length <= s.file.size(); ++length) {
        lengths.push_back(length);
    }
    for (size_t length : lengths) CheckPrefix(s, length);
    RecordProperty("prefixes", std::to_string(lengths.size()));
}

// Header bytes whose every flip has one outcome.
struct FieldCase {
    const char* field;
    size_t first, last;  // byte offsets, inclusive
    int32_t load_status;
    int32_t info_status;
};

TEST_F(Corruption, BitFlipsInHeadersAndFirstCodedBytes) {
    const FieldCase kFields[] = {
        {"file id", 0, 7, FLT_ERR_FORMAT, FLT_ERR_FORMAT},
        {"file header flags", 8, 8, FLT_ERR_FORMAT, FLT_ERR_UNSUPPORTED},
        {"number of pages", 9, 12, FLT_ERR_FORMAT, FLT_ERR_UNSUPPORTED},
        {"page information data length", 13 + 7, 13 + 10, FLT_ERR_UNSUPPORTED, FLT_SUCCESS},
        {"page width", 13 + 11, 13 + 14, FLT_ERR_UNSUPPORTED, FLT_SUCCESS},
        {"page height", 13 + 15, 13 + 18, FLT_ERR_UNSUPPORTED, FLT_SUCCESS},
        {"region width", 43 + 11, 43 + 14, FLT_ERR_UNSUPPORTED, FLT_SUCCESS},
        {"region height", 43 + 15, 43 + 18, FLT_ERR_UNSUPPORTED, FLT_SUCCESS},
        {"region x location", 43 + 19, 43 + 22, FLT_ERR_UNSUPPORTED, FLT_SUCCESS},
        {"region y location", 43 + 23, 43 + 26, FLT_ERR_UNSUPPORTED, FLT_SUCCESS},
    };
    std::vector<Sample> samples = SmallSamples();
    // The conformance page cut to its first rows keeps the flips of its coded bytes quick.
    Sample page = ConformanceSample("page-042_7");
    page.name = "page-042_7 cropped";
    page.file = decode_test::ReadBytes(std::string(JB2_TEST_DATA_DIR) +
                                       "/fuzz-seeds/load/cropped-page-042_7.jb2");
    page.height = BigEndian32(page.file, 13 + 15);
    page.coded_end = page.file.size() - 22;
    samples.push_back(page);

    int64_t flips = 0;
    for (const Sample& s : samples) {
        const size_t last = std::min(s.coded_offset + 16, s.file.size());
        for (size_t offset = 0; offset < last; ++offset) {
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<uint8_t> damaged = s.file;
                damaged[offset] ^= static_cast<uint8_t>(1 << bit);
                const std::string what =
                    s.name + " byte " + std::to_string(offset) + " bit " + std::to_string(bit);
                const Outcome o = CheckDamaged(damaged, what);
                ++flips;
                for (const FieldCase& f : kFields) {
                    if (offset < f.first || offset > f.last) continue;
                    EXPECT_EQ(o.status, f.load_status) << what << " (" << f.field << ")";
                    FileInfoRecord info{};
                    EXPECT_EQ(Info(damaged, &info), f.info_status)
                        << what << " (" << f.field << ")";
                }
            }
        }
    }
    EXPECT_GT(flips, 0);
    RecordProperty("flips", std::to_string(flips));
}

// Random damage: a few bytes changed anywhere, a run overwritten, bytes cut out or put in, the
// file cut and garbage appended. Seeded, so a failure reproduces.
TEST_F(Corruption, SeededRandomDamage) {
    std::vector<Sample> samples = SmallSamples();
    samples.push_back(ConformanceSample("page-042_5"));
    samples.back().file = decode_test::ReadBytes(std::string(JB2_TEST_DATA_DIR) +
                                                 "/fuzz-seeds/load/cropped-page-042_5.jb2");
    std::mt19937 random(20261222);
    int64_t cases = 0;
    for (const Sample& s : samples) {
        for (int round = 0; round < 150; ++round) {
            std::vector<uint8_t> damaged = s.file;
            const size_t size = damaged.size();
            auto pick = [&](size_t n) {
                return std::uniform_int_distribution<size_t>(0, n - 1)(random);
            };
            const int kind = static_cast<int>(pick(5));
            if (kind == 0) {
                for (size_t n = 1 + pick(6); n > 0; --n)
                    damaged[pick(size)] = static_cast<uint8_t>(random());
            } else if (kind == 1) {
                const size_t at = pick(size);
                const size_t run = std::min(size - at, 1 + pick(32));
                const uint8_t fill = pick(2) ? 0xFF : static_cast<uint8_t>(random());
                std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(at), run, fill);
            } else if (kind == 2) {
                const size_t at = pick(size);
                damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(at),
                              damaged.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(size, at + 1 + pick(8))));
            } else if (kind == 3) {
                const size_t at = pick(size);
                std::vector<uint8_t> extra(1 + pick(8));
                for (uint8_t& b : extra) b = static_cast<uint8_t>(random());
                damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(),
                               extra.end());
            } else {
                damaged.resize(pick(size));
                for (size_t n = pick(64); n > 0; --n)
                    damaged.push_back(static_cast<uint8_t>(random()));
            }
            CheckDamaged(damaged, s.name + " damage round " + std::to_string(round) + " kind " +
                                      std::to_string(kind));
            ++cases;
        }
    }
    RecordProperty("cases", std::to_string(cases));
}

// A failing host during loads of damaged files: every read fails or comes back short in turn,
// on a file whose coded data has been damaged, and every allocation fails in turn.
TEST_F(Corruption, FailingHostOnDamagedFiles) {
    const Sample s = SavedSample(0, FLT_SAVE_TPGDON, 40, 7);
    std::vector<uint8_t> damaged = s.file;
    for (size_t i = s.coded_offset + 3; i < s.coded_end; i += 9) damaged[i] ^= 0x21;
    int64_t loads = 0;
    const std::vector<uint8_t>* files[] = {&s.file, &damaged};
    for (const std::vector<uint8_t>* file : files) {
        HostTestReset();
        const Outcome clean = Load(*file);
        ASSERT_TRUE(kLoadStatuses.count(clean.status));
        const int64_t reads = HostTestReadCalls();
        const int64_t allocs = HostTestAllocCalls();
        ASSERT_GE(reads, 6);  // the four header reads, the coded data, the end segments
        for (int64_t n = 1; n <= reads; ++n) {
            for (int mode = 0; mode < 3; ++mode) {
                if (mode == 2 && n > allocs) continue;
                HostTestReset();
                if (mode == 0) HostTestFailReadAt(n);
                if (mode == 1) HostTestShortReadAt(n);
                if (mode == 2) HostTestFailAllocAt(n);
                const Outcome o = Load(*file);
                ++loads;
                SCOPED_TRACE("call " + std::to_string(n) + " mode " + std::to_string(mode));
                EXPECT_TRUE(kLoadStatuses.count(o.status)) << o.status;
                EXPECT_NE(o.status, FLT_SUCCESS);
                EXPECT_TRUE(o.order_ok);
                EXPECT_EQ(HostTestLiveBlocks(), 0);
                EXPECT_EQ(HostTestOpenHandles(), 0);
            }
        }
    }
    RecordProperty("loads", std::to_string(loads));
    HostTestReset();
}

// Files kept in tests/data/regressions: damaged or unusual streams, each with the status and
// the rows it must give. A fuzzer finding is added here with its reproducer.
TEST_F(Corruption, RegressionFiles) {
    struct Case {
        const char* file;
        int32_t load_status;
        uint32_t rows;
        int32_t info_status;
    };
    const Case cases[] = {
        {"at-pixel-on-itself", FLT_ERR_UNSUPPORTED, 0, FLT_SUCCESS},
        {"at-pixels-at-the-limits", FLT_SUCCESS, 140, FLT_SUCCESS},
        {"data-length-below-header", FLT_SUCCESS, 3, FLT_SUCCESS},
        {"data-length-past-end-of-file", FLT_ERR_INCOMPLETE, 1, FLT_SUCCESS},
        {"end-of-page-with-data", FLT_ERR_UNSUPPORTED, 2, FLT_SUCCESS},
        {"region-number-before-page", FLT_ERR_UNSUPPORTED, 0, FLT_SUCCESS},
        {"region-on-another-page", FLT_ERR_UNSUPPORTED, 0, FLT_SUCCESS},
        {"striped-page", FLT_ERR_UNSUPPORTED, 0, FLT_ERR_UNSUPPORTED},
        {"striped-page-referring-ahead", FLT_ERR_UNSUPPORTED, 0, FLT_ERR_UNSUPPORTED},
        {"unknown-length-with-end-sequence", FLT_SUCCESS, 4, FLT_SUCCESS},
        {"unknown-length-without-end-sequence", FLT_ERR_INCOMPLETE, 1, FLT_SUCCESS},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> file = decode_test::ReadBytes(std::string(JB2_TEST_DATA_DIR) +
                                                                 "/regressions/" + c.file + ".jb2");
        ASSERT_FALSE(file.empty()) << c.file;
        const Outcome o = CheckDamaged(file, c.file);
        EXPECT_EQ(o.status, c.load_status) << c.file;
        EXPECT_EQ(o.rows, c.rows) << c.file;
        FileInfoRecord info{};
        EXPECT_EQ(Info(file, &info), c.info_status) << c.file;
    }
}

#ifdef JB2_CLI_PATH

struct CliRun {
    int exit_code = -1;
    std::string err;
};

CliRun RunCli(const std::vector<std::string>& args) {
    std::string command = JB2_CLI_PATH;
    for (const std::string& a : args) command += " '" + a + "'";
    decode_test::TempFile err("cli.err");
    command += " >/dev/null 2>'" + err.path() + "'";
    CliRun run;
    const int raw = std::system(command.c_str());
    run.exit_code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(err.path());
    run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

TEST_F(Corruption, Jb2CommandRefusesDamagedFiles) {
    const Sample s = SavedSample(1, 0, 50, 20);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
    };
    std::vector<uint8_t> bad_id = s.file;
    bad_id[1] ^= 0x01;
    std::vector<uint8_t> cut(s.file.begin(),
                             s.file.begin() + static_cast<std::ptrdiff_t>(s.coded_offset + 2));
    std::vector<uint8_t> no_end(s.file.begin(), s.file.end() - 11);
    std::vector<uint8_t> mmr = s.file;
    mmr[43 + 11 + 17] |= 0x01;
    std::vector<uint8_t> width = s.file;
    width[13 + 11 + 3] ^= 0x04;
    decode_test::FileParts huge;
    huge.width = 0xFFFFFFFF;
    huge.height = 0xFFFFFFFF;
    huge.region_flags = 0x02;
    huge.coded = {0x12, 0x34, 0xFF, 0xAC};
    const std::vector<uint8_t> huge_page = decode_test::BuildFile(huge);
    const Case cases[] = {{"huge-page", huge_page},
                          {"not-jbig2", bad_id},
                          {"cut-in-coded-data", cut},
                          {"mmr", mmr},
                          {"empty", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        decode_test::TempFile in(std::string(c.name) + ".jb2");
        in.Write(c.file);
        decode_test::TempFile out(std::string(c.name) + ".pbm");
        const CliRun decode = RunCli({"decode", in.path(), out.path()});
        EXPECT_NE(decode.exit_code, 0);
        EXPECT_NE(decode.exit_code, -1) << "jb2 did not exit normally";
        EXPECT_FALSE(decode.err.empty());
        EXPECT_NE(decode.err.find(in.path()), std::string::npos) << decode.err;
        EXPECT_FALSE(Exists(out.path())) << "an output file was left behind";
        EXPECT_EQ(decode.err.find("Sanitizer"), std::string::npos) << decode.err;
    }
    // Valid files of other shapes than the filter's go to the page decoder: without the end of
    // file segment, and with the page wider than its region (the rest in the default pixel).
    for (const Case& c : {Case{"no-end-of-file", no_end}, Case{"page-wider-than-region", width}}) {
        SCOPED_TRACE(c.name);
        decode_test::TempFile in(std::string(c.name) + ".jb2");
        in.Write(c.file);
        decode_test::TempFile out(std::string(c.name) + ".pbm");
        const CliRun decode = RunCli({"decode", in.path(), out.path()});
        EXPECT_EQ(decode.exit_code, 0) << decode.err;
        decode_test::Image read;
        ASSERT_TRUE(decode_test::ReadPbm(out.path(), &read));
        EXPECT_EQ(read.height, 20u);
        for (uint32_t y = 0; y < 20; ++y) {
            for (uint32_t x = 0; x < read.width; ++x) {
                const int saved = x < 50 ? (s.pixels[y * 7 + x / 8] >> (7 - x % 8)) & 1 : 0;
                ASSERT_EQ(read.Pixel(x, y), saved) << x << "," << y;
            }
        }
    }
}

#endif

}  // namespace
