// Fuzz target: fltInfo and fltLoad over one in-memory file. Every call must end with one of the
// statuses the entry point documents, with every block freed and every handle closed; a load
// that succeeds must have delivered each row of the page once, in order, with the right flags.
// The row callback stops the load after a budget of rows and pixels, so that files claiming
// huge pages end quickly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_kernel.h"
#include "jb2filter.h"

namespace {

constexpr uint32_t kMaxRows = 512;
constexpr uint64_t kPixelBudget = uint64_t{1} << 14;
// Blocks up to the decoder's 65,536 context states are given, so pages up to about 500,000
// pixels wide could be decoded. Pages wider than kWidePage are refused memory from the first
// block on, as a host short of memory would: their rows are decoded by the same loops as
// narrower ones, and a single row of them would take most of the budget.
constexpr uint32_t kAllocLimit = 1u << 16;
constexpr uint32_t kWidePage = 1u << 16;

struct LoadState {
    bool info_ok = false;
    uint32_t width = 0;  // from fltInfo, when it succeeded
    uint32_t height = 0;
    uint32_t rows = 0;
    uint32_t checksum = 0;
};
LoadState g_state;

[[noreturn]] void Fail(const char* what, int64_t value) {
    std::fprintf(stderr, "load_fuzzer: %s (%lld)\n", what, static_cast<long long>(value));
    std::abort();
}

int32_t TakeRow(uint32_t /*host_value*/, HostBitmap* /*bitmap*/, const uint8_t* row,
                uint32_t row_flags, uint32_t row_index, uint32_t row_count, uint32_t user_value) {
    LoadState& s = g_state;
    if (row == nullptr) Fail("null row", row_index);
    if (row_index != s.rows) Fail("row out of order", row_index);
    if (row_count != 1) Fail("row count not 1", row_count);
    if (user_value != 0x5A5A5A5A) Fail("user value changed", user_value);
    if ((row_flags & FLT_ROW_FLAGS_BASE) != FLT_ROW_FLAGS_BASE) Fail("row flags", row_flags);
    if (((row_flags & FLT_ROW_FIRST) != 0) != (row_index == 0)) Fail("first-row flag", row_flags);
    if (s.info_ok) {
        if (((row_flags & FLT_ROW_LAST) != 0) != (row_index == s.height - 1)) {
            Fail("last-row flag", row_flags);
        }
        // Touch every byte of the row, as a host copying it would.
        const uint32_t bytes = static_cast<uint32_t>((uint64_t{s.width} + 7) / 8);
        for (uint32_t i = 0; i < bytes; ++i) s.checksum = s.checksum * 31 + row[i];
    }
    ++s.rows;
    if (s.rows >= kMaxRows || uint64_t{s.rows + 1} * (s.width + 1) > kPixelBudget) return 0;
    return 1;
}

bool DocumentedLoadStatus(int32_t status) {
    switch (status) {
        case FLT_SUCCESS:
        case FLT_ERR_READ:
        case FLT_ERR_FORMAT:
        case FLT_ERR_UNSUPPORTED:
        case FLT_ERR_NO_MEMORY:
        case FLT_ERR_INCOMPLETE:
            return true;
        default:
            return false;
    }
}

bool DocumentedInfoStatus(int32_t status) {
    return status == FLT_SUCCESS || status == FLT_ERR_READ || status == FLT_ERR_FORMAT ||
           status == FLT_ERR_UNSUPPORTED;
}

void CheckReleased(const char* after) {
    if (fuzz_kernel::LiveBlocks() != 0) Fail(after, fuzz_kernel::LiveBlocks());
    if (fuzz_kernel::OpenHandles() != 0) Fail(after, fuzz_kernel::OpenHandles());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_kernel::SetInput(data, size);
    fuzz_kernel::SetAllocLimit(kAllocLimit);
    fuzz_kernel::ResetCounts();
    g_state = LoadState{};

    // fltInfo on a handle the host opened, as the host does before a load.
    const int32_t handle = HostFileOpen("input.jb2", HOST_O_RDONLY, HOST_S_IREAD);
    if (handle < 0) Fail("open", handle);
    FileInfoRecord info{};
    InfoRequest info_request{};
    info_request.handle = handle;
    info_request.info = &info;
    const int32_t info_status = fltInfo(&info_request);
    HostFileClose(handle);
    if (!DocumentedInfoStatus(info_status)) Fail("fltInfo status", info_status);
    CheckReleased("fltInfo left something held");
    if (info_status == FLT_SUCCESS) {
        if (info.format_code != FLT_FORMAT_CODE_JBIG2 || info.bits_per_pixel != 1) {
            Fail("fltInfo record", info.format_code);
        }
        g_state.info_ok = true;
        g_state.width = info.width;
        g_state.height = info.height;
        if (info.width > kWidePage) fuzz_kernel::SetAllocLimit(1u << 12);
    }

    HostBitmap bitmap{};
    LoadRequest request{};
    request.file_name = "input.jb2";
    request.bitmap = &bitmap;
    request.row_callback = TakeRow;
    request.user_value = 0x5A5A5A5A;
    const int32_t status = fltLoad(&request);
    if (!DocumentedLoadStatus(status)) Fail("fltLoad status", status);
    CheckReleased("fltLoad left something held");
    if (fuzz_kernel::PaletteCalls() != 1) Fail("palette calls", fuzz_kernel::PaletteCalls());
    if (status == FLT_SUCCESS) {
        // The load accepts less than fltInfo does, so fltInfo must have described this file.
        if (!g_state.info_ok) Fail("fltLoad accepted what fltInfo refused", info_status);
        if (g_state.rows != g_state.height) Fail("rows delivered", g_state.rows);
    }
    return 0;
}
