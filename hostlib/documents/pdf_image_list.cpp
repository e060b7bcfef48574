// The image XObjects of a PDF document, listed through qpdf, and the checks that say whether
// jb2 can decode each.
#include "pdf_image_list.h"

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include "bounded_buffer.h"
#include "entry_points.h"
#include "pdf_document.h"
#include "pdf_jbig2_stream.h"
#include "pdf_placement.h"
#include "pdf_stream_bounds.h"

namespace jb2host::documents {
namespace {

// Stream filter names, with the abbreviations some writers use.
std::string FullFilterName(std::string name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kShort = {{
        {"AHx", "ASCIIHexDecode"},
        {"A85", "ASCII85Decode"},
        {"LZW", "LZWDecode"},
        {"Fl", "FlateDecode"},
        {"RL", "RunLengthDecode"},
        {"CCF", "CCITTFaxDecode"},
        {"DCT", "DCTDecode"},
    }};
    for (const auto& [abbreviation, full] : kShort) {
        if (name == abbreviation) return std::string(full);
    }
    return name;
}

// The filters qpdf decodes without loss.
bool QpdfDecodes(const std::string& filter) {
    static const std::set<std::string> kFilters = {"ASCIIHexDecode", "ASCII85Decode", "LZWDecode",
                                                   "FlateDecode", "RunLengthDecode"};
    return kFilters.count(filter) != 0;
}

std::string NameText(QPDFObjectHandle name) {
    const std::string text = name.getName();
    return text.empty() ? text : text.substr(1);
}

// The image's filters and the parameters of the last one.
void ReadFilters(QPDFObjectHandle dict, std::vector<std::string>& filters,
                 QPDFObjectHandle& last_params) {
    QPDFObjectHandle filter = dict.getKey("/Filter");
    QPDFObjectHandle params = dict.getKey("/DecodeParms");
    if (filter.isName()) {
        filters.push_back(FullFilterName(NameText(filter)));
        last_params = params;
    } else if (filter.isArray()) {
        for (int i = 0; i < filter.getArrayNItems(); ++i) {
            QPDFObjectHandle item = filter.getArrayItem(i);
            filters.push_back(item.isName() ? FullFilterName(NameText(item)) : "?");
        }
        if (params.isArray() && !filters.empty()) {
            last_params = params.getArrayItem(static_cast<int>(filters.size()) - 1);
        }
    }
}

// Why PDF readers may decode the image's data to other samples than qpdf does, or "" when they
// agree: keys that only some readers take (the inline-image abbreviations, external data), and
// /DecodeParms whose form does not match /Filter's (qpdf applies a plain dictionary to a
// one-filter array, viewers ignore it; an array beside one filter name likewise).
std::string ReadersDisagree(QPDFObjectHandle dict) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKeys = {{
        {"/DP", "the inline-image abbreviation of /DecodeParms"},
        {"/F", "external data, or the inline-image abbreviation of /Filter"},
        {"/FFilter", "external data"},
        {"/FDecodeParms", "external data"},
    }};
    for (const auto& [key, meaning] : kKeys) {
        if (dict.hasKey(std::string(key))) {
            return "its dictionary has " + std::string(key) + " (" + std::string(meaning) +
                   "), which PDF readers take differently";
        }
    }
    QPDFObjectHandle filter = dict.getKey("/Filter");
    QPDFObjectHandle params = dict.getKey("/DecodeParms");
    if (params.isNull()) return "";
    const bool agree = (filter.isName() && params.isDictionary()) ||
                       (filter.isArray() && params.isArray() &&
                        params.getArrayNItems() == filter.getArrayNItems());
    if (agree) return "";
    return std::string("its /DecodeParms is ") + (params.isArray() ? "an array" : "a dictionary") +
           " beside " + (filter.isArray() ? "a /Filter array" : "one /Filter name") +
           ", which PDF readers apply differently";
}

struct SpaceFacts {
    std::string description;
    int components = 0;  // 0: unknown
    // For Indexed: the palette's base components, its entries, and the brightness (0 to 255)
    // of each of the first two entries.
    bool indexed = false;
    int entries = 0;
    std::array<double, 2> brightness = {0, 0};
};

int ComponentsOfName(const std::string& name) {
    if (name == "DeviceGray" || name == "CalGray" || name == "G") return 1;
    if (name == "DeviceRGB" || name == "CalRGB" || name == "Lab" || name == "RGB") return 3;
    if (name == "DeviceCMYK" || name == "CMYK") return 4;
    return 0;
}

// Brightness of a palette colour of `components` bytes, 0 (black) to 255 (white).
double Brightness(const uint8_t* colour, int components) {
    switch (components) {
        case 1:
            return colour[0];
        case 3:
            return 0.299 * colour[0] + 0.587 * colour[1] + 0.114 * colour[2];
        case 4: {
            const double ink = 0.3 * colour[0] + 0.59 * colour[1] + 0.11 * colour[2] + colour[3];
            return 255.0 - std::min(255.0, ink);
        }
        default:
            return colour[0];
    }
}

// `nested` for the base of an Indexed space, which may not be Indexed itself (nor loop back).
SpaceFacts DescribeSpace(QPDFObjectHandle space, bool nested = false);

void DescribeIndexed(QPDFObjectHandle space, SpaceFacts& facts) {
    facts.indexed = true;
    facts.components = 1;
    if (space.getArrayNItems() < 4) return;
    const SpaceFacts base = DescribeSpace(space.getArrayItem(1), true);
    QPDFObjectHandle hival = space.getArrayItem(2);
    facts.entries = hival.isInteger() ? static_cast<int>(hival.getIntValue()) + 1 : 0;
    facts.description =
        "Indexed " + base.description + " " + std::to_string(std::max(facts.entries, 0));
    QPDFObjectHandle lookup = space.getArrayItem(3);
    std::string table;
    if (lookup.isString()) {
        table = lookup.getStringValue();
    }
    const int n = std::max(base.components, 1);
    if (lookup.isStream()) {
        // At most 256 entries of the base's components: a lookup stream that expands past that
        // is cut there, never decoded whole.
        BoundedBuffer buffer(uint64_t{256} * static_cast<uint64_t>(n));
        lookup.pipeStreamData(&buffer, nullptr, 0, qpdf_dl_generalized,
                              /*suppress_warnings=*/true);
        table.assign(buffer.bytes().begin(), buffer.bytes().end());
    }
    for (size_t entry = 0; entry < 2; ++entry) {
        if (table.size() >= (entry + 1) * static_cast<size_t>(n)) {
            facts.brightness[entry] =
                Brightness(reinterpret_cast<const uint8_t*>(table.data()) + entry * n, n);
        }
    }
}

SpaceFacts DescribeSpace(QPDFObjectHandle space, bool nested) {
    SpaceFacts facts;
    if (space.isName()) {
        facts.description = NameText(space);
        facts.components = ComponentsOfName(facts.description);
        return facts;
    }
    if (!space.isArray() || space.getArrayNItems() < 1 || !space.getArrayItem(0).isName()) {
        facts.description = space.isNull() ? "none" : "?";
        return facts;
    }
    const std::string family = NameText(space.getArrayItem(0));
    facts.description = family;
    if ((family == "Indexed" || family == "I") && !nested) {
        DescribeIndexed(space, facts);
    } else if (family == "ICCBased" && space.getArrayNItems() >= 2 &&
               space.getArrayItem(1).isStream()) {
        QPDFObjectHandle n = space.getArrayItem(1).getDict().getKey("/N");
        facts.components = n.isInteger() ? static_cast<int>(n.getIntValue()) : 0;
        facts.description = "ICCBased " + std::to_string(facts.components);
    } else {
        facts.components = ComponentsOfName(family);
    }
    return facts;
}

// The /Decode array's order: true when it maps sample 0 to its upper end ([1 0]).
bool DecodeInverted(QPDFObjectHandle dict) {
    QPDFObjectHandle decode = dict.getKey("/Decode");
    if (!decode.isArray() || decode.getArrayNItems() < 2) return false;
    double low = 0;
    double high = 1;
    decode.getArrayItem(0).getValueAsNumber(low);
    decode.getArrayItem(1).getValueAsNumber(high);
    return low > high;
}

CcittParams ReadCcittParams(QPDFObjectHandle params) {
    CcittParams ccitt;
    if (!params.isDictionary()) return ccitt;
    auto integer = [&](const char* key, auto& out) {
        QPDFObjectHandle value = params.getKey(key);
        if (value.isInteger())
            out = static_cast<std::remove_reference_t<decltype(out)>>(value.getIntValue());
    };
    auto boolean = [&](const char* key, bool& out) {
        QPDFObjectHandle value = params.getKey(key);
        if (value.isBool()) out = value.getBoolValue();
    };
    integer("/K", ccitt.k);
    integer("/Columns", ccitt.columns);
    integer("/Rows", ccitt.rows);
    boolean("/EndOfLine", ccitt.end_of_line);
    boolean("/EncodedByteAlign", ccitt.encoded_byte_align);
    boolean("/BlackIs1", ccitt.black_is_1);
    return ccitt;
}

// The global streams of a document by object, each taken out once.
using GlobalsSlots = std::map<QPDFObjGen, std::shared_ptr<Jbig2GlobalsSlot>>;

// Global streams are small (dictionaries, tables); more than this is not a global stream.
constexpr uint64_t kMaxGlobalsBytes = uint64_t{256} << 20;

Result<std::shared_ptr<Jbig2GlobalsSlot>> GlobalsSlot(QPDFObjectHandle globals,
                                                      GlobalsSlots& slots) {
    if (!globals.isStream()) return MakeError("its /JBIG2Globals is not a stream");
    auto found = slots.find(globals.getObjGen());
    if (found != slots.end()) return found->second;
    BoundedBuffer buffer(kMaxGlobalsBytes);
    bool attempted = false;
    bool ok = false;
    try {
        ok = globals.pipeStreamData(&buffer, &attempted, 0, qpdf_dl_generalized, true);
    } catch (const std::length_error&) {
        return MakeError("its /JBIG2Globals stream is larger than 256 MiB");
    }
    if (!ok) return MakeError("qpdf cannot read its /JBIG2Globals stream");
    auto slot = std::make_shared<Jbig2GlobalsSlot>(std::move(buffer.bytes()));
    slots.emplace(globals.getObjGen(), slot);
    return slot;
}

// JBIG2 streams outside the filter's shape, and every one with globals: the page decoder reads
// them. The stream's structure is checked here; its pixels when it is decoded.
Status ChoosePageDecoder(ListedImage& image, std::span<const uint8_t> raw,
                         QPDFObjectHandle last_params, GlobalsSlots& slots) {
    if (last_params.isDictionary() && last_params.hasKey("/JBIG2Globals")) {
        auto slot = GlobalsSlot(last_params.getKey("/JBIG2Globals"), slots);
        if (!slot.ok()) return slot.error();
        image.jbig2_globals = *slot;
    }
    Result<Jbig2Pages> pages =
        Jbig2Pages::Open(std::vector<uint8_t>(raw.begin(), raw.end()), "the JBIG2 stream", true);
    if (!pages.ok()) return pages.error();
    if (pages->pages().size() != 1) {
        return MakeError("the JBIG2 stream holds " + std::to_string(pages->pages().size()) +
                         " pages, where an image holds one");
    }
    image.jbig2_pages = true;
    return {};
}

// The predictor of the image's Flate data, from its parameters (defaults where absent).
FlatePrediction ReadPrediction(QPDFObjectHandle params, uint64_t image_bytes) {
    FlatePrediction prediction;
    if (!params.isDictionary()) return prediction;
    if (QPDFObjectHandle predictor = params.getKey("/Predictor"); predictor.isInteger()) {
        prediction.predictor =
            static_cast<int>(std::clamp<long long>(predictor.getIntValue(), 0, 99));
    }
    prediction.row_bytes = PredictorRowBytes(params);
    prediction.rows = prediction.row_bytes == 0
                          ? 0
                          : (image_bytes + prediction.row_bytes - 1) / prediction.row_bytes;
    return prediction;
}

// Checks of the general filters that qpdf decodes: where viewers and qpdf read the data alike.
Status CheckQpdfFilters(ListedImage& image, QPDFObjectHandle last_params) {
    const std::vector<std::string>& filters = image.info.filters;
    const auto flate = std::find(filters.begin(), filters.end(), "FlateDecode");
    if (flate == filters.end()) return {};
    if (flate != filters.begin()) {
        return MakeError("its Flate data come after another filter, where jb2 cannot check them");
    }
    image.flate_first = true;
    if (filters.size() == 1) {
        const uint64_t image_bytes = RowBytes(image.info.width) * image.info.height;
        image.prediction = ReadPrediction(last_params, image_bytes);
        const int predictor = image.prediction.predictor;
        if (predictor != 1 && predictor != 2 && (predictor < 10 || predictor > 15)) {
            return MakeError("its Flate data name /Predictor " + std::to_string(predictor) +
                             ", which is not one PDF defines");
        }
        if (predictor != 1 &&
            (image.prediction.row_bytes == 0 || image.prediction.row_bytes > image_bytes)) {
            return MakeError(
                "its predictor's rows of " + std::to_string(image.prediction.row_bytes) +
                " bytes do not fit the image's " + std::to_string(image_bytes) + " bytes");
        }
    }
    return {};
}

// Whether, and how, jb2 decodes the bi-level image: sets image.coding, or gives the reason.
Status ChooseCoding(ListedImage& image, QPDFObjectHandle last_params, GlobalsSlots& slots) {
    if (std::string disagree = ReadersDisagree(image.stream.getDict()); !disagree.empty()) {
        return MakeError(disagree + ": left as it is");
    }
    const std::vector<std::string>& filters = image.info.filters;
    const auto other = std::find_if_not(filters.begin(), filters.end(), QpdfDecodes);
    if (other == filters.end()) {
        image.coding = ImageCoding::kQpdf;
        return CheckQpdfFilters(image, last_params);
    }
    const std::string& last = filters.back();
    if (*other != "CCITTFaxDecode" && *other != "JBIG2Decode") {
        return MakeError("the filter " + *other + " is not decoded by jb2");
    }
    if (other + 1 != filters.end()) {
        return MakeError(*other + " before other filters is not decoded by jb2");
    }
    if (filters.size() > 1) return MakeError(last + " after other filters is not decoded by jb2");
    if (last == "CCITTFaxDecode") {
        image.coding = ImageCoding::kCcitt;
        image.ccitt = ReadCcittParams(last_params);
        if (image.ccitt.k < 0) return CheckCcittParams(image.ccitt);
        auto raw = image.stream.getRawStreamData();
        CcittParams shown = image.ccitt;
        ReadGroup3LayoutFromData(shown, std::span<const uint8_t>(raw->getBuffer(), raw->getSize()));
        const bool differs = shown.end_of_line != image.ccitt.end_of_line ||
                             shown.encoded_byte_align != image.ccitt.encoded_byte_align;
        if (!differs || !CheckCcittParams(shown)) return CheckCcittParams(image.ccitt);
        if (!CheckCcittParams(image.ccitt)) {
            image.ccitt = shown;  // the declared layout is one libtiff cannot read
        } else {
            image.ccitt_from_data = shown;
        }
        return {};
    }
    image.coding = ImageCoding::kJbig2;
    auto raw = image.stream.getRawStreamData();
    const std::span<const uint8_t> bytes(raw->getBuffer(), raw->getSize());
    const bool has_globals = last_params.isDictionary() && last_params.hasKey("/JBIG2Globals");
    // The filter's shape keeps the filter's row streaming; everything else the page decoder.
    if (!has_globals) {
        Result<std::vector<uint8_t>> file = FrameJbig2Stream(bytes);
        if (file.ok() && InspectJbig2Bytes(*file).ok()) {
            Result<Jbig2Pages> framed = Jbig2Pages::Open(std::move(*file), "the JBIG2 stream");
            if (framed.ok() && framed->filter_shape()) return {};
        }
    }
    return ChoosePageDecoder(image, bytes, last_params, slots);
}

ListedImage Describe(QPDFObjectHandle stream, uint32_t page, uint32_t index, GlobalsSlots& slots) {
    ListedImage image;
    image.stream = stream;
    PdfImageInfo& info = image.info;
    info.page = page;
    info.index = index;
    info.object_id = stream.getObjectID();
    info.generation = stream.getGeneration();
    QPDFObjectHandle dict = stream.getDict();
    auto side = [&](const char* key, uint32_t& out) {
        QPDFObjectHandle value = dict.getKey(key);
        if (value.isInteger() && value.getIntValue() > 0 &&
            value.getIntValue() <= Image::kMaxSide) {
            out = static_cast<uint32_t>(value.getIntValue());
        }
    };
    side("/Width", info.width);
    side("/Height", info.height);
    QPDFObjectHandle mask = dict.getKey("/ImageMask");
    info.image_mask = mask.isBool() && mask.getBoolValue();
    QPDFObjectHandle bits = dict.getKey("/BitsPerComponent");
    info.bits_per_component = bits.isInteger()  ? static_cast<int>(bits.getIntValue())
                              : info.image_mask ? 1
                                                : 0;
    QPDFObjectHandle length = dict.getKey("/Length");
    info.stream_bytes = length.isInteger() && length.getIntValue() > 0
                            ? static_cast<uint64_t>(length.getIntValue())
                            : 0;
    QPDFObjectHandle last_params;
    ReadFilters(dict, info.filters, last_params);

    SpaceFacts space;
    if (!info.image_mask) {
        try {
            space = DescribeSpace(dict.getKey("/ColorSpace"));
        } catch (const std::exception&) {
            space.description = "unreadable";  // a palette stream qpdf cannot read
        }
        info.colour_space = space.description;
    }
    const bool one_bit = info.bits_per_component == 1;
    info.bilevel = info.image_mask
                       ? (one_bit || bits.isNull())
                       : one_bit && space.components == 1 && (!space.indexed || space.entries <= 2);
    if (!info.bilevel) {
        info.reason = "not a bi-level image";
        image.eight_bit_grey = info.bits_per_component == 8 && space.components == 1 &&
                               !space.indexed && info.width != 0 && info.height != 0 &&
                               std::all_of(info.filters.begin(), info.filters.end(), QpdfDecodes);
        return image;
    }
    if (info.width == 0 || info.height == 0) {
        info.reason = "no valid /Width and /Height";
        return image;
    }
    const bool inverted = DecodeInverted(dict);
    if (space.indexed) {
        // The entry each sample selects, and which of the two shows darker.
        const int dark_entry = space.brightness[1] < space.brightness[0] ? 1 : 0;
        image.dark_sample = static_cast<uint8_t>(dark_entry ^ (inverted ? 1 : 0));
    } else {
        // Gray: sample 0 is black; a mask: sample 0 paints. [1 0] swaps both.
        image.dark_sample = inverted ? 1 : 0;
    }
    Status coding = MakeError("");
    try {
        coding = ChooseCoding(image, last_params, slots);
    } catch (const std::exception& error) {
        coding = MakeError(std::string("cannot read the image's data: ") + error.what());
    }
    info.decodable = coding.ok();
    if (!coding) info.reason = coding.error().message;
    return image;
}

// The appearance streams of the page's annotations: /AP's /N, /R and /D, each a form or a
// dictionary of forms by appearance state.
std::vector<QPDFObjectHandle> AppearanceStreams(QPDFPageObjectHelper& page) {
    std::vector<QPDFObjectHandle> streams;
    QPDFObjectHandle annotations = page.getObjectHandle().getKey("/Annots");
    if (!annotations.isArray()) return streams;
    for (QPDFObjectHandle annotation : annotations.getArrayAsVector()) {
        QPDFObjectHandle appearances =
            annotation.isDictionary() ? annotation.getKey("/AP") : QPDFObjectHandle();
        if (!appearances.isDictionary()) continue;
        for (const char* kind : {"/N", "/R", "/D"}) {
            QPDFObjectHandle appearance = appearances.getKey(kind);
            if (appearance.isStream()) {
                streams.push_back(appearance);
            } else if (appearance.isDictionary()) {
                for (const std::string& state : appearance.getKeys()) {
                    if (appearance.getKey(state).isStream()) {
                        streams.push_back(appearance.getKey(state));
                    }
                }
            }
        }
    }
    return streams;
}

// An image whose /JBIG2Globals do not decode is not decodable, as its decode would find: the
// globals are decoded here as decode does, once for the document (the slot keeps the result)
// and within the same pixel limits.
void CheckGlobals(ListedImage& image, const Jbig2Limits& limits) {
    if (!image.info.decodable || !image.jbig2_globals) return;
    auto decoded = image.jbig2_globals->Get(limits);
    if (decoded.ok()) return;
    image.info.decodable = false;
    image.info.reason = decoded.error().message;
}

}  // namespace

