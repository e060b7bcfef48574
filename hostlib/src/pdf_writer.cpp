// One-page PDF writer: catalog, page tree, page, content stream and the JBIG2 image XObject,
// followed by a classic cross-reference table.
#include "jb2host/pdf.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace jb2host {
namespace {

// A cross-reference entry has ten digits for the byte offset.
constexpr uint64_t kMaxXrefOffset = 9'999'999'999ULL;

double PointsFromPixels(uint32_t pixels, double dpi) {
    if (!std::isfinite(dpi) || dpi <= 0.0) dpi = 72.0;
    return static_cast<double>(pixels) * 72.0 / dpi;
}

// A PDF real: plain decimal notation (no exponent), at most four decimals, locale-independent.
std::string FormatReal(double value) {
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::fixed, 4);
    if (ec != std::errc{}) throw std::length_error("PDF page size out of range");
    std::string text(buffer.data(), end);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

class PdfBuilder {
  public:
    // Starts object `number`; records its offset for the cross-reference table.
    void BeginObject(size_t number) {
        if (offsets_.size() < number) offsets_.resize(number, 0);
        offsets_[number - 1] = out_.size();
        Append(std::to_string(number) + " 0 obj\n");
    }
    void EndObject() { Append("endobj\n"); }

    void Append(std::string_view text) { out_.append(text); }
    void Reserve(size_t bytes) { out_.reserve(bytes); }

    void AppendStream(std::string_view dictionary_entries, std::span<const uint8_t> data) {
        Append("<< ");
        if (!dictionary_entries.empty()) {
            Append(dictionary_entries);
            Append(" ");
        }
        Append("/Length " + std::to_string(data.size()) + " >>\nstream\n");
        out_.append(reinterpret_cast<const char*>(data.data()), data.size());
        Append("\nendstream\n");
    }

    std::string Finish(size_t root) {
        const uint64_t xref_offset = out_.size();
        if (xref_offset > kMaxXrefOffset) throw std::length_error("PDF too large");
        const size_t count = offsets_.size() + 1;
        Append("xref\n0 " + std::to_string(count) + "\n");
        // Each entry is exactly 20 bytes, its end of line being space + LF.
        Append("0000000000 65535 f \n");
        std::array<char, 32> entry{};
        for (uint64_t offset : offsets_) {
            std::snprintf(entry.data(), entry.size(), "%010llu 00000 n \n",
                          static_cast<unsigned long long>(offset));
            Append(entry.data());
        }
        Append("trailer\n<< /Size " + std::to_string(count) + " /Root " + std::to_string(root) +
               " 0 R >>\nstartxref\n" + std::to_string(xref_offset) + "\n%%EOF\n");
        return std::move(out_);
    }

  private:
    std::string out_;
    std::vector<uint64_t> offsets_;
};

}  // namespace

std::string MakeJbig2Pdf(std::span<const uint8_t> jbig2_segments, uint32_t width, uint32_t height,
                         double dpi_x, double dpi_y) {
    if (width == 0 || height == 0) throw std::invalid_argument("PDF image has no pixels");
    if (jbig2_segments.empty()) throw std::invalid_argument("PDF image has no JBIG2 data");
    if (jbig2_segments.size() > kMaxXrefOffset) throw std::length_error("PDF too large");

    const std::string page_width = FormatReal(PointsFromPixels(width, dpi_x));
    const std::string page_height = FormatReal(PointsFromPixels(height, dpi_y));

    PdfBuilder pdf;
    pdf.Reserve(jbig2_segments.size() + 1024);
    // The comment of four bytes above 127 marks the file as binary for transfer programs.
    pdf.Append("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");

    pdf.BeginObject(1);
    pdf.Append("<< /Type /Catalog /Pages 2 0 R >>\n");
    pdf.EndObject();

    pdf.BeginObject(2);
    pdf.Append("<< /Type /Pages /Kids [3 0 R] /Count 1 >>\n");
    pdf.EndObject();

    pdf.BeginObject(3);
    pdf.Append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + page_width + " " + page_height +
               "] /Resources << /XObject << /Im0 5 0 R >> /ProcSet [/PDF /ImageB] >>"
               " /Contents 4 0 R >>\n");
    pdf.EndObject();

    // The image space is the unit square; scale it to the whole page.
    const std::string content = "q\n" + page_width + " 0 0 " + page_height + " 0 0 cm\n/Im0 Do\nQ";
    pdf.BeginObject(4);
    pdf.AppendStream("",
                     std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    pdf.EndObject();

    // JBIG2Decode yields 0 for black (the inverse of JBIG2's own 1 = black), which is what
    // DeviceGray expects, so the default Decode array is right.
    pdf.BeginObject(5);
    pdf.AppendStream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) +
                         " /Height " + std::to_string(height) +
                         " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode",
                     jbig2_segments);
    pdf.EndObject();

    return pdf.Finish(1);
}

}  // namespace jb2host
