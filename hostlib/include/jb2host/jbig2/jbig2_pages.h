// Reading any JBIG2 file or embedded stream through the codec's page decoder: every segment
// kind, both file organisations, several pages, and a PDF's global stream decoded once and
// shared by all the page streams that name it. Files of the filter's own shape keep going
// through the filter's row streaming (jbig2.h), which falls back to this for the others.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jb2host/images/image.h"
#include "jb2host/images/rows.h"
#include "jb2host/result.h"

namespace jb2host {

// Bounds against decompression bombs; 0 for none.
struct Jbig2Limits {
    uint64_t max_pixels = uint64_t{1} << 30;             // any page or intermediate region
    uint64_t max_dictionary_pixels = uint64_t{1} << 30;  // the sum held by the dictionaries
};

enum class Jbig2Organisation { kSequential, kRandomAccess, kEmbedded };
// "sequential", "random access", "embedded stream"
const char* OrganisationName(Jbig2Organisation organisation);

// A symbol dictionary segment: how many symbols it defines and exports, and its coded size.
struct Jbig2DictionarySummary {
    uint32_t segment = 0;      // its segment number
    uint32_t new_symbols = 0;  // SDNUMNEWSYMS
    uint32_t exported = 0;     // SDNUMEXSYMS
    uint64_t bytes = 0;        // the segment's data
};

struct Jbig2PageSummary {
    uint32_t number = 0;  // the page's number in the file
    uint32_t width = 0;
    std::optional<uint32_t> height;  // unset: striped, known only at the end of the page
    uint32_t dpi_x = 0;              // the stored resolution values
    uint32_t dpi_y = 0;
    bool striped = false;
    uint32_t max_stripe = 0;
    uint32_t regions = 0;
    // What the page holds, in words: "generic region (MQ)", "text region (Huffman)", ...
    std::vector<std::string> holds;
    std::vector<Jbig2DictionarySummary> dictionaries;  // the page's own symbol dictionaries
};

// A global stream (PDF's /JBIG2Globals) with its dictionaries and tables decoded, shared
// read-only by any number of page streams and threads.
class Jbig2Globals;

// Decodes the global stream's dictionaries and tables; messages name the stream `name`.
Result<std::shared_ptr<const Jbig2Globals>> DecodeJbig2Globals(std::vector<uint8_t> bytes,
                                                               const std::string& name,
                                                               const Jbig2Limits& limits = {});

// A JBIG2 file or embedded stream, opened (segments and pages listed, nothing decoded yet).
// Copies share one document; DecodePage may be called from several threads at once.
class Jbig2Pages {
  public:
    // `embedded`: segments without a file header, as a PDF stream holds them, with the
    // stream's globals if it has any. Messages name the data `name`.
    static Result<Jbig2Pages> Open(std::vector<uint8_t> bytes, const std::string& name,
                                   bool embedded = false,
                                   std::shared_ptr<const Jbig2Globals> globals = nullptr);
    static Result<Jbig2Pages> OpenFile(const std::string& path);

    Jbig2Organisation organisation() const;
    // The page count of the file header, when it gives one.
    std::optional<uint32_t> declared_pages() const;
    const std::vector<Jbig2PageSummary>& pages() const;
    // The symbol dictionaries no page owns (page 0), which every page may use.
    const std::vector<Jbig2DictionarySummary>& shared_dictionaries() const;
    uint64_t size() const;  // bytes of the file or stream
    std::span<const uint8_t> bytes() const;
    // Whether the file has the one shape the filter reads (and streams row by row).
    bool filter_shape() const;

    // Page `index` (0 = the first page) as an image (1 = black) with its stored resolution.
    // A failure names the data, the page, the segment and the reason.
    Result<Image> DecodePage(size_t index, const Jbig2Limits& limits = {}) const;
    // The same, handing the decoded page's rows to the sink (no second copy of the page).
    Status DecodePageInto(size_t index, RowSink& sink, const Jbig2Limits& limits = {}) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Whether the bytes start with the JBIG2 file header's ID string.
bool HasJbig2FileId(std::span<const uint8_t> bytes);

// Whether the bytes, which have no file header, hold JBIG2 segments as a PDF embeds them: the
// first a page information segment or a dictionary or table, every one whole to the end.
// Nothing in such a stream says it is JBIG2, so this only lets a refusal say what it is.
bool IsHeaderlessJbig2Stream(std::span<const uint8_t> bytes);

// "3 pages, sequential organisation; page 1: 64 x 56, ..." : what jb2 info says of a file the
// filter's shape does not cover.
std::string DescribeJbig2Pages(const Jbig2Pages& pages);

}  // namespace jb2host
