// Fuzz target: the codec's page decoder over one input, with the allocator of the C library.
// An input that starts with the JBIG2 file ID is a file; any other is a PDF's pair of embedded
// streams: two bytes giving the length of the global stream, the global stream, then the page
// stream. Every page is decoded. Any input must end in pages or an error, never a crash; a
// decoded page must have the size its page information gives (its height when known) and keep
// the bits past its width 0.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/malloc_allocator.h"
#include "host/status.h"
#include "page/jbig2_document.h"
#include "page/page_decoder.h"

namespace {

// Pages, regions and dictionaries above this many pixels are refused, as --max-pixels would,
// so that inputs declaring huge pages end quickly.
constexpr jb2::DecodeLimits kLimits{uint64_t{1} << 22, uint64_t{1} << 22};

constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "page_decoder_fuzzer: %s\n", what);
    std::abort();
}

void CheckPage(const jb2::PageSummary& summary, const jb2::Bitmap& page) {
    if (page.width != summary.width) Fail("the page's width is not the one declared");
    if (summary.height != 0xFFFFFFFFu && page.height != summary.height) {
        Fail("the page's height is not the one declared");
    }
    if (page.stride != (page.width + 7) / 8) Fail("the page's stride does not fit its width");
    if (page.width % 8 == 0 || page.data == nullptr) return;
    const uint8_t padding = static_cast<uint8_t>(0xFF >> (page.width % 8));
    for (uint32_t y = 0; y < page.height; ++y) {
        if (jb2::BitmapRow(page, y)[page.stride - 1] & padding) Fail("bits past the width set");
    }
}

void DecodeAll(jb2::Jbig2Document* document) {
    jb2::DecodeError error{};
    if (jb2::DecodeSharedSegments(document, kLimits, &error) != FLT_SUCCESS) {
        if (error.reason == nullptr) Fail("a failure without a reason");
        return;
    }
    for (uint32_t i = 0; i < document->page_count; ++i) {
        jb2::Bitmap page{};
        const int32_t status = jb2::DecodeJbig2Page(*document, i, kLimits, &page, &error);
        if (status == FLT_SUCCESS) {
            CheckPage(document->pages[i], page);
        } else if (error.reason == nullptr || page.data != nullptr) {
            Fail("a failure without a reason, or with a page left behind");
        }
        jb2::FreeBitmap(kAllocator, &page);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
    jb2::DecodeError error{};
    if (size >= sizeof kFileId && std::memcmp(data, kFileId, sizeof kFileId) == 0) {
        jb2::Jbig2Document document{};
        if (jb2::OpenJbig2Document(kAllocator, data, size, false, &document, &error) ==
            FLT_SUCCESS) {
            DecodeAll(&document);
        }
        jb2::CloseJbig2Document(&document);
        return 0;
    }
    if (size < 2) return 0;
    const size_t globals_size = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    const uint8_t* globals_data = data + 2;
    jb2::Jbig2Document globals{};
    jb2::Jbig2Document page_stream{};
    const bool has_globals = globals_size != 0;
    if (has_globals) {
        if (jb2::OpenJbig2Document(kAllocator, globals_data, globals_size, true, &globals,
                                   &error) != FLT_SUCCESS ||
            jb2::DecodeSharedSegments(&globals, kLimits, &error) != FLT_SUCCESS) {
            jb2::CloseJbig2Document(&globals);
            return 0;
        }
    }
    if (jb2::OpenJbig2Document(kAllocator, globals_data + globals_size, size - 2 - globals_size,
                               true, &page_stream, &error) == FLT_SUCCESS) {
        if (has_globals) page_stream.globals = &globals;
        DecodeAll(&page_stream);
    }
    jb2::CloseJbig2Document(&page_stream);
    jb2::CloseJbig2Document(&globals);
    return 0;
}