std::vector<ListedImage> ListImages(QPDF& pdf) {
    std::vector<ListedImage> images;
    std::set<QPDFObjGen> seen;
    std::map<QPDFObjGen, ImageResolution> resolutions;
    GlobalsSlots slots;
    uint32_t page_number = 0;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        ++page_number;
        try {
            FindImageResolutions(page, resolutions);
        } catch (const std::exception&) {
            // Contents qpdf cannot parse: the images keep no resolution.
        }
        uint32_t index = 0;
        auto add = [&](QPDFObjectHandle stream) {
            if (!seen.insert(stream.getObjGen()).second) return;
            images.push_back(Describe(stream, page_number, ++index, slots));
            // A stencil mask (/Mask as a stream) is an image mask of its own.
            QPDFObjectHandle mask = stream.getDict().getKey("/Mask");
            if (mask.isStream() && seen.insert(mask.getObjGen()).second) {
                images.push_back(Describe(mask, page_number, ++index, slots));
            }
        };
        // Every /Subtype /Image, masks too (qpdf's forEachImage leaves image masks out), in
        // the page's resources and in its forms, then in its annotations' appearances.
        auto each_image = [&](QPDFPageObjectHelper holder) {
            holder.forEachXObject(
                true,
                [&](QPDFObjectHandle& stream, QPDFObjectHandle&, const std::string&) {
                    add(stream);
                },
                [](QPDFObjectHandle object) {
                    return object.isStream() &&
                           object.getDict().getKey("/Subtype").isNameAndEquals("/Image");
                });
        };
        each_image(page);
        for (QPDFObjectHandle appearance : AppearanceStreams(page)) each_image(appearance);
    }
    for (ListedImage& image : images) {
        if (auto found = resolutions.find(image.stream.getObjGen()); found != resolutions.end()) {
            image.info.dpi_x = found->second.dpi_x;
            image.info.dpi_y = found->second.dpi_y;
        }
    }
    return images;
}

Result<std::vector<PdfImageInfo>> ListPdfImages(const std::string& path,
                                                const PdfReadOptions& options) {
    return GuardPdf<std::vector<PdfImageInfo>>(path, [&]() -> Result<std::vector<PdfImageInfo>> {
        Result<std::unique_ptr<QPDF>> pdf = OpenPdf(path, options.memory_budget);
        if (!pdf.ok()) return pdf.error();
        std::vector<PdfImageInfo> infos;
        const Jbig2Limits limits{options.max_pixels, options.max_pixels};
        for (ListedImage& image : ListImages(**pdf)) {
            CheckGlobals(image, limits);
            infos.push_back(std::move(image.info));
        }
        if (Status intact = CheckIntact(**pdf, path, kRepairAdvice); !intact) {
            return intact.error();
        }
        return infos;
    });
}

}  // namespace jb2host::documents
