// The walk follows qpdf's own reading of the sections (QPDF::parse and read_xref): the
// header's offset, the last startxref near the end, whitespace before a section, and a
// stream's data start and length; each cross-reference stream it meets is then decoded here,
// counted and dropped, before qpdf decodes it whole.
#include "pdf_xref_check.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QUtil.hh>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "jb2host/system/files.h"
#include "pdf_stream_bounds.h"

namespace jb2host::documents {
namespace {

// What qpdf's table takes for each entry a cross-reference stream holds: a map node and its
// allocation.
constexpr uint64_t kEntryBytes = 80;
// qpdf looks for the header in the first 1,024 bytes, for startxref in the last 1,054.
constexpr size_t kHeaderWindow = 1024;
constexpr qpdf_offset_t kStartxrefWindow = 1054;
constexpr int kLargestField = 8;  // bytes of one /W field that qpdf accepts

class Finder final : public InputSource::Finder {
  public:
    explicit Finder(std::function<bool()> test) : test_(std::move(test)) {}
    bool check() override { return test_(); }

  private:
    std::function<bool()> test_;
};

// The keys of a cross-reference stream (and a table's trailer) that must be direct objects in
// PDF: qpdf would resolve an indirect one through the table it is building, which this walk
// cannot follow.
constexpr const char* kDirectKeys[] = {"/Type", "/Size",    "/Index",  "/W",
                                       "/Prev", "/XRefStm", "/Filter", "/DecodeParms"};

const char* IndirectKey(QPDFObjectHandle dict) {
    for (const char* key : kDirectKeys) {
        QPDFObjectHandle value = dict.getKey(key);
        if (value.isIndirect()) return key;
        if (!value.isArray()) continue;
        for (int i = 0; i < value.getArrayNItems(); ++i) {
            if (value.getArrayItem(i).isIndirect()) return key;
        }
    }
    return nullptr;
}

class XrefWalk {
  public:
    XrefWalk(std::span<const uint8_t> file, const std::string& path, uint64_t limit)
        : file_(file), path_(path), limit_(limit) {
        scratch_.setSuppressWarnings(true);
        scratch_.emptyPDF();
        tokenizer_.allowEOF();
    }

    Status Run() {
        const qpdf_offset_t header = HeaderOffset();
        // Offsets count from a header that junk precedes, as qpdf counts them.
        bytes_ = file_.subspan(static_cast<size_t>(header));
        // Not owned: the Buffer only points at the mapping.
        source_ = std::make_shared<BufferInputSource>(
            path_, new Buffer(const_cast<uint8_t*>(bytes_.data()), bytes_.size()), true);
        qpdf_offset_t offset = StartxrefOffset();
        std::set<qpdf_offset_t> visited;
        while (offset > 0 && visited.insert(offset).second) {
            Result<qpdf_offset_t> next = Section(offset);
            if (!next.ok()) return next.error();
            offset = *next;
        }
        return {};
    }

  private:
    QPDFTokenizer::Token Token() { return tokenizer_.readToken(source_, path_, true); }

    qpdf_offset_t HeaderOffset() {
        auto whole = std::make_shared<BufferInputSource>(
            path_, new Buffer(const_cast<uint8_t*>(file_.data()), file_.size()), true);
        qpdf_offset_t found = 0;
        // "%PDF-" and a version: digits, a dot, digits.
        Finder header([&] {
            const qpdf_offset_t at = whole->tell();
            const std::string line = whole->readLine(kHeaderWindow);
            const char* p = line.c_str() + 5;
            if (!QUtil::is_digit(*p)) return false;
            while (QUtil::is_digit(*p)) ++p;
            if (*p != '.' || !QUtil::is_digit(p[1])) return false;
            found = at;
            return true;
        });
        whole->findFirst("%PDF-", 0, kHeaderWindow, header);
        return found;
    }

    qpdf_offset_t StartxrefOffset() {
        const auto end = static_cast<qpdf_offset_t>(bytes_.size());
        qpdf_offset_t offset = 0;
        Finder startxref([&] {
            if (!Token().isWord("startxref")) return false;
            QPDFTokenizer::Token value = Token();
            if (!value.isInteger()) return false;
            offset = QUtil::string_to_ll(value.getValue().c_str());
            return true;
        });
        source_->findLast("startxref", end > kStartxrefWindow ? end - kStartxrefWindow : 0, 0,
                          startxref);
        return offset;
    }

