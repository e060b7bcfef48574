// The kernel stand-in: file flags, buffered reads that behave as unbuffered ones, the test
// controls, bitmaps and in-memory files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel_extras.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// Fixture that gives a test its own directory and a leak check. SetUp notes how many handles and
// blocks are live, and TearDown expects the same numbers again, so a test must close and free what
// it takes even where that isn't its subject.
class KernelTest : public testing::Test {
  protected:
    void SetUp() override {
        // Clears controls and call counts left by an earlier test in the same process, so a test
        // can arm "call 1" and mean its own first call.
        HostTestReset();
        // The process id and the test name keep test processes that run side by side out of each
        // other's files. The remove_all below clears leftovers from an earlier process that had
        // the same id.
        dir_ = fs::temp_directory_path() /
               ("kernel_test_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Baselines are stored rather than assumed to be zero, so the tests compare differences.
        handles_at_start_ = HostTestOpenHandles();
        blocks_at_start_ = HostTestLiveBlocks();
    }
    void TearDown() override {
        // Disarms whatever the test left armed before the next one starts. Resetting doesn't close
        // handles, which ControlsFireOnceAtTheArmedCall relies on, so the comparison below still
        // sees a leaked one.
        HostTestReset();
        EXPECT_EQ(HostTestOpenHandles(), handles_at_start_) << "a handle was left open";
        EXPECT_EQ(HostTestLiveBlocks(), blocks_at_start_) << "a block was left allocated";
        fs::remove_all(dir_);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // Goes through the standard streams rather than the HostFile calls, so preparing a file
    // neither advances the call counts nor sets off an armed control. An existing file is
    // replaced.
    static void WriteFile(const std::string& path, const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The output of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on each
    // run and a failure can be repeated from its seed.
    static Bytes Sequence(size_t size, uint32_t seed) {
        std::mt19937 random(seed);
        Bytes bytes(size);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        return bytes;
    }

    fs::path dir_;
    int32_t handles_at_start_ = 0;
    int64_t blocks_at_start_ = 0;
};

// --- Flags and permissions ------------------------------------------------------------------

struct OpenCase {
    const char* name;
    bool exists;  // the file holds "old" before the open
    // The low two bits choose the access: 0 read, 1 write, 2 both. As the rows show, 0x0100
    // creates, 0x0200 truncates, 0x0400 demands a new file and 0x8000 changes nothing.
    int32_t flags;
    // Matters when the open creates the file: 0x080 grants writing and 0x100 reading. Reading is
    // granted in either case, so 0x080 alone still gives 0644.
    int32_t permission;
    bool opens;
    const char* content_after;  // the file's bytes after open (null: the file does not exist)
    bool readable;
    bool writable;
    // 0 means that the mode isn't checked, as in the rows where the file already exists or isn't
    // made.
    mode_t created_mode;  // checked when the open creates the file (umask 022)
};

// Flags add up: 0x0502 is exclusive 0x0400, create 0x0100 and read-write 2. In "create with read
// permission only" the new file gets mode 0444, yet the handle that made it can still write,
// because the mode governs later opens and not this one.
const OpenCase kOpenCases[] = {
    {"read only", true, 0x0000, 0x100, true, "old", true, false, 0},
    {"read only, missing", false, 0x0000, 0x100, false, nullptr, false, false, 0},
    {"write only", true, 0x0001, 0x080, true, "old", false, true, 0},
    {"read-write keeps the content", true, 0x0002, 0x080, true, "old", true, true, 0},
    {"read-write, missing", false, 0x0002, 0x080, false, nullptr, false, false, 0},
    {"save's create keeps the content", true, 0x0102, 0x080, true, "old", true, true, 0},
    {"save's create makes the file", false, 0x0102, 0x080, true, "", true, true, 0644},
    {"create with read permission only", false, 0x0102, 0x100, true, "", true, true, 0444},
    {"create with both permissions", false, 0x0101, 0x180, true, "", false, true, 0644},
    {"truncate", true, 0x0302, 0x080, true, "", true, true, 0},
    {"truncate write only", true, 0x0201, 0x080, true, "", false, true, 0},
    {"truncate read only is refused", true, 0x0200, 0x100, false, "old", false, false, 0},
    {"exclusive create, missing", false, 0x0502, 0x180, true, "", true, true, 0644},
    {"exclusive create, existing", true, 0x0502, 0x180, false, "old", false, false, 0},
    {"exclusive without create", true, 0x0402, 0x180, false, "old", false, false, 0},
    {"binary flag is ignored", true, 0x8000, 0x100, true, "old", true, false, 0},
    {"access mode 3 is refused", true, 0x0003, 0x100, false, "old", false, false, 0},
    {"unknown flag is refused", true, 0x0010, 0x100, false, "old", false, false, 0},
};

TEST_F(KernelTest, OpenMapsFlagsAndPermissions) {
    // The mask is process-wide and takes bits away from a new file's mode. With 022 a request for
    // 0666 becomes 0644, the value in the table, whatever mask the tests were started with.
    mode_t old_mask = ::umask(022);
    for (const OpenCase& c : kOpenCases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("open.bin");
        fs::remove(path);
        if (c.exists) WriteFile(path, Bytes{'o', 'l', 'd'});
        int32_t handle = HostFileOpen(path.c_str(), c.flags, c.permission);
        EXPECT_EQ(handle >= 0, c.opens);
        // Checked before refused opens are skipped, so a refusal must also leave the disk as it
        // was. "truncate read only is refused" has to keep "old", and a missing file must not
        // appear.
        if (c.content_after == nullptr) {
            EXPECT_FALSE(fs::exists(path));
        } else {
            Bytes expected(c.content_after, c.content_after + std::strlen(c.content_after));
            EXPECT_EQ(ReadFile(path), expected);
        }
        if (handle < 0) continue;
        if (!c.exists && c.created_mode != 0) {
            struct stat info;
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, c.created_mode);
        }
        // A read at the end of an empty file returns 0 and still counts as readable. A handle
        // without read access gives a negative result, which is why the check is for >= 0 and not
        // for one byte.
        uint8_t byte = 0;
        int32_t read = HostFileRead(handle, &byte, 1);
        EXPECT_EQ(read >= 0, c.readable) << read;
        EXPECT_EQ(HostFileWrite(handle, "x", 1) == 1, c.writable);
        EXPECT_EQ(HostFileClose(handle), 0);
    }
    ::umask(old_mask);
}

TEST_F(KernelTest, OpenRefusesWhatIsNoFile) {
    EXPECT_EQ(HostFileOpen(nullptr, 0, 0x100), -1);
    // A plain POSIX open of a directory for reading succeeds, so this refusal needs a check of its
    // own in the kernel.
    EXPECT_EQ(HostFileOpen(dir_.c_str(), 0, 0x100), -1);
    EXPECT_EQ(HostFileOpen("", 0, 0x100), -1);
    // A refused open must not leave a handle counted as open.
    EXPECT_EQ(HostTestOpenHandles(), handles_at_start_);
}

TEST_F(KernelTest, HandlesAreSmallAndReused) {
    const std::string path = Path("small.bin");
    WriteFile(path, Bytes{1, 2, 3});
    int32_t first = HostFileOpen(path.c_str(), 0, 0x100);
    int32_t second = HostFileOpen(path.c_str(), 0, 0x100);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_NE(first, second);
    // Handles behave like small table indexes, not pointers or growing serial numbers.
    EXPECT_LT(std::max(first, second), 64);
    EXPECT_EQ(HostTestOpenHandles(), handles_at_start_ + 2);
    EXPECT_EQ(HostFileClose(first), 0);
    // The freed number comes back while the second handle is still open. If the two were 0 and 1,
    // closing 0 makes the next open return 0 again.
    EXPECT_EQ(HostFileOpen(path.c_str(), 0, 0x100), first);
    EXPECT_EQ(HostFileClose(first), 0);
    EXPECT_EQ(HostFileClose(second), 0);
}

// --- Reads, writes and seeks against an unbuffered model ------------------------------------

// The file as an unbuffered descriptor sees it: bytes and one position.
struct FileModel {
    Bytes bytes;
    // May lie beyond the end of bytes after a seek. Read then gives 0 and Write fills the gap.
    int64_t position = 0;

    int32_t Read(uint8_t* out, uint32_t count) {
        // Besides reporting the end of the file, this keeps the unsigned subtraction below from
        // wrapping when the position is past the end.
        if (position >= static_cast<int64_t>(bytes.size())) return 0;
        // With 150 bytes, position 148 and a count of 13, two bytes are left, so n is 2.
        size_t n = std::min<size_t>(count, bytes.size() - static_cast<size_t>(position));
        std::memcpy(out, bytes.data() + position, n);
        position += static_cast<int64_t>(n);
        return static_cast<int32_t>(n);
    }
    int32_t Write(const uint8_t* in, uint32_t count) {
        // A write past the end leaves zeros in between. With 10 bytes, position 12 and a count of
        // 3, end is 15, bytes 10 and 11 become 0 and the data fills 12 to 14. A write inside the
        // file doesn't shrink it.
        size_t end = static_cast<size_t>(position) + count;
        if (bytes.size() < end) bytes.resize(end, 0);
        std::memcpy(bytes.data() + position, in, count);
        position += count;
        return static_cast<int32_t>(count);
    }
    int32_t Seek(int32_t offset, int32_t origin) {
        // Origin 0 counts from the start, 1 from the current position and 2 from the end. Other
        // values give -1, which the test below turns into a refusal.
        int64_t base = origin == 0   ? 0
                       : origin == 1 ? position
                       : origin == 2 ? static_cast<int64_t>(bytes.size())
                                     : -1;
        // A refused seek returns before position is touched. There is no upper limit here, since
        // positions past the end are legal.
        if (base < 0 || base + offset < 0) return -1;
        position = base + offset;
        return static_cast<int32_t>(position);
    }
};

TEST_F(KernelTest, RandomOperationsMatchUnbufferedFile) {
    // Read sizes straddle the read-ahead (64 KiB) and the files span several of them.
    const uint32_t kReadSizes[] = {1, 1, 1, 1, 2, 3, 13, 4096, 65535, 65536, 70000};
    // Both sides get the same operations in the same order, and the results are compared at each
    // step, so the first difference is reported with its seed and step.
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const std::string path = Path("random.bin");
        FileModel model;
        // Seeds 3, 6, 9 and 12 start from an empty file that grows through writes. The others
        // start large: seed 1 gives 150977 bytes, a little over two read-aheads of 65536.
        model.bytes = Sequence(seed % 3 == 0 ? 0 : 150000 + seed * 977, seed);
        WriteFile(path, model.bytes);
        int32_t handle = HostFileOpen(path.c_str(), 0x0102, 0x080);
        ASSERT_GE(handle, 0);
        // Must hold the largest entry of kReadSizes, 70000.
        Bytes got(80000), want(80000);
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // Out of 100 draws about 70 are reads, 12 seeks, 6 position queries and 12 writes.
            // Reads dominate so that the other operations often meet a partly used read-ahead.
            const uint32_t kind = random() % 100;
            const int64_t size = static_cast<int64_t>(model.bytes.size());
            if (kind < 70) {
                // Four of the eleven entries are 1, so many reads take a single byte and leave the
                // rest of a read-ahead waiting.
                uint32_t count = kReadSizes[random() % std::size(kReadSizes)];
                int32_t n = model.Read(want.data(), count);
                ASSERT_EQ(HostFileRead(handle, got.data(), count), n);
                ASSERT_TRUE(std::equal(want.begin(), want.begin() + n, got.begin()));
            } else if (kind < 82) {
                // Targets from just before the start to just past the end, so the file stays
                // small while writes past the end still leave gaps.
                int32_t origin = static_cast<int32_t>(random() % 3);
                // The draw runs from 0 to size + 200, which gives targets from -100 to size + 100.
                // Negative targets must be refused by both sides.
                int64_t target = static_cast<int64_t>(random() % (size + 201)) - 100;
                int64_t base = origin == 0 ? 0 : origin == 1 ? model.position : size;
                // Rewrites the target relative to the chosen origin. With a size of 1000 and a
                // target of 1050, the offset is 50 from the end, or 750 from a current position of
                // 300.
                int32_t offset = static_cast<int32_t>(target - base);
                ASSERT_EQ(HostFileSeek(handle, offset, origin), model.Seek(offset, origin));
            } else if (kind < 88) {
                // A zero seek from the current position asks where the handle is. It must report
                // what the caller has consumed, not how far the read-ahead has gone.
                ASSERT_EQ(HostFileSeek(handle, 0, 1), model.position);
            } else {
                // A write that follows buffered reads must land at the caller's position. If it
                // landed after the read-ahead, the file comparison at the end would fail.
                uint32_t count = 1 + random() % 300;
                Bytes data = Sequence(count, static_cast<uint32_t>(random()));
                ASSERT_EQ(HostFileWrite(handle, data.data(), count),
                          model.Write(data.data(), count));
            }
        }
        EXPECT_EQ(HostFileSeek(handle, 0, 1), model.position);
        EXPECT_EQ(HostFileClose(handle), 0);
        // Compared after the close and through a separate stream, so this sees what really reached
        // the file, including the zeros in gaps.
        EXPECT_EQ(ReadFile(path), model.bytes);
    }
}

