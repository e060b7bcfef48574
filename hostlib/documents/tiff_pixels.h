// How the samples of a TIFF page become black and white pixels: 1-bit grey as it is, grey,
// palette and RGB thresholded like PNG (any transparency composited over white first).
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "jb2host/result.h"

namespace jb2host::documents {

class PixelConverter {
  public:
    // The converter for the current directory of `tiff`; a black pixel is one whose brightness
    // is below `threshold_percent` of white. For JPEG-compressed YCbCr pages, asks libtiff for
    // RGB rows. The error says which layout the page has and what to do.
    static Result<PixelConverter> ForPage(TIFF* tiff, int threshold_percent);
    // For the rows of libtiff's RGBA interface: 8-bit R, G, B and premultiplied alpha.
    static PixelConverter ForRgba(int threshold_percent);

    // Bits and bytes of one decoded row of `width` pixels, which Convert reads.
    uint64_t SampleBits(uint64_t width) const { return width * samples_ * bits_; }
    uint64_t SampleBytes(uint64_t width) const { return (SampleBits(width) + 7) / 8; }

    // Writes the packed 1-bit row (1 = black, padding cleared) of the decoded row `samples`,
    // which holds at least SampleBytes(out's width) bytes. Returns whether the row held a grey
    // or colour pixel, neither pure black nor pure white, that the threshold decided.
    bool Convert(const uint8_t* samples, uint32_t width, std::span<uint8_t> out) const;

  private:
    enum class Mode {
        kCopy,    // 1-bit rows where 1 is black
        kInvert,  // 1-bit rows where 0 is black
        kWhite,   // every value is white
        kBlack,   // every value is black
        kLookUp,  // one sample a pixel, black by a table of its values
        kBlend,   // grey or RGB, maybe with alpha, thresholded pixel by pixel
    };

    bool ConvertBlended(const uint8_t* samples, uint32_t width, std::span<uint8_t> out) const;

    Mode mode_ = Mode::kCopy;
    unsigned bits_ = 1;
    unsigned samples_ = 1;  // per pixel
    unsigned colours_ = 1;  // 1 grey, 3 RGB
    int alpha_ = -1;        // the sample index of the alpha, -1 for none
    bool premultiplied_ = false;
    bool min_is_white_ = false;
    uint32_t limit_ = 0;          // black when brightness (0..255) * 100 < limit
    std::vector<uint8_t> black_;  // kLookUp: 1 for each sample value that is black
    std::vector<uint8_t> grey_;   // kLookUp: 1 for each value neither pure black nor white
};

}  // namespace jb2host::documents