    // Checks the section at `offset`; returns the next one's offset (0: none qpdf follows).
    Result<qpdf_offset_t> Section(qpdf_offset_t offset) {
        source_->seek(offset, SEEK_SET);
        char ch = 0;
        while (source_->read(&ch, 1) == 1 && QUtil::is_space(ch)) {
        }
        if (!QUtil::is_space(ch)) source_->unreadCh(ch);
        char keyword[7] = {};
        source_->read(keyword, sizeof keyword - 1);
        if (std::string_view(keyword, 4) != "xref" || !QUtil::is_space(keyword[4])) {
            return Stream(offset, true);
        }
        // A table: its trailer follows the entries, and may name a stream of more entries.
        const qpdf_offset_t trailer = TrailerAfter(offset);
        if (trailer < 0) return qpdf_offset_t{0};
        source_->seek(trailer, SEEK_SET);
        Token();  // "trailer"
        QPDFObjectHandle dict = Parse("trailer");
        if (!dict.isDictionary()) return qpdf_offset_t{0};
        if (const char* key = IndirectKey(dict)) return Indirect("trailer", offset, key);
        if (QPDFObjectHandle stream = dict.getKey("/XRefStm"); stream.isInteger()) {
            Result<qpdf_offset_t> checked = Stream(stream.getIntValue(), false);
            if (!checked.ok()) return checked.error();
        }
        return Prev(dict);
    }

    // Checks the cross-reference stream at `offset`; returns its /Prev when `follow`.
    Result<qpdf_offset_t> Stream(qpdf_offset_t offset, bool follow) {
        if (offset <= 0) return qpdf_offset_t{0};
        source_->seek(offset, SEEK_SET);
        if (!Token().isInteger() || !Token().isInteger() || !Token().isWord("obj")) {
            return qpdf_offset_t{0};
        }
        QPDFObjectHandle dict = Parse("cross-reference stream");
        if (!dict.isDictionary() || !Token().isWord("stream")) return qpdf_offset_t{0};
        const qpdf_offset_t data = DataStart();
        if (!dict.getKey("/Type").isNameAndEquals("/XRef")) {
            if (dict.getKey("/Type").isIndirect()) return Indirect("stream", offset, "/Type");
            return qpdf_offset_t{0};
        }
        const std::string what = "the cross-reference stream at offset " + std::to_string(offset);
        if (const char* key = IndirectKey(dict)) return Indirect("stream", offset, key);

        const std::span<const uint8_t> raw = RawData(dict, data);
        // Streams whose data run to the end of the file may overlap: read at most twice the
        // file (and a MiB) in all, so that many of them cannot make the check itself slow.
        fed_ += raw.size();
        if (fed_ > 2 * bytes_.size() + (size_t{1} << 20)) {
            return MakeError(path_ +
                             ": its cross-reference streams overlap far more than a "
                             "file's sections do: refused, as they cannot be checked "
                             "before qpdf reads them");
        }
        QPDFObjectHandle stream = QPDFObjectHandle::newStream(&scratch_);
        stream.replaceStreamData(
            [raw](Pipeline* pipeline) {
                pipeline->write(raw.data(), raw.size());
                pipeline->finish();
            },
            dict.getKey("/Filter"), dict.getKey("/DecodeParms"));
        Result<uint64_t> decoded = CountDecodedCost(stream, limit_ - held_);
        if (!decoded.ok())
            return OverMemoryBudget(path_, what + ": " + decoded.error().message, limit_);
        held_ += *decoded;
        const uint64_t entries = *decoded / EntryBytes(dict);
        if (entries > (limit_ - held_) / kEntryBytes) {
            return OverMemoryBudget(path_, what + ": its " + std::to_string(entries) + " entries",
                                    limit_);
        }
        held_ += entries * kEntryBytes;
        return follow ? Prev(dict) : qpdf_offset_t{0};
    }

    // Where the data start: after "stream" and its end of line (CR LF, LF, or a CR alone), past
    // spaces qpdf skips with a warning.
    qpdf_offset_t DataStart() {
        char ch = 0;
        while (source_->read(&ch, 1) == 1) {
            if (ch == '\n') break;
            if (ch == '\r') {
                if (source_->read(&ch, 1) == 1 && ch != '\n') source_->unreadCh(ch);
                break;
            }
            if (!QUtil::is_space(ch)) {
                source_->unreadCh(ch);
                break;
            }
        }
        return source_->tell();
    }

