// Independent JBIG2 decoders run as black boxes (jbig2dec; pdf.js through node), and the
// type-38 typical-prediction regions of random coded data that the tests hand them and fltLoad.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace peer_support {

inline constexpr const char* kJbig2dec = "/usr/bin/jbig2dec";

// Runs a program (a bare name is looked up on PATH) with its output discarded; returns its exit
// status, -1 when it did not run or did not exit.
int RunProgram(std::vector<std::string> args);

// A bi-level image: rows of (width + 7) / 8 bytes, leftmost pixel in the top bit, 1 = black.
struct Pixels {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rows;
    bool operator==(const Pixels&) const = default;
};

// Clears the bits past the width in each row's last byte, which a PBM leaves to the writer.
void ClearPadding(Pixels& pixels);

// jbig2dec's pixels of `input`, decoded through the PBM file `scratch`; nothing when jbig2dec
// refuses the file.
std::optional<Pixels> Jbig2decPixels(const std::string& input, const std::string& scratch);

// fltLoad's pixels of `input`; nothing when it fails.
std::optional<Pixels> FilterPixels(const std::string& input, int32_t width);

// A whole-page immediate generic region (type 38) with TPGDON on, as another writer makes it.
struct RandomRegion {
    uint8_t gb_template = 0;
    int8_t at[8] = {};
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> coded;  // random bytes, then 0xFF 0xAC
};

// Random coded bytes of a region: without 0xFF, or with 0xFF bytes, each followed by a random
// byte (a marker above 0x8F, a stuffed byte otherwise), on every eighth byte on average.
std::vector<uint8_t> RandomCodedBytes(std::mt19937& random, size_t count, bool with_ff);

// The complete file: file header, page information, the region, end of page, end of file.
std::vector<uint8_t> Type38File(const RandomRegion& region);

// The file without its file header and end segments: the stream a PDF embeds.
std::vector<uint8_t> EmbeddedStream(const std::vector<uint8_t>& file);

}  // namespace peer_support