TEST_F(KernelTest, ReadCopiesExactlyTheBytesReported) {
    // Checked apart from the random run: bytes past the count are left alone.
    const std::string path = Path("exact.bin");
    WriteFile(path, Bytes{10, 20, 30});
    int32_t handle = HostFileOpen(path.c_str(), 0, 0x100);
    ASSERT_GE(handle, 0);
    uint8_t out[8];
    // 0xEE occurs nowhere in the file, so a byte written beyond the reported count shows up.
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(HostFileRead(handle, out, 2), 2);
    // Five bytes are asked for and one is left, so the result is 1 and out[3] onward must keep
    // 0xEE.
    EXPECT_EQ(HostFileRead(handle, out + 2, 5), 1);
    EXPECT_EQ((Bytes(out, out + 8)), (Bytes{10, 20, 30, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(HostFileRead(handle, out, 1), 0);
    // A count of 0 isn't an error: it gives 0, the same as the end of the file.
    EXPECT_EQ(HostFileRead(handle, out, 0), 0);
    EXPECT_EQ(HostFileClose(handle), 0);
}

TEST_F(KernelTest, ReadSeesBytesAppendedAfterEndOfFile) {
    // An end of file is not remembered: data written later through another handle is read.
    const std::string path = Path("grow.bin");
    WriteFile(path, Bytes{1});
    int32_t reader = HostFileOpen(path.c_str(), 0, 0x100);
    int32_t writer = HostFileOpen(path.c_str(), 2, 0x80);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    uint8_t byte = 0;
    EXPECT_EQ(HostFileRead(reader, &byte, 1), 1);
    // The reader meets the end here. If the kernel kept that state, or an empty read-ahead, the
    // later read of the new byte would return 0.
    EXPECT_EQ(HostFileRead(reader, &byte, 1), 0);
    // A fresh handle starts at 0, so without this seek the write would replace the existing byte
    // instead of adding one.
    EXPECT_EQ(HostFileSeek(writer, 1, 0), 1);
    EXPECT_EQ(HostFileWrite(writer, "\x07", 1), 1);
    EXPECT_EQ(HostFileRead(reader, &byte, 1), 1);
    EXPECT_EQ(byte, 7);
    EXPECT_EQ(HostFileClose(reader), 0);
    EXPECT_EQ(HostFileClose(writer), 0);
}

TEST_F(KernelTest, SeekRefusesPositionsOutOfRange) {
    const std::string path = Path("seek.bin");
    WriteFile(path, Bytes{1, 2, 3, 4});
    int32_t handle = HostFileOpen(path.c_str(), 0, 0x100);
    ASSERT_GE(handle, 0);
    // The cases run in order and start where the last accepted one ended. The first leaves
    // position 2, so -3 from there is refused and -2 gives 0. After INT32_MAX is accepted, one
    // step further can't be returned as an int32_t and is refused.
    struct {
        int32_t offset, origin, result;
    } const cases[] = {
        {2, 0, 2},  {-3, 1, -1}, {-2, 1, 0},  {-5, 2, -1},
        {-1, 2, 3}, {0, 7, -1},  {0, -1, -1}, {INT32_MAX, 0, INT32_MAX},
        {1, 1, -1}, {9, 0, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.origin));
        // Asking for the position doesn't move it, so it can be read around the seek under test.
        int32_t before = HostFileSeek(handle, 0, 1);
        int32_t result = HostFileSeek(handle, c.offset, c.origin);
        EXPECT_EQ(result, c.result);
        // A refused seek must leave the position where it was.
        EXPECT_EQ(HostFileSeek(handle, 0, 1), result < 0 ? before : result);
    }
    uint8_t byte;
    EXPECT_EQ(HostFileRead(handle, &byte, 1), 0);  // past the end
    EXPECT_EQ(HostFileClose(handle), 0);
}

TEST_F(KernelTest, BadHandlesAreRefused) {
    const std::string path = Path("bad.bin");
    WriteFile(path, Bytes{1});
    // Keeps a number that was valid until just now. Nothing is opened in the loop below, so the
    // number isn't given out again while it is tested.
    int32_t closed = HostFileOpen(path.c_str(), 2, 0x80);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(HostFileClose(closed), 0);
    uint8_t byte = 0;
    for (int32_t handle : {-1, closed, 4095, 4096, 1 << 20, INT32_MIN}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(HostFileRead(handle, &byte, 1), -1);
        EXPECT_EQ(HostFileWrite(handle, &byte, 1), -1);
        EXPECT_EQ(HostFileSeek(handle, 0, 0), -1);
        EXPECT_EQ(HostFileClose(handle), -1);
    }
    // Shows that the write through the closed handle didn't reach the file it used to name.
    EXPECT_EQ(ReadFile(path), Bytes{1});
}

TEST_F(KernelTest, NullBufferIsRefused) {
    const std::string path = Path("null.bin");
    WriteFile(path, Bytes{1, 2});
    int32_t handle = HostFileOpen(path.c_str(), 2, 0x80);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(HostFileRead(handle, nullptr, 1), -1);
    EXPECT_EQ(HostFileWrite(handle, nullptr, 1), -1);
    // The refused read and write haven't moved the position either.
    EXPECT_EQ(HostFileSeek(handle, 0, 1), 0);
    EXPECT_EQ(HostFileClose(handle), 0);
}

TEST_F(KernelTest, HandlesWorkFromSeveralThreads) {
    constexpr int kThreads = 6;
    std::vector<Bytes> contents;
    for (int i = 0; i < kThreads; ++i) {
        // Lengths and seeds differ from thread to thread (100000 to 105000 bytes), so data or
        // positions mixed up between handles can't compare equal by chance.
        contents.push_back(Sequence(100000 + 1000 * i, 100 + i));
        WriteFile(Path("t" + std::to_string(i)), contents.back());
    }
    std::vector<Bytes> read(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it. The rest is shared by
        // reference: a thread touches its own element of read, and the vector isn't resized while
        // the threads run.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                int32_t handle = HostFileOpen(Path("t" + std::to_string(i)).c_str(), 0, 0x100);
                if (handle < 0) return;
                // Starts the round empty, otherwise the three rounds would pile up and not match a
                // single copy of the content.
                read[i].clear();
                uint8_t byte;
                while (HostFileRead(handle, &byte, 1) == 1) read[i].push_back(byte);
                HostFileClose(handle);
                // Allocates and frees while other threads do the same, so an unprotected block
                // count could drift and fail the check in TearDown.
                void* block = HostAlloc(16);
                HostFree(block);
            }
        });
    }
    // The results are read after the joins, when no thread can still be writing them.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(read[i], contents[i]) << "thread " << i;
}

