// Inputs the page decoder's fuzz target found, kept as files (tests/data/fuzz-regressions/page/)
// in the target's own form: a JBIG2 file, or two bytes giving the length of a PDF's global
// stream, the global stream, then the page stream. Each must end, under the target's pixel
// limit of 2^22, in pages of their declared size or an error with a reason, holding no more
// memory than that limit allows (before their fixes they asked for gigabytes or ran for minutes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/status.h"
#include "page/jbig2_document.h"
#include "page/page_decoder.h"

namespace {

constexpr jb2::DecodeLimits kLimits{uint64_t{1} << 22, uint64_t{1} << 22};
// Pages and bitmaps of 2^22 pixels are 512 KiB each: a few of them, the dictionaries' sum and
// the decoders' context blocks stay far below this.
constexpr size_t kMostBytesHeld = size_t{64} << 20;

// The C library's allocator, counting the bytes held at most; a block past kMostBytesHeld is
// refused (as a host short of memory would) and counted.
struct MemoryUse {
    size_t held = 0;
    size_t peak = 0;
    size_t refused = 0;
};

void* Allocate(void* context, size_t bytes) {
    auto* use = static_cast<MemoryUse*>(context);
    if (bytes > kMostBytesHeld - use->held) {
        ++use->refused;
        return nullptr;
    }
    auto* block = static_cast<size_t*>(std::malloc(bytes + sizeof(size_t)));
    if (block == nullptr) return nullptr;
    *block = bytes;
    use->held += bytes;
    use->peak = std::max(use->peak, use->held);
    return block + 1;
}
void Release(void* context, void* pointer) {
    if (pointer == nullptr) return;
    size_t* block = static_cast<size_t*>(pointer) - 1;
    static_cast<MemoryUse*>(context)->held -= *block;
    std::free(block);
}

struct Outcome {
    uint32_t pages_decoded = 0;
    std::vector<std::string> errors;
};

void DecodeAll(jb2::Jbig2Document* document, Outcome* outcome) {
    jb2::DecodeError error{};
    if (jb2::DecodeSharedSegments(document, kLimits, &error) != FLT_SUCCESS) {
        outcome->errors.push_back(error.reason != nullptr ? error.reason : "");
        return;
    }
    for (uint32_t i = 0; i < document->page_count; ++i) {
        jb2::Bitmap page{};
        if (jb2::DecodeJbig2Page(*document, i, kLimits, &page, &error) == FLT_SUCCESS) {
            EXPECT_EQ(page.width, document->pages[i].width) << "page " << i + 1;
            ++outcome->pages_decoded;
        } else {
            EXPECT_EQ(page.data, nullptr) << "page " << i + 1;
            outcome->errors.push_back(error.reason != nullptr ? error.reason : "");
        }
        jb2::FreeBitmap(document->allocator, &page);
    }
}

Outcome DecodeInput(const jb2::Allocator& allocator, const std::vector<uint8_t>& input) {
    static constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
    Outcome outcome;
    jb2::DecodeError error{};
    if (input.size() >= 8 && std::memcmp(input.data(), kFileId, 8) == 0) {
        jb2::Jbig2Document document{};
        if (jb2::OpenJbig2Document(allocator, input.data(), input.size(), false, &document,
                                   &error) == FLT_SUCCESS)
            DecodeAll(&document, &outcome);
        else
            outcome.errors.push_back(error.reason != nullptr ? error.reason : "");
        jb2::CloseJbig2Document(&document);
        return outcome;
    }
    if (input.size() < 2) return outcome;
    const size_t globals_size =
        std::min<size_t>(input.size() - 2, size_t(input[0]) << 8 | input[1]);
    const uint8_t* globals_data = input.data() + 2;
    jb2::Jbig2Document globals{};
    jb2::Jbig2Document page_stream{};
    bool ready = true;
    if (globals_size != 0) {
        ready = jb2::OpenJbig2Document(allocator, globals_data, globals_size, true, &globals,
                                       &error) == FLT_SUCCESS &&
                jb2::DecodeSharedSegments(&globals, kLimits, &error) == FLT_SUCCESS;
    }
    if (ready && jb2::OpenJbig2Document(allocator, globals_data + globals_size,
                                        input.size() - 2 - globals_size, true, &page_stream,
                                        &error) == FLT_SUCCESS) {
        if (globals_size != 0) page_stream.globals = &globals;
        DecodeAll(&page_stream, &outcome);
    } else {
        outcome.errors.push_back(error.reason != nullptr ? error.reason : "");
    }
    jb2::CloseJbig2Document(&page_stream);
    jb2::CloseJbig2Document(&globals);
    return outcome;
}

TEST(CodecFuzzRegressions, FoundInputsEndWithinTheLimits) {
    struct Case {
        const char* file;
        bool refused;  // some page, or the document, ends in an error
    };
    const Case cases[] = {
        // HGW of billions with HGH 0: the grid's row of values was allocated before anything
        // looked at the grid's other side.
        {"halftone-columns-without-rows.jb2", true},
        {"halftone-columns-without-rows-mmr.jb2", true},
        // HGH of billions with HGW 0: billions of grid rows walked.
        {"halftone-rows-without-columns.jb2", true},
        // A symbol dictionary declaring far more symbols than its data code.
        {"symbols-declared-past-their-data.jb2", true},
        // A page stream of a PDF without globals, on which the target's own set-up crashed.
        {"page-decoder-crash.jb2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::ifstream in(std::string(JB2_TEST_DATA_DIR) + "/fuzz-regressions/page/" + c.file,
                         std::ios::binary);
        ASSERT_TRUE(in) << "missing";
        const std::vector<uint8_t> input(std::istreambuf_iterator<char>(in), {});
        MemoryUse use;
        const jb2::Allocator allocator{Allocate, Release, &use, nullptr, nullptr};
        const Outcome outcome = DecodeInput(allocator, input);
        EXPECT_EQ(!outcome.errors.empty(), c.refused);
        for (const std::string& reason : outcome.errors) EXPECT_FALSE(reason.empty());
        EXPECT_EQ(use.refused, 0u) << "a block past " << kMostBytesHeld << " bytes was asked for";
        EXPECT_EQ(use.held, 0u) << "memory left behind";
    }
}

}  // namespace
