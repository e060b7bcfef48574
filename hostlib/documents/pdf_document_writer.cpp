// PDF documents of JBIG2 pages, written with qpdf: one page per image, each page covered by one
// image XObject whose stream is the JBIG2 segments as given (filter JBIG2Decode), written with
// object streams, a cross-reference stream, an /ID computed from the contents and no dates, so
// the same pages always give the same bytes.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "entry_points.h"
#include "jb2host/system/files.h"

namespace jb2host::documents {
namespace {

constexpr int kPointDecimals = 4;

// The page length in points of `pixels` at `dpi` (0: 72 dpi).
double Points(uint32_t pixels, uint32_t dpi) {
    return static_cast<double>(pixels) * 72.0 / (dpi == 0 ? 72.0 : static_cast<double>(dpi));
}

// A PDF number of at most four decimals, written without an exponent.
QPDFObjectHandle Number(double value) {
    if (value == std::floor(value) && value < 9.0e15) {
        return QPDFObjectHandle::newInteger(static_cast<long long>(value));
    }
    return QPDFObjectHandle::newReal(value, kPointDecimals, true);
}

// Hands qpdf a page's segments when it writes the image stream, so they are never copied.
class SegmentsProvider final : public QPDFObjectHandle::StreamDataProvider {
  public:
    explicit SegmentsProvider(std::span<const uint8_t> segments) : segments_(segments) {}

    void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override {
        pipeline->write(segments_.data(), segments_.size());
        pipeline->finish();
    }

  private:
    std::span<const uint8_t> segments_;
};

Status CheckPage(const std::string& path, const PdfPage& page, size_t number) {
    const std::string where = path + ": page " + std::to_string(number) + ": ";
    if (page.width == 0 || page.height == 0) {
        return MakeError(where + "a PDF page cannot hold an image of " +
                         std::to_string(page.width) + " x " + std::to_string(page.height) +
                         " pixels");
    }
    if (page.jbig2_segments.empty()) return MakeError(where + "no JBIG2 segments to embed");
    return {};
}

// The page: its MediaBox from the resolution, the content that paints the image over all of
// it, and the image. JBIG2Decode yields 0 = black as DeviceGray reads it: no /Decode array.
// The /JBIG2Globals streams written so far, one per distinct globals block.
using GlobalsStreams = std::map<const std::vector<uint8_t>*, QPDFObjectHandle>;

void AddPage(QPDF& pdf, QPDFPageDocumentHelper& pages, const PdfPage& page,
             GlobalsStreams& globals) {
    const double width = Points(page.width, page.dpi_x);
    const double height = Points(page.height, page.dpi_y);

    QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf);
    QPDFObjectHandle parms = QPDFObjectHandle::newNull();
    if (page.jbig2_globals) {
        auto [entry, added] = globals.try_emplace(page.jbig2_globals.get());
        if (added) {
            entry->second = QPDFObjectHandle::newStream(&pdf);
            entry->second.replaceStreamData(std::make_shared<SegmentsProvider>(*page.jbig2_globals),
                                            QPDFObjectHandle::newNull(),
                                            QPDFObjectHandle::newNull());
        }
        parms = QPDFObjectHandle::newDictionary();
        parms.replaceKey("/JBIG2Globals", entry->second);
    }
    image.replaceStreamData(std::make_shared<SegmentsProvider>(page.jbig2_segments),
                            QPDFObjectHandle::newName("/JBIG2Decode"), parms);
    QPDFObjectHandle image_dict = image.getDict();
    image_dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    image_dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    image_dict.replaceKey("/Width", QPDFObjectHandle::newInteger(page.width));
    image_dict.replaceKey("/Height", QPDFObjectHandle::newInteger(page.height));
    image_dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
    image_dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));

    // The image is the unit square: scale it to the whole page.
    const std::string content = "q\n" + Number(width).unparse() + " 0 0 " +
                                Number(height).unparse() + " 0 0 cm\n/Im0 Do\nQ\n";
    QPDFObjectHandle contents = QPDFObjectHandle::newStream(&pdf, content);

    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Im0", image);
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/XObject", xobjects);

    QPDFObjectHandle media_box = QPDFObjectHandle::newArray();
    for (double value : {0.0, 0.0, width, height}) media_box.appendItem(Number(value));

    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    dict.replaceKey("/MediaBox", media_box);
    dict.replaceKey("/Resources", resources);
    dict.replaceKey("/Contents", contents);
    pages.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(dict)), false);
}

void WriteDocument(const std::string& path, std::span<const PdfPage> pages, std::FILE* out) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.emptyPDF();
    QPDFPageDocumentHelper page_tree(pdf);
    GlobalsStreams globals;
    for (const PdfPage& page : pages) AddPage(pdf, page_tree, page, globals);

    QPDFObjectHandle info = QPDFObjectHandle::newDictionary();
    info.replaceKey("/Producer",
                    QPDFObjectHandle::newUnicodeString("jb2 (qpdf " + QPDF::QPDFVersion() + ")"));
    pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(info));

    QPDFWriter writer(pdf);
    writer.setOutputFile(path.c_str(), out, false);
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setDeterministicID(true);
    // JBIG2 is 1.4, object streams 1.5.
    writer.setMinimumPDFVersion("1.5");
    writer.write();
    // A warning while writing means something was left out or changed: not a complete PDF.
    if (pdf.anyWarnings()) {
        throw std::runtime_error("qpdf warned while writing it (" +
                                 std::string(pdf.getWarnings().back().what()) + ")");
    }
}

}  // namespace

Status WriteJbig2PdfDocument(const std::string& path, std::span<const PdfPage> pages) {
    if (pages.empty()) return MakeError(path + ": a PDF document needs at least one page");
    for (size_t i = 0; i < pages.size(); ++i) {
        if (Status checked = CheckPage(path, pages[i], i + 1); !checked) return checked;
    }
    Result<AtomicOutput> output = AtomicOutput::Create(path);
    if (!output.ok()) return output.error();
    Result<std::FILE*> stream = output->stream();
    if (!stream.ok()) return stream.error();
    try {
        WriteDocument(path, pages, *stream);
    } catch (const std::exception& error) {
        return MakeError(path + ": cannot write the PDF: " + error.what());
    }
    return output->Commit();
}

}  // namespace jb2host::documents
