// Many threads at once through one loaded filter: the library is opened with dlopen and its
// entry points found by name, as the host does; each thread saves its own images with its own
// template and flags, loads them back, describes them with fltInfo and loads a conformance page
// that all threads share, checking every pixel. The callbacks find their thread's state through
// the request values the filter passes through untouched. Run under ThreadSanitizer in CI.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel_extras.h"
#include "jb2filter.h"
#include "support/decode_support.h"

namespace {

using decode_test::Image;

// Drives eight threads through one set of function pointers taken from a single loaded library and
// compares every delivered pixel with a known image. The test body resolves the entry points,
// reads the shared page, releases the threads together and joins them before it looks at any
// result. Each thread runs its rounds in Work, which calls Save and Load; these fill a request and
// the thread's slot in a global array, and the row callbacks reach that slot through an index
// carried in the request. Threads record a failure as text in their slot, and the main thread
// asserts on it afterwards.
struct Filter {
    void* library = nullptr;
    FltInfoFunction info = nullptr;
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
};

// What one thread works on; the callbacks reach it through the request values.
struct Worker {
    const Image* image = nullptr;  // being saved
    // TakeRow copies this many bytes from each row, so it must be set before the load starts.
    uint32_t load_row_bytes = 0;   // of the image being loaded
    std::vector<uint8_t> loaded;   // rows delivered
    uint32_t rows = 0;
    // Load does not reset this, so one misplaced row also fails the later checks of the same
    // thread.
    bool order_ok = true;
    // Holds the first failure only; empty means the thread passed.
    std::string failure;
};

constexpr int kThreads = 8;
// Work sets flag 0x01 only when round is 2, so fewer rounds would drop that case.
constexpr int kRounds = 3;
// No lock guards the slots: each thread uses only its own index, and the main thread reads them
// after the joins.
Worker g_workers[kThreads];

// The modulo keeps a wrong index inside the array: 9 would give slot 1 instead of reading past the
// end.
Worker& WorkerAt(uint32_t index) {
    return g_workers[index % kThreads];
}

int32_t SaveStart(HostBitmap* bitmap, HostBitmap** image_out, uint32_t, uint32_t*, uint32_t*,
                  uint32_t, uint32_t, uint32_t, uint32_t*) {
    *image_out = bitmap;
    return 1;
}

int32_t SaveEnd(HostBitmap*, HostBitmap**, uint32_t*, uint32_t*, uint32_t*) {
    return 1;
}

// The index Save stored in value_14 comes back here and selects the image to copy from.
int32_t SaveRow(HostBitmap*, HostBitmap*, uint8_t* buffer, uint32_t row, uint32_t, uint32_t,
                uint32_t value_14, uint32_t, uint32_t) {
    const Image& image = *WorkerAt(value_14).image;
    std::memcpy(buffer, image.Row(row), image.RowBytes());
    return 1;
}

int32_t TakeRow(uint32_t host_value, HostBitmap*, const uint8_t* row, uint32_t, uint32_t row_index,
                uint32_t, uint32_t user_value) {
    Worker& w = WorkerAt(user_value);
    // Both request values must belong to the same load: thread 3 sends 3 and 1003. As rows counts
    // those already taken, it is also the next index expected, so a skipped, repeated or swapped
    // row is caught.
    if (host_value != user_value + 1000 || row_index != w.rows) w.order_ok = false;
    w.loaded.insert(w.loaded.end(), row, row + w.load_row_bytes);
    ++w.rows;
    return 1;
}

int32_t Save(const Filter& filter, uint32_t index, const std::string& path, const Image& image,
             const decode_test::SaveSettings& settings) {
    // Must be set before the save call, because SaveRow dereferences it; the image has to live
    // until that call returns.
    WorkerAt(index).image = &image;
    HostBitmap bitmap{};
    bitmap.size = sizeof(HostBitmap);
    bitmap.width = static_cast<int32_t>(image.width);
    bitmap.height = static_cast<int32_t>(image.height);
    // Lines are padded to 32 bits: width 50 gives 81 / 32 * 4 = 8 bytes, though the pixels need
    // only 7.
    bitmap.bytes_per_line = static_cast<int32_t>((image.width + 31) / 32 * 4);
    bitmap.layout = HOST_LAYOUT_TOP_DOWN;
    auto request = std::make_unique<SaveRequest>();
    std::memset(request.get(), 0, sizeof(SaveRequest));
    request->file_name = path.c_str();
    request->bitmap = &bitmap;
    request->bits_per_pixel = 1;
    request->value_14 = index;
    request->start_callback = SaveStart;
    request->end_callback = SaveEnd;
    request->row_callback = SaveRow;
    request->options.flags = settings.flags;
    request->options.gb_template = settings.gb_template;
    std::memcpy(request->options.at, settings.at, 8);
    return filter.save(request.get());
}

// The caller must know the width beforehand, since it fixes the bytes copied per row. Clearing the
// slot's rows and count lets one slot serve load after load.
int32_t Load(const Filter& filter, uint32_t index, const std::string& path, uint32_t width) {
    Worker& w = WorkerAt(index);
    w.load_row_bytes = (width + 7) / 8;
    w.loaded.clear();
    w.rows = 0;
    HostBitmap bitmap{};
    LoadRequest request{};
    request.file_name = path.c_str();
    request.bitmap = &bitmap;
    request.row_callback = TakeRow;
    request.user_value = index;
    request.host_value = index + 1000;
    return filter.load(&request);
}

void Work(const Filter& filter, uint32_t index, const Image& page) {
    Worker& w = WorkerAt(index);
    // Keeps the earliest message, so a follow-on mismatch does not hide the first cause.
    auto fail = [&w](const std::string& what) {
        if (w.failure.empty()) w.failure = what;
    };
    for (int round = 0; round < kRounds; ++round) {
        // Neighbouring threads use different templates in the same round, and a thread changes
        // template each round: thread 3 takes 3, 0, 1.
        const uint8_t gb_template = static_cast<uint8_t>((index + round) % 4);
        const uint32_t flags = (index % 2 ? FLT_SAVE_TPGDON : 0) | (round == 2 ? 0x01 : 0);
        // Sizes differ between threads and rounds, so rows mixed up between threads would not
        // match: thread 7 in round 2 saves 311 by 52 pixels.
        const Image image =
            decode_test::PatternImage(50 + 37 * index + round, 30 + 11 * round, index * 7 + round);
        decode_test::TempFile file("thread" + std::to_string(index) + ".jb2");
        const std::string where =
            "thread " + std::to_string(index) + " round " + std::to_string(round) + ": ";
        if (Save(filter, index, file.path(), image,
                 decode_test::NominalSettings(gb_template, flags)) != FLT_SUCCESS) {
            fail(where + "fltSave failed");
            continue;
        }
        if (Load(filter, index, file.path(), image.width) != FLT_SUCCESS) fail(where + "fltLoad");
        // The vector comparison includes the length, so missing or extra rows fail as well as
        // wrong pixels.
        if (w.loaded != image.bits || !w.order_ok) fail(where + "pixels differ");

        const int32_t handle = HostFileOpen(file.path().c_str(), HOST_O_RDONLY, HOST_S_IREAD);
        FileInfoRecord info{};
        InfoRequest info_request{};
        info_request.handle = handle;
        info_request.info = &info;
        if (filter.info(&info_request) != FLT_SUCCESS || info.width != image.width ||
            info.height != image.height) {
            fail(where + "fltInfo");
        }
        HostFileClose(handle);

        // The same page, read by every thread at once.
        const std::string name =
            "page-042_" + std::string(1, "145678"[(index + round) % 6]) + ".jb2";
        // The files named by the different digits must all decode to the same page; thread 7 in
        // round 0 picks index 1, the digit 4.
        if (Load(filter, index, decode_test::ConformancePath(name), page.width) != FLT_SUCCESS ||
            w.loaded != page.bits || !w.order_ok) {
            fail(where + name + " differs");
        }
    }
}

TEST(Concurrency, ManyThreadsLoadAndSaveThroughOneLoadedFilter) {
    Filter filter;
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the open
    // and not a call inside a thread.
    filter.library = dlopen(JB2_FILTER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(filter.library, nullptr) << dlerror();
    filter.info = reinterpret_cast<FltInfoFunction>(dlsym(filter.library, "fltInfo"));
    filter.load = reinterpret_cast<FltLoadFunction>(dlsym(filter.library, "fltLoad"));
    filter.save = reinterpret_cast<FltSaveFunction>(dlsym(filter.library, "fltSave"));
    ASSERT_NE(filter.info, nullptr);
    ASSERT_NE(filter.load, nullptr);
    ASSERT_NE(filter.save, nullptr);

    Image page;
    ASSERT_TRUE(decode_test::ReadPbm(decode_test::ConformancePath("page-042.pbm"), &page));
    // Baselines are taken before any thread starts and compared after all have ended, so blocks or
    // handles left over by the threads show up as a difference.
    const int64_t blocks_before = HostTestLiveBlocks();
    const int32_t handles_before = HostTestOpenHandles();

    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            // Start together, so the calls overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            Work(filter, i, page);
        });
    }
    for (std::thread& t : threads) t.join();
    for (uint32_t i = 0; i < kThreads; ++i) EXPECT_EQ(g_workers[i].failure, "") << "thread " << i;
    EXPECT_EQ(HostTestLiveBlocks(), blocks_before);
    EXPECT_EQ(HostTestOpenHandles(), handles_before);
    // Unloading must come after the joins, as the threads call into the library's code.
    dlclose(filter.library);
}

}  // namespace
