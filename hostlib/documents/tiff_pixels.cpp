/*
 * Turns decoded TIFF sample rows into packed 1-bit rows, in two stages. For each page, a factory
 * reads the tags or takes fixed RGBA settings, and boils them down to a mode, a threshold limit
 * and, for one-sample pages, tables indexed by sample value. For each row, Convert follows that
 * mode without touching the TIFF handle or changing the converter. A layout refused in the first
 * stage comes back as an error, which lets the page reader try libtiff's RGBA interface instead.
 */
#include "tiff_pixels.h"

#include <algorithm>
#include <cstring>

#include "jb2host/images/image.h"
#include "jb2host/images/rows.h"

namespace jb2host::documents {
namespace {

// Sample `index` of a row of `bits`-bit samples (packed from the most significant bit, 16-bit
// samples in the machine's byte order, as libtiff delivers them).
uint32_t SampleAt(const uint8_t* row, size_t index, unsigned bits) {
    // Only 1, 2 and 4 bits reach the default case; they divide 8, so a sample never straddles two
    // bytes. With 2-bit samples, index 5 starts at bit 10: byte 1, shifted right by 4.
    switch (bits) {
        case 8:
            return row[index];
        case 16: {
            uint16_t value;
            // Copied bytewise because the row pointer need not be aligned for 16-bit reads.
            std::memcpy(&value, row + index * 2, sizeof value);
            return value;
        }
        default: {
            const size_t bit = index * bits;
            const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
            return (row[bit / 8] >> shift) & ((1u << bits) - 1);
        }
    }
}

// A sample scaled to 0..255: 16-bit samples keep their high byte, as PNG's are.
uint32_t To8Bits(uint32_t value, unsigned bits) {
    if (bits == 16) return value >> 8;
    if (bits == 8) return value;
    // The ends land exactly on 0 and 255, which the tests for pure black and white rely on: 2-bit
    // values become 0, 85, 170 and 255.
    return value * 255 / ((1u << bits) - 1);
}

// The brightness of an RGB colour with PNG's (libpng's default) weights.
uint32_t Brightness(uint32_t red, uint32_t green, uint32_t blue) {
    // The weights add up to 32768, so the shift by 15 divides by their sum and 16384 rounds to
    // nearest. Equal channels come back unchanged, and pure red gives 54.
    return (6968 * red + 23434 * green + 2366 * blue + 16384) >> 15;
}

// Only ever sets a bit, so the row must be zeroed beforehand. Pixel 10 is mask 0x20 of byte 1.
void SetBlack(std::span<uint8_t> out, uint32_t x) {
    out[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
}

// The result is placed before "colour" in ForPage's message, hence an adjective as the fallback.
const char* PhotometricName(uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_SEPARATED:
            return "CMYK";
        case PHOTOMETRIC_YCBCR:
            return "YCbCr";
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB:
            return "Lab";
        case PHOTOMETRIC_MASK:
            return "transparency mask";
        default:
            return "unusual";
    }
}

}  // namespace

// Error texts are sentence fragments starting with a verb, because the page reader puts the page's
// label in front of them.
Result<PixelConverter> PixelConverter::ForPage(TIFF* tiff, int threshold_percent) {
    PixelConverter converter;
    uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);  // absent: fax files, MinIsWhite

    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) {
        return MakeError("has " + std::to_string(bits) +
                         "-bit samples; only 1, 2, 4, 8 and 16 bits are read: convert it to "
                         "8-bit grey first");
    }
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
        return MakeError("has signed or floating-point samples; convert it to 8-bit grey first");
    }
    // libtiff then upsamples and converts the JPEG data itself, so the rows hold three full
    // samples a pixel. This has to happen before the row reader is set up, as it changes the size
    // of a decoded row.
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric = PHOTOMETRIC_RGB;
    }
    if (photometric == PHOTOMETRIC_RGB) {
        converter.colours_ = 3;
    } else if (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK &&
               photometric != PHOTOMETRIC_PALETTE) {
        return MakeError(std::string("has ") + PhotometricName(photometric) +
                         " colour; only grey, palette and RGB pages are read: convert it to "
                         "grey or RGB first");
    }
    // A palette page must have exactly one sample, since its colours are applied only through the
    // one-sample table below.
    if (samples < converter.colours_ || (photometric == PHOTOMETRIC_PALETTE && samples != 1)) {
        return MakeError("has " + std::to_string(samples) +
                         " samples a pixel, too few for its colours");
    }
    // With a single sample, separate planes and contiguous storage are the same layout, so the tag
    // matters only above one.
    if (samples > 1 && planar != PLANARCONFIG_CONTIG) {
        return MakeError(
            "keeps its colours in separate planes; convert it with `tiffcp -p "
            "contig` first");
    }
    converter.bits_ = bits;
    converter.samples_ = samples;
    converter.min_is_white_ = photometric == PHOTOMETRIC_MINISWHITE;
    // Scaling both sides avoids a division: at 50 percent the limit is 12750, so brightness 127
    // (12700) is black and 128 (12800) white. At 0 nothing is black; at 100 only 255 stays white.
    converter.limit_ = static_cast<uint32_t>(threshold_percent) * 255;

    uint16_t extra_count = 0;
    const uint16_t* extra_types = nullptr;
    // Only the first extra sample can be alpha, and it directly follows the colours: index 1 for
    // grey, 3 for RGB. Other extra samples are stepped over when the row is read.
    if (samples > converter.colours_ &&
        TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types) != 0 &&
        extra_count > 0 &&
        (extra_types[0] == EXTRASAMPLE_ASSOCALPHA || extra_types[0] == EXTRASAMPLE_UNASSALPHA)) {
        converter.alpha_ = static_cast<int>(converter.colours_);
        converter.premultiplied_ = extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    if (samples > 1) {
        converter.mode_ = Mode::kBlend;
        return converter;
    }

    // One sample a pixel: a table from each value to black or white.
    const size_t values = size_t{1} << bits;
    // One entry for every value the bit depth can hold, so no sample can index past the end;
    // 16-bit pages get 65536 entries.
    converter.black_.resize(values);
    converter.grey_.resize(values);
    if (photometric == PHOTOMETRIC_PALETTE) {
        uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) == 0) {
            return MakeError("is a palette image without a palette (ColorMap)");
        }
        for (size_t value = 0; value < values; ++value) {
            // ColorMap entries are 16-bit; their high bytes give the 0..255 scale.
            const uint32_t r = red[value] >> 8, g = green[value] >> 8, b = blue[value] >> 8;
            const uint32_t brightness = Brightness(r, g, b);
            converter.black_[value] = brightness * 100 < converter.limit_;
            converter.grey_[value] = !((r == 0 || r == 255) && r == g && g == b);
        }
    } else if (bits == 1) {
        // 1-bit grey is read as it is, whatever the threshold.
        converter.black_[0] = !converter.min_is_white_;
        // MinIsWhite thus gives the pair 0, 1 and MinIsBlack 1, 0, which become kCopy and kInvert
        // below.
        converter.black_[1] = converter.min_is_white_;
    } else {
        for (size_t value = 0; value < values; ++value) {
            uint32_t brightness = To8Bits(static_cast<uint32_t>(value), bits);
            if (converter.min_is_white_) brightness = 255 - brightness;
            converter.black_[value] = brightness * 100 < converter.limit_;
            converter.grey_[value] = brightness != 0 && brightness != 255;
        }
    }
    converter.mode_ = Mode::kLookUp;
    if (bits == 1) {
        // Indexed by whether value 0 is black, then value 1. A 1-bit palette can also make both
        // values fall on the same side of the threshold, hence the two constant modes.
        static constexpr Mode kByTable[2][2] = {{Mode::kWhite, Mode::kCopy},
                                                {Mode::kInvert, Mode::kBlack}};
        converter.mode_ = kByTable[converter.black_[0]][converter.black_[1]];
    }
    return converter;
}

