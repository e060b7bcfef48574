#include "pdf_stream_bounds.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <vector>

#include "bounded_buffer.h"

namespace jb2host::documents {
namespace {

// qpdf reads each parameter as an int (larger values as INT_MAX) and refuses negative ones.
uint64_t Parameter(QPDFObjectHandle params, const char* key, uint64_t fallback) {
    QPDFObjectHandle value = params.getKey(key);
    if (!value.isInteger()) return fallback;
    return static_cast<uint64_t>(std::clamp<long long>(value.getIntValue(), 0, INT_MAX));
}

uint64_t RowBytes(QPDFObjectHandle params) {
    if (!params.isDictionary() || Parameter(params, "/Predictor", 1) <= 1) return 0;
    // Each factor is below 2^31: the first product fits, the second is checked.
    const uint64_t samples = Parameter(params, "/Columns", 1) * Parameter(params, "/Colors", 1);
    const uint64_t bits = Parameter(params, "/BitsPerComponent", 8);
    if (bits != 0 && samples > UINT64_MAX / bits) return UINT64_MAX / 8;
    return (samples * bits + 7) / 8;
}

}  // namespace

uint64_t PredictorRowBytes(QPDFObjectHandle dict) {
    // One dictionary applies to every filter of the chain; an array holds one per filter.
    QPDFObjectHandle parms = dict.getKey("/DecodeParms");
    if (!parms.isArray()) return RowBytes(parms);
    uint64_t largest = 0;
    for (int i = 0; i < parms.getArrayNItems(); ++i) {
        largest = std::max(largest, RowBytes(parms.getArrayItem(i)));
    }
    return largest;
}

Result<uint64_t> CountDecodedBytes(QPDFObjectHandle stream, uint64_t limit) {
    // Two rows held and a last one written out.
    if (const uint64_t row = PredictorRowBytes(stream.getDict()); row > limit / 3) {
        return MakeError("its predictor rows of " + std::to_string(row) + " bytes");
    }
    BoundedBuffer counted(0, limit);  // counts, keeps nothing
    try {
        stream.pipeStreamData(&counted, nullptr, 0, qpdf_dl_specialized,
                              /*suppress_warnings=*/true);
    } catch (const std::exception&) {
        // The decoding stopped there (damaged data, or past the limit): qpdf would hold what
        // came before.
    }
    if (counted.overflowed()) return MakeError("its data, expanded,");
    return counted.seen();
}

Error OverMemoryBudget(const std::string& path, const std::string& what, uint64_t limit) {
    return MakeError(path + ": " + what + " exceed the run's memory budget of " +
                     std::to_string((limit + (uint64_t{1} << 20) - 1) >> 20) +
                     " MiB: refused as a possible decompression bomb; raise it with --memory MIB");
}

}  // namespace jb2host::documents
