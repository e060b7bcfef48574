#include "pdf_flate_check.h"

#include <zlib.h>

#include <array>
#include <climits>
#include <string>

namespace jb2host::documents {
namespace {

constexpr uint8_t kPngTags = 5;  // None, Sub, Up, Average, Paeth

struct Inflater {
    z_stream stream{};
    bool ready = false;
    Inflater() { ready = inflateInit(&stream) == Z_OK; }
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

// Follows the PNG rows in the output: the tag byte of each row must be a known one.
struct PngRows {
    uint64_t stride = 0;  // tag + row bytes; 0: no PNG predictor
    uint64_t rows = 0;    // rows whose tag is checked
    bool bad_tag = false;
    void Look(const uint8_t* data, size_t length, uint64_t offset) {
        if (stride == 0) return;
        uint64_t row = (offset + stride - 1) / stride;
        for (uint64_t at = row * stride; at < offset + length && row < rows; at += stride, ++row) {
            if (data[at - offset] >= kPngTags) bad_tag = true;
        }
    }
};

}  // namespace

Status CheckFlateData(std::span<const uint8_t> raw, const FlatePrediction& prediction,
                      uint64_t max_bytes) {
    Inflater inflater;
    if (!inflater.ready) return MakeError("zlib cannot start");
    PngRows png;
    if (prediction.predictor >= 10) {
        png.stride = prediction.row_bytes + 1;
        png.rows = prediction.rows;
    }
    std::array<uint8_t, 64 * 1024> window{};
    uint64_t produced = 0;
    int result = Z_OK;
    size_t offset = 0;
    while (result == Z_OK && produced <= max_bytes) {
        if (inflater.stream.avail_in == 0 && offset < raw.size()) {
            const size_t chunk = std::min<size_t>(raw.size() - offset, UINT_MAX);
            inflater.stream.next_in = const_cast<Bytef*>(raw.data() + offset);
            inflater.stream.avail_in = static_cast<uInt>(chunk);
            offset += chunk;
        }
        inflater.stream.next_out = window.data();
        inflater.stream.avail_out = static_cast<uInt>(window.size());
        result = inflate(&inflater.stream, Z_NO_FLUSH);
        const size_t got = window.size() - inflater.stream.avail_out;
        png.Look(window.data(), got, produced);
        produced += got;
        if (result == Z_BUF_ERROR && inflater.stream.avail_in == 0 && offset == raw.size()) break;
        if (result == Z_BUF_ERROR) result = Z_OK;  // no progress this round: more to come
    }
    if (produced > max_bytes) return {};  // the caller's own limit speaks for such data
    if (result == Z_DATA_ERROR) {
        const std::string what = inflater.stream.msg != nullptr ? inflater.stream.msg : "bad data";
        return MakeError("its Flate data are damaged (zlib: " + what +
                         "), and PDF readers show such data differently");
    }
    if (result != Z_STREAM_END) {
        return MakeError(
            "its Flate data end before the end of their zlib stream, and PDF "
            "readers show the missing rows differently");
    }
    if (prediction.predictor >= 2) {
        const uint64_t stride = prediction.row_bytes + (prediction.predictor >= 10 ? 1 : 0);
        if (produced < stride * prediction.rows) {
            return MakeError("its predicted Flate data hold " + std::to_string(produced) +
                             " bytes, less than the " + std::to_string(prediction.rows) +
                             " rows of " + std::to_string(stride) +
                             " bytes of the image, and PDF readers fill the rest differently");
        }
        if (png.bad_tag) {
            return MakeError(
                "a row of its PNG-predicted Flate data has an unknown filter "
                "type, which PDF readers decode differently");
        }
    }
    return {};
}

}  // namespace jb2host::documents