PixelConverter PixelConverter::ForRgba(int threshold_percent) {
    PixelConverter converter;
    converter.mode_ = Mode::kBlend;
    converter.bits_ = 8;
    converter.samples_ = 4;
    converter.colours_ = 3;
    converter.alpha_ = 3;
    converter.premultiplied_ = true;
    converter.limit_ = static_cast<uint32_t>(threshold_percent) * 255;
    return converter;
}

bool PixelConverter::Convert(const uint8_t* samples, uint32_t width, std::span<uint8_t> out) const {
    // Narrowed to the row's own bytes, so a longer buffer keeps its tail; a shorter one breaks the
    // precondition, which ReadRow checks.
    out = out.first(RowBytes(width));
    bool grey = false;
    switch (mode_) {
        case Mode::kCopy:
            std::memcpy(out.data(), samples, out.size());
            break;
        case Mode::kInvert:
            for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(~samples[i]);
            break;
        case Mode::kWhite:
        case Mode::kBlack:
            std::memset(out.data(), mode_ == Mode::kBlack ? 0xFF : 0, out.size());
            break;
        case Mode::kLookUp:
            std::memset(out.data(), 0, out.size());
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t value = SampleAt(samples, x, bits_);
                if (black_[value] != 0) SetBlack(out, x);
                grey = grey || grey_[value] != 0;
            }
            break;
        case Mode::kBlend:
            grey = ConvertBlended(samples, width, out);
            break;
    }
    // Inverting and filling with black also set the bits after the last pixel, and copying carries
    // over whatever the file had there. At width 10, six bits of the second byte are cleared.
    ClearPadding(out, width);
    return grey;
}

bool PixelConverter::ConvertBlended(const uint8_t* samples, uint32_t width,
                                    std::span<uint8_t> out) const {
    std::memset(out.data(), 0, out.size());
    bool grey = false;
    for (uint32_t x = 0; x < width; ++x) {
        // Widened before multiplying, so a wide row with many samples a pixel cannot overflow 32
        // bits.
        const size_t first = static_cast<size_t>(x) * samples_;
        auto sample = [&](unsigned index) {
            return To8Bits(SampleAt(samples, first + index, bits_), bits_);
        };
        uint32_t value = sample(0);
        if (colours_ == 3) {
            // Compared before the channels are merged, because a dark colour can round to pure
            // black: (0, 0, 6) has brightness 0 and the test at the end of the loop would miss it.
            grey = grey || sample(1) != value || sample(2) != value;
            value = Brightness(value, sample(1), sample(2));
        }
        if (min_is_white_) value = 255 - value;
        if (alpha_ >= 0) {
            // Alpha 0 gives white either way. Premultiplied 60 at alpha 100 becomes 60 + 155 =
            // 215, and the cap catches colour larger than its alpha. Otherwise, black at alpha 128
            // becomes 127.
            const uint32_t alpha = sample(static_cast<unsigned>(alpha_));
            // Over white: premultiplied colour already holds its share.
            value = premultiplied_ ? std::min<uint32_t>(255, value + 255 - alpha)
                                   : (value * alpha + 255 * (255 - alpha) + 127) / 255;
        }
        if (value * 100 < limit_) SetBlack(out, x);
        // Tests the composited value, so half-transparent black counts as grey.
        grey = grey || (value != 0 && value != 255);
    }
    return grey;
}

}  // namespace jb2host::documents