    // The data qpdf reads: /Length bytes when "endstream" follows them, else at most the rest of
    // the file (qpdf then takes the data up to an "endstream" it finds, or that an indirect
    // /Length gives; decoding more data never yields fewer bytes).
    std::span<const uint8_t> RawData(QPDFObjectHandle dict, qpdf_offset_t data) {
        const auto start = static_cast<size_t>(data);
        if (start >= bytes_.size()) return {};
        const std::span<const uint8_t> rest = bytes_.subspan(start);
        QPDFObjectHandle length = dict.getKey("/Length");
        if (length.isIndirect() || !length.isInteger() || length.getIntValue() < 0 ||
            static_cast<uint64_t>(length.getIntValue()) > rest.size()) {
            return rest;
        }
        const auto size = static_cast<size_t>(length.getIntValue());
        source_->seek(data + static_cast<qpdf_offset_t>(size), SEEK_SET);
        return Token().isWord("endstream") ? rest.first(size) : rest;
    }

    // The bytes of one entry, from /W (1 when qpdf would refuse the widths).
    static uint64_t EntryBytes(QPDFObjectHandle dict) {
        QPDFObjectHandle widths = dict.getKey("/W");
        if (!widths.isArray() || widths.getArrayNItems() < 3) return 1;
        uint64_t bytes = 0;
        for (int i = 0; i < 3; ++i) {
            QPDFObjectHandle width = widths.getArrayItem(i);
            if (!width.isInteger() || width.getIntValue() < 0 ||
                width.getIntValue() > kLargestField) {
                return 1;
            }
            bytes += static_cast<uint64_t>(width.getIntValue());
        }
        return bytes == 0 ? 1 : bytes;
    }

    // Where the first "trailer" keyword at or after `offset` starts, -1 if none: qpdf reads a
    // table's trailer after its entries, which hold no such word. Searched from the table while
    // the searches have covered less than the file; then the keywords are found once, so that
    // many tables cost at most two passes over the file.
    qpdf_offset_t TrailerAfter(qpdf_offset_t offset) {
        qpdf_offset_t at = 0;
        Finder trailer([&] {
            at = source_->tell();
            return Token().isWord("trailer");
        });
        const auto size = static_cast<qpdf_offset_t>(bytes_.size());
        if (searched_ < size) {
            const bool found = source_->findFirst("trailer", offset, 0, trailer);
            searched_ += (found ? at : size) - offset;
            return found ? at : -1;
        }
        if (trailers_.empty()) {
            at = 0;
            while (source_->findFirst("trailer", at, 0, trailer)) trailers_.push_back(at++);
            trailers_.push_back(size);  // found once: not empty any more
        }
        const qpdf_offset_t next = *std::lower_bound(trailers_.begin(), trailers_.end(), offset);
        return next < size ? next : -1;
    }

    static qpdf_offset_t Prev(QPDFObjectHandle dict) {
        QPDFObjectHandle prev = dict.getKey("/Prev");
        return prev.isInteger() ? prev.getIntValue() : 0;
    }

    QPDFObjectHandle Parse(const std::string& what) {
        bool empty = false;
        return QPDFObjectHandle::parse(source_, what, tokenizer_, empty, nullptr, &scratch_);
    }

    Error Indirect(const char* section, qpdf_offset_t offset, const char* key) {
        return MakeError(path_ + ": the cross-reference " + section + " at offset " +
                         std::to_string(offset) + " gives " + key +
                         " as an indirect object, which PDF does not allow there: refused, "
                         "as qpdf would read it before it can be checked");
    }

    std::span<const uint8_t> file_;
    std::span<const uint8_t> bytes_;
    const std::string& path_;
    uint64_t limit_;
    uint64_t held_ = 0;                    // what the streams checked so far take
    size_t fed_ = 0;                       // the bytes of their data read
    qpdf_offset_t searched_ = 0;           // the bytes the searches for trailers went over
    std::vector<qpdf_offset_t> trailers_;  // every trailer keyword, once the searches add up
    QPDF scratch_;                         // the context their objects are parsed and decoded in
    QPDFTokenizer tokenizer_;
    std::shared_ptr<InputSource> source_;
};

}  // namespace

Status CheckXrefStreams(const std::string& path, uint64_t limit) {
    if (limit == 0) return {};
    Result<MappedFile> file = MappedFile::Open(path);
    if (!file.ok() || file->bytes().empty()) return {};  // qpdf says what is wrong with it
    try {
        return XrefWalk(file->bytes(), path, limit).Run();
    } catch (const std::exception&) {
        // A section qpdf cannot read either: it rebuilds the table from the objects instead.
        return {};
    }
}

}  // namespace jb2host::documents