TEST_F(KernelTest, PipesReadInOrderAndRefuseSeeks) {
    const std::string path = Path("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const Bytes data = Sequence(100000, 11);
    // Opening a pipe blocks until its other end is opened too, so the writer needs its own thread.
    // With one thread the open would wait forever.
    std::thread writer([&] { WriteFile(path, data); });
    int32_t handle = HostFileOpen(path.c_str(), 0, 0x100);
    ASSERT_GE(handle, 0);
    Bytes got;
    uint8_t chunk[300];
    for (;;) {
        // A pipe may deliver fewer bytes than asked for. When that leaves an odd total, a one-byte
        // read follows, so small and large reads mix on a stream that can't be sought back.
        int32_t n =
            got.size() % 2 ? HostFileRead(handle, chunk, 1) : HostFileRead(handle, chunk, 300);
        // 0 arrives once the writer has closed its end and the pipe is drained.
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    writer.join();
    EXPECT_EQ(got, data);
    EXPECT_EQ(HostFileSeek(handle, 0, 1), -1);
    EXPECT_EQ(HostFileClose(handle), 0);
}

// --- Memory and the test controls -----------------------------------------------------------

TEST_F(KernelTest, AllocGivesUniqueBlocksAndCountsThem) {
    // Unlike malloc(0), which may return null, a zero-sized request must give a real block with
    // its own address.
    void* a = HostAlloc(0);
    void* b = HostAlloc(0);
    void* c = HostAlloc(1000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(a, b);
    std::memset(c, 0x5A, 1000);
    EXPECT_EQ(HostTestLiveBlocks(), blocks_at_start_ + 3);
    // The count started at 0 in SetUp, so it is exact and needs no baseline, unlike the number of
    // live blocks.
    EXPECT_EQ(HostTestAllocCalls(), 3);
    HostFree(a);
    HostFree(b);
    HostFree(c);
    // Freeing null must not lower the live count, which the next line would show.
    HostFree(nullptr);
    EXPECT_EQ(HostTestLiveBlocks(), blocks_at_start_);
}

// One operation that an armed control acts on; returns the operation's result.
enum class Op { kAlloc, kRead, kWrite, kOpen };

struct ControlCase {
    const char* name;
    // Takes the number of the call to hit, counted from 1 since the last reset.
    void (*arm)(int64_t);
    Op op;
    int64_t (*calls)();  // null: the open count
    // Bytes moved for reads and writes. For allocations and opens it is 1 for success and 0 for
    // failure.
    int32_t normal;      // result of an unaffected call
    int32_t armed;       // result of the armed call
};

// A short transfer moves half of what was asked, so 8 bytes become 4.
const ControlCase kControlCases[] = {
    {"alloc fails", HostTestFailAllocAt, Op::kAlloc, HostTestAllocCalls, 1, 0},
    {"read fails", HostTestFailReadAt, Op::kRead, HostTestReadCalls, 8, -1},
    {"read is short", HostTestShortReadAt, Op::kRead, HostTestReadCalls, 8, 4},
    {"write is short", HostTestShortWriteAt, Op::kWrite, HostTestWriteCalls, 8, 4},
    {"open fails", HostTestFailOpenAt, Op::kOpen, HostTestOpenCalls, 1, 0},
};

TEST_F(KernelTest, ControlsFireOnceAtTheArmedCall) {
    const std::string path = Path("controls.bin");
    // Five reads of 8 bytes take at most 40, so a read can't come up short because the file ends.
    WriteFile(path, Sequence(4096, 9));
    for (const ControlCase& c : kControlCases) {
        SCOPED_TRACE(c.name);
        // Opened before the reset so that it isn't counted. Otherwise the "open fails" row would
        // start one call ahead and the wrong open would fail.
        int32_t handle = HostFileOpen(path.c_str(), 2, 0x80);
        ASSERT_GE(handle, 0);
        HostTestReset();
        c.arm(3);
        // Calls 1 and 2 show that the control waits, 3 that it fires and 4 and 5 that it then
        // stays quiet.
        for (int64_t call = 1; call <= 5; ++call) {
            SCOPED_TRACE(call);
            int32_t before = HostFileSeek(handle, 0, 1);
            uint8_t buffer[8] = {};
            int32_t result = 0;
            switch (c.op) {
                case Op::kAlloc: {
                    void* block = HostAlloc(8);
                    result = block != nullptr;
                    // On the armed call block is null, which HostFree accepts.
                    HostFree(block);
                    break;
                }
                case Op::kRead:
                    result = HostFileRead(handle, buffer, 8);
                    break;
                case Op::kWrite:
                    result = HostFileWrite(handle, buffer, 8);
                    break;
                case Op::kOpen: {
                    int32_t other = HostFileOpen(path.c_str(), 0, 0x100);
                    result = other >= 0;
                    if (other >= 0) HostFileClose(other);
                    break;
                }
            }
            // For "read is short" the results are 8, 8, 4, 8, 8, so the position goes 8, 16, 20,
            // 28, 36.
            EXPECT_EQ(result, call == 3 ? c.armed : c.normal);
            // The armed call counts as well, even when it fails. The seeks around the operation
            // don't, or the numbers would run ahead.
            EXPECT_EQ(c.calls(), call);
            // A failure moves nothing; a short transfer moves by what it reports.
            EXPECT_EQ(HostFileSeek(handle, 0, 1),
                      before + std::max(0, result) * (c.op == Op::kRead || c.op == Op::kWrite));
        }
        EXPECT_EQ(HostFileClose(handle), 0);
    }
}

TEST_F(KernelTest, ShortReadOfOneByteReturnsZero) {
    const std::string path = Path("short1.bin");
    WriteFile(path, Bytes{5, 6});
    int32_t handle = HostFileOpen(path.c_str(), 0, 0x100);
    ASSERT_GE(handle, 0);
    HostTestShortReadAt(2);
    uint8_t byte = 0;
    EXPECT_EQ(HostFileRead(handle, &byte, 1), 1);
    // Half of one byte rounds down to 0, so the caller sees what looks like the end of the file.
    // The byte isn't consumed: the next read returns 6.
    EXPECT_EQ(HostFileRead(handle, &byte, 1), 0);
    EXPECT_EQ(HostFileRead(handle, &byte, 1), 1);
    EXPECT_EQ(byte, 6);
    EXPECT_EQ(HostFileClose(handle), 0);
}

TEST_F(KernelTest, ResetDisarmsAndRestartsCounts) {
    // Set for call 1, so a control that survived the reset would hit the very first operation
    // below.
    HostTestFailAllocAt(1);
    HostTestFailReadAt(1);
    HostTestShortWriteAt(1);
    HostTestFailOpenAt(1);
    HostTestReset();
    void* block = HostAlloc(4);
    EXPECT_NE(block, nullptr);
    HostFree(block);
    const std::string path = Path("reset.bin");
    int32_t handle = HostFileOpen(path.c_str(), 0x102, 0x80);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(HostFileWrite(handle, "abcd", 4), 4);
    EXPECT_EQ(HostFileSeek(handle, 0, 0), 0);
    char out[4];
    EXPECT_EQ(HostFileRead(handle, out, 4), 4);
    // A count of exactly 1 shows that arming a control and resetting don't count as calls.
    EXPECT_EQ(HostTestAllocCalls(), 1);
    EXPECT_EQ(HostTestWriteCalls(), 1);
    EXPECT_EQ(HostTestReadCalls(), 1);
    EXPECT_EQ(HostTestOpenCalls(), 1);
    EXPECT_EQ(HostFileClose(handle), 0);
    HostTestReset();
    EXPECT_EQ(HostTestAllocCalls(), 0);
    EXPECT_EQ(HostTestReadCalls(), 0);
}

// --- Bitmaps --------------------------------------------------------------------------------

struct Deleter {
    // unique_ptr doesn't call this for null, so a refused creation needs no special case. It does
    // run when a failed ASSERT leaves the test early.
    void operator()(HostBitmap* bitmap) const { HostDestroyBitmap(bitmap); }
};
using BitmapPtr = std::unique_ptr<HostBitmap, Deleter>;

TEST_F(KernelTest, CreateBitmapSizesRowsInWholeWords) {
    // Rows are rounded up to 32-bit words: (width + 31) / 32 * 4 bytes. Width 33 needs two words,
    // so 8 bytes, and 1728 gives 54 words, so 216. A width or height of 0 is valid.
    struct {
        int32_t width, height, bytes_per_line;
    } const cases[] = {{0, 0, 0}, {1, 1, 4}, {32, 2, 4}, {33, 3, 8}, {1728, 2339, 216}, {0, 5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        BitmapPtr bitmap(HostCreateBitmap(c.width, c.height, 200, 300, 1));
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bitmap->size, sizeof(HostBitmap));
        EXPECT_EQ(bitmap->width, c.width);
        EXPECT_EQ(bitmap->height, c.height);
        EXPECT_EQ(bitmap->bytes_per_line, c.bytes_per_line);
        EXPECT_EQ(bitmap->layout, 1u);
        EXPECT_EQ(bitmap->x_resolution, 200u);
        EXPECT_EQ(bitmap->y_resolution, 300u);
        EXPECT_EQ(bitmap->palette, nullptr);
        EXPECT_TRUE(HostIsKernelBitmap(bitmap.get()));
        EXPECT_EQ(HostBitmapPaletteCount(bitmap.get()), 0);
        // New pixels must be zero, including the padding that fills a row up to a whole word.
        for (int32_t row = 0; row < c.height; ++row) {
            const uint8_t* pixels = HostBitmapRow(bitmap.get(), row);
            ASSERT_NE(pixels, nullptr);
            for (int32_t i = 0; i < c.bytes_per_line; ++i) ASSERT_EQ(pixels[i], 0);
        }
        // Valid rows run from 0 to height - 1. The height itself is one too many and gives null,
        // as does -1.
        EXPECT_EQ(HostBitmapRow(bitmap.get(), c.height), nullptr);
        EXPECT_EQ(HostBitmapRow(bitmap.get(), -1), nullptr);
    }
}

TEST_F(KernelTest, CreateBitmapRefusesBadSizes) {
    // Sizes must be computed in more than 32 bits. A width of INT32_MAX needs 2^28 bytes a row, so
    // 8 rows make 2^31, one more than INT32_MAX. With 65536 rows the product is 2^44, which a
    // 32-bit multiplication would wrap to 0. The last case has a fair size but an unknown layout.
    struct {
        int32_t width, height;
        uint32_t layout;
    } const cases[] = {
        {-1, 1, 1},
        {1, -1, 1},
        {INT32_MIN, 1, 1},
        {INT32_MAX, INT32_MAX, 1},
        {INT32_MAX, 8, 1},
        {INT32_MAX, 65536, 0},
        {1 << 30, 1 << 20, 1},
        {8, 8, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(HostCreateBitmap(c.width, c.height, 0, 0, c.layout), nullptr);
    }
}

TEST_F(KernelTest, SetPaletteKeepsEntriesWithTheBitmap) {
    BitmapPtr bitmap(HostCreateBitmap(8, 2, 0, 0, 1));
    ASSERT_NE(bitmap, nullptr);
    // One entry more than the limit of 256, so the case of 257 is refused for its count while its
    // data is really there.
    uint8_t entries[257 * 4];
    for (size_t i = 0; i < sizeof(entries); ++i) entries[i] = static_cast<uint8_t>(i * 7);
    // The cases share one bitmap, so a refusal must keep the palette set before it: 257, -1 and a
    // null pointer with a count of 3 leave 256 entries in place. Null with a count of 0 is
    // accepted and removes the palette.
    struct {
        int32_t count;
        bool entries;
        int32_t result;
        int32_t count_after;
    } const cases[] = {
        {2, true, 1, 2},    {256, true, 1, 256}, {257, true, 0, 256}, {-1, true, 0, 256},
        {3, false, 0, 256}, {1, true, 1, 1},     {0, false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(HostSetPalette(bitmap.get(), c.entries ? entries : nullptr, c.count), c.result);
        EXPECT_EQ(HostBitmapPaletteCount(bitmap.get()), c.count_after);
        if (c.count_after == 0) {
            EXPECT_EQ(bitmap->palette, nullptr);
        } else {
            ASSERT_NE(bitmap->palette, nullptr);
            EXPECT_EQ(std::memcmp(bitmap->palette, entries, 4 * c.count_after), 0);
        }
    }
    // The copy is the bitmap's own: changing the caller's entries changes nothing.
    const uint8_t two[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    uint8_t given[8];
    std::memcpy(given, two, 8);
    ASSERT_EQ(HostSetPalette(bitmap.get(), given, 2), 1);
    given[0] = 1;
    EXPECT_EQ(std::memcmp(bitmap->palette, two, 8), 0);
}

TEST_F(KernelTest, ForeignRecordsAreLeftAlone) {
    BitmapPtr real(HostCreateBitmap(64, 4, 0, 0, 0));
    ASSERT_NE(real, nullptr);
    // Has the right size field but didn't come from HostCreateBitmap, so a check of the size alone
    // would accept it.
    HostBitmap zeroed{};
    zeroed.size = sizeof(HostBitmap);
    HostBitmap copy = *real;  // carries the kernel's mark, at another address
    const uint8_t entries[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    for (HostBitmap* record : {&zeroed, &copy}) {
        // Snapshot for the comparison after the calls, which must not change a single byte of a
        // record they refuse.
        HostBitmap before = *record;
        EXPECT_FALSE(HostIsKernelBitmap(record));
        EXPECT_EQ(HostSetPalette(record, entries, 2), 0);
        EXPECT_EQ(HostNormalizeBitmap(nullptr, record, record->size, 1), 0);
        EXPECT_EQ(HostBitmapRow(record, 0), nullptr);
        EXPECT_EQ(HostBitmapPaletteCount(record), 0);
        // The record lives on the stack, so destroying it must do nothing. Releasing its memory
        // would corrupt the process.
        HostDestroyBitmap(record);
        EXPECT_EQ(std::memcmp(&before, record, sizeof(HostBitmap)), 0);
    }
    EXPECT_FALSE(HostIsKernelBitmap(nullptr));
    EXPECT_EQ(HostSetPalette(nullptr, entries, 2), 0);
    EXPECT_EQ(HostNormalizeBitmap(nullptr, nullptr, sizeof(HostBitmap), 1), 0);
    HostDestroyBitmap(nullptr);
    // The original must still be recognised after its copy was passed to HostDestroyBitmap.
    EXPECT_TRUE(HostIsKernelBitmap(real.get()));
}

TEST_F(KernelTest, NormalizeTurnsBottomUpRowsTopDown) {
    // 0 and 1 have nothing to swap, 2 and 6 swap in pairs, and 5 has a middle row that stays in
    // place.
    for (int32_t height : {0, 1, 2, 5, 6}) {
        SCOPED_TRACE(height);
        BitmapPtr bitmap(HostCreateBitmap(40, height, 0, 0, 0));
        ASSERT_NE(bitmap, nullptr);
        for (int32_t row = 0; row < height; ++row) {
            uint8_t* pixels = HostBitmapRow(bitmap.get(), row);
            // At width 40 a row has 8 bytes, so row 2 holds 32 to 39. The rows don't share values,
            // and a swapped or half-copied row is noticed.
            for (int32_t i = 0; i < bitmap->bytes_per_line; ++i) pixels[i] = uint8_t(row * 16 + i);
        }
        if (height >= 2) {  // bottom-up: the top row is stored last
            EXPECT_EQ(HostBitmapRow(bitmap.get(), 0) - HostBitmapRow(bitmap.get(), 1),
                      bitmap->bytes_per_line);
        }
        // The wrong size or an unknown target layout change nothing.
        EXPECT_EQ(HostNormalizeBitmap(nullptr, bitmap.get(), bitmap->size + 1, 1), 0);
        EXPECT_EQ(HostNormalizeBitmap(nullptr, bitmap.get(), bitmap->size, 3), 0);
        EXPECT_EQ(bitmap->layout, 0u);
        EXPECT_EQ(HostNormalizeBitmap(nullptr, bitmap.get(), bitmap->size, 1), 1);
        EXPECT_EQ(bitmap->layout, 1u);
        // Normalizing a bitmap that is already top-down succeeds and must not turn it over again,
        // which the row check below would catch.
        EXPECT_EQ(HostNormalizeBitmap(nullptr, bitmap.get(), bitmap->size, 1), 1);
        // HostBitmapRow counts from the top of the picture in both layouts, so the contents by row
        // number must be unchanged although their order in memory is reversed.
        for (int32_t row = 0; row < height; ++row) {
            const uint8_t* pixels = HostBitmapRow(bitmap.get(), row);
            for (int32_t i = 0; i < bitmap->bytes_per_line; ++i)
                ASSERT_EQ(pixels[i], uint8_t(row * 16 + i)) << "row " << row;
        }
        if (height >= 2) {  // top-down: row 0 first
            EXPECT_EQ(HostBitmapRow(bitmap.get(), 1) - HostBitmapRow(bitmap.get(), 0),
                      bitmap->bytes_per_line);
        }
    }
}

// --- In-memory files ------------------------------------------------------------------------

TEST_F(KernelTest, MemoryFileReadsAndSeeksLikeADiskFile) {
    const Bytes data = Sequence(70000, 3);
    const std::string path = Path("twin.bin");
    WriteFile(path, data);
    int32_t memory = HostMemoryFileOpen(data.data(), static_cast<uint32_t>(data.size()));
    int32_t disk = HostFileOpen(path.c_str(), 0, 0x100);
    ASSERT_GE(memory, 0);
    ASSERT_GE(disk, 0);
    EXPECT_EQ(HostTestOpenHandles(), handles_at_start_ + 2);
    std::mt19937 random(5);
    // One byte more than the file, and at least as large as the biggest count drawn below, 70000.
    Bytes a(70001), b(70001);
    for (int step = 0; step < 500; ++step) {
        if (random() % 4 == 0) {
            // Offsets run from -5000 to 74999, so seeks before the start and past the end of the
            // 70000 bytes both occur, and the two handles must agree on refusals too.
            int32_t offset = static_cast<int32_t>(random() % 80000) - 5000;
            int32_t origin = static_cast<int32_t>(random() % 3);
            ASSERT_EQ(HostFileSeek(memory, offset, origin), HostFileSeek(disk, offset, origin));
        } else {
            uint32_t count = random() % 2 ? 1 : random() % 70001;
            // The disk file serves as the reference, since its own behaviour is checked against
            // FileModel above.
            int32_t n = HostFileRead(disk, b.data(), count);
            ASSERT_EQ(HostFileRead(memory, a.data(), count), n);
            // std::max keeps the range valid should both reads return -1.
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + std::max(n, 0), b.begin()));
        }
    }
    // In-memory files can be read but not written.
    EXPECT_EQ(HostFileWrite(memory, "x", 1), -1);
    EXPECT_EQ(HostFileClose(memory), 0);
    EXPECT_EQ(HostFileClose(disk), 0);
    EXPECT_EQ(HostFileClose(memory), -1);

    // A null pointer is fine for an empty file, which is at its end at once. With a size of 1, as
    // in the last check, there is nothing to read from and the open is refused.
    int32_t empty = HostMemoryFileOpen(nullptr, 0);
    ASSERT_GE(empty, 0);
    uint8_t byte;
    EXPECT_EQ(HostFileRead(empty, &byte, 1), 0);
    EXPECT_EQ(HostFileClose(empty), 0);
    EXPECT_EQ(HostMemoryFileOpen(nullptr, 1), -1);
}

}  // namespace
