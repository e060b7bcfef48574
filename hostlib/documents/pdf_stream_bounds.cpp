#include "pdf_stream_bounds.h"

#include <qpdf/Pipeline.hh>

#include <algorithm>
#include <array>
#include <climits>
#include <exception>
#include <stdexcept>
#include <vector>

#include "jb2host/system/byte_counts.h"

namespace jb2host::documents {
namespace {

// qpdf reads each parameter as an int (larger values as INT_MAX) and refuses negative ones.
uint64_t Parameter(QPDFObjectHandle params, const char* key, uint64_t fallback) {
    QPDFObjectHandle value = params.getKey(key);
    if (!value.isInteger()) return fallback;
    return static_cast<uint64_t>(std::clamp<long long>(value.getIntValue(), 0, INT_MAX));
}

// Counts the cost of decoded data as they pass, keeping nothing, and stops the decoding past
// the limit. A token starts at each delimiter and at a regular character after another kind
// (PDF 7.2.2); a literal string, with its nested parentheses and escapes, is one.
class CostCounter final : public Pipeline {
  public:
    CostCounter(uint64_t limit, uint64_t per_object)
        : Pipeline("decoded cost", nullptr), limit_(limit), per_object_(per_object) {}

    void write(const unsigned char* data, size_t length) override {
        uint64_t tokens = 0;
        for (size_t i = 0; i < length && per_object_ != 0; ++i) {
            const unsigned char c = data[i];
            if (string_depth_ != 0) {
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else {
                    string_depth_ += c == '(' ? 1 : c == ')' ? -1 : 0;
                }
                continue;
            }
            const CharKind kind = kCharKinds[c];
            tokens += kind == CharKind::kDelimiter || (kind == CharKind::kRegular && !in_regular_);
            in_regular_ = kind == CharKind::kRegular;
            if (c == '(') string_depth_ = 1;
        }
        const uint64_t room = limit_ - cost_;
        if (length > room || tokens > (room - length) / std::max<uint64_t>(per_object_, 1)) {
            over_ = true;
            throw std::length_error("the data cost more than they may");
        }
        cost_ += length + tokens * per_object_;
    }
    void finish() override {}

    bool over() const { return over_; }
    uint64_t cost() const { return cost_; }

  private:
    enum class CharKind : uint8_t { kRegular, kSpace, kDelimiter };
    static constexpr std::array<CharKind, 256> kCharKinds = [] {
        std::array<CharKind, 256> kinds{};
        for (unsigned char c : {'\0', '\t', '\n', '\f', '\r', ' '}) kinds[c] = CharKind::kSpace;
        for (unsigned char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) {
            kinds[c] = CharKind::kDelimiter;
        }
        return kinds;
    }();

    uint64_t limit_;
    uint64_t per_object_;
    uint64_t cost_ = 0;
    bool in_regular_ = false;
    int64_t string_depth_ = 0;  // inside a literal string: its open parentheses
    bool escaped_ = false;
    bool over_ = false;
};

// The largest predictor row that the stream dictionary's /DecodeParms ask for, 0 when there is
// none. One dictionary applies to every filter of the chain; an array holds one per filter.
uint64_t LargestPredictorRowBytes(QPDFObjectHandle dict) {
    QPDFObjectHandle parms = dict.getKey("/DecodeParms");
    if (!parms.isArray()) return PredictorRowBytes(parms);
    uint64_t largest = 0;
    for (int i = 0; i < parms.getArrayNItems(); ++i) {
        largest = std::max(largest, PredictorRowBytes(parms.getArrayItem(i)));
    }
    return largest;
}

}  // namespace

uint64_t PredictorRowBytes(QPDFObjectHandle params) {
    if (!params.isDictionary() || Parameter(params, "/Predictor", 1) <= 1) return 0;
    // Each factor is below 2^31: the first product fits, the second is checked.
    const uint64_t samples = Parameter(params, "/Columns", 1) * Parameter(params, "/Colors", 1);
    const uint64_t bits = Parameter(params, "/BitsPerComponent", 8);
    if (bits != 0 && samples > UINT64_MAX / bits) return UINT64_MAX / 8;
    return (samples * bits + 7) / 8;
}

Result<uint64_t> CountDecodedCost(QPDFObjectHandle stream, uint64_t limit, uint64_t per_object) {
    // Two rows held and a last one written out.
    if (const uint64_t row = LargestPredictorRowBytes(stream.getDict()); row > limit / 3) {
        return MakeError("its predictor rows of " + std::to_string(row) + " bytes");
    }
    CostCounter counted(limit, per_object);
    try {
        stream.pipeStreamData(&counted, nullptr, 0, qpdf_dl_specialized,
                              /*suppress_warnings=*/true);
    } catch (const std::exception&) {
        // The decoding stopped there (damaged data, or past the limit): qpdf would hold what
        // came before.
    }
    if (counted.over()) {
        return MakeError(per_object != 0 ? "its data and the objects parsed from them"
                                         : "its data, expanded,");
    }
    return counted.cost();
}

Error OverMemoryBudget(const std::string& path, const std::string& what, uint64_t limit) {
    return MakeError(path + ": " + what + " exceed the run's memory budget of " +
                     RoundedUpMiB(limit) +
                     ": refused as a possible decompression bomb; raise it with --memory MIB");
}

}  // namespace jb2host::documents
