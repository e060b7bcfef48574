#include "pdf_document.h"

#include <qpdf/QPDFExc.hh>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "pdf_stream_bounds.h"
#include "pdf_xref_check.h"

namespace jb2host::documents {

namespace {

// Checks that the document's object streams decode to no more than `limit` bytes together
// (0: no limit): qpdf decodes an object stream whole when it first reads an object in it, and
// keeps every object it parsed, so a small file may hold object streams that expand to
// gigabytes.
Status CheckObjectStreams(QPDF& pdf, const std::string& path, uint64_t limit) {
    if (limit == 0) return {};
    std::set<int> streams;
    for (const auto& [object, entry] : pdf.getXRefTable()) {
        if (entry.getType() == 2) streams.insert(entry.getObjStreamNumber());
    }
    uint64_t held = 0;
    for (int number : streams) {
        QPDFObjectHandle stream = pdf.getObjectByID(number, 0);
        if (!stream.isStream()) continue;
        Result<uint64_t> decoded = CountDecodedCost(stream, limit - held, kParsedObjectBytes);
        if (!decoded.ok()) {
            return OverMemoryBudget(
                path, "object stream " + std::to_string(number) + ": " + decoded.error().message,
                limit);
        }
        held += *decoded;
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<QPDF>> OpenPdf(const std::string& path, uint64_t memory_budget) {
    // qpdf would call a directory a damaged PDF ("read 1024 bytes").
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
        return MakeError(path + ": a directory, not a file");
    }
    if (Status checked = CheckXrefStreams(path, memory_budget); !checked) return checked.error();
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    try {
        pdf->processFile(path.c_str());
    } catch (const QPDFExc& error) {
        if (error.getErrorCode() == qpdf_e_password) {
            return MakeError(path +
                             ": encrypted, and needs a password: decrypt it first (qpdf "
                             "--decrypt --password=...)");
        }
        return MakeError(path + ": not a PDF qpdf can read or repair: " + error.what());
    } catch (const std::exception& error) {
        return MakeError(path + ": cannot read: " + error.what());
    }
    if (!pdf->isEncrypted() && NamesEncryption(*pdf)) {
        // Its streams would be read as plain data while viewers decrypt them.
        return MakeError(path +
                         ": its trailer names an encryption dictionary (/Encrypt) that qpdf "
                         "cannot read: refused, as its data may be encrypted");
    }
    if (Status checked = CheckObjectStreams(*pdf, path, memory_budget); !checked) {
        return checked.error();
    }
    return pdf;
}

std::string DamageReport(QPDF& pdf, const std::string& path) {
    if (!pdf.anyWarnings()) return {};
    constexpr size_t kShown = 3;
    constexpr size_t kLongest = 80;
    const std::vector<QPDFExc> warnings = pdf.getWarnings();
    std::vector<std::string> shown;
    for (const QPDFExc& warning : warnings) {
        std::string text = warning.getMessageDetail();
        if (text.size() > kLongest) text = text.substr(0, kLongest - 3) + "...";
        if (std::find(shown.begin(), shown.end(), text) != shown.end()) continue;
        if (shown.size() == kShown) break;
        shown.push_back(std::move(text));
    }
    std::string said;
    for (const std::string& text : shown) said += (said.empty() ? "" : "; ") + text;
    const size_t more = warnings.size() - std::min(warnings.size(), shown.size());
    if (more != 0) said += "; " + std::to_string(more) + " more warnings";
    return path + ": damaged PDF: qpdf had to repair it (" + said +
           "), so parts of it may be missing";
}

Status CheckIntact(QPDF& pdf, const std::string& path, const std::string& advice) {
    const std::string damage = DamageReport(pdf, path);
    if (damage.empty()) return {};
    return MakeError(damage + "; " + advice);
}

namespace {

// Whether the field or one of its kids is a signature field (/FT, inheritable) with a value.
bool SignedField(QPDFObjectHandle field, bool inherited_sig, std::set<QPDFObjGen>& seen) {
    if (!field.isDictionary() || (field.isIndirect() && !seen.insert(field.getObjGen()).second)) {
        return false;
    }
    QPDFObjectHandle type = field.getKey("/FT");
    const bool sig = type.isName() ? type.getName() == "/Sig" : inherited_sig;
    if (sig && !field.getKey("/V").isNull()) return true;
    QPDFObjectHandle kids = field.getKey("/Kids");
    if (!kids.isArray()) return false;
    for (int i = 0; i < kids.getArrayNItems(); ++i) {
        if (SignedField(kids.getArrayItem(i), sig, seen)) return true;
    }
    return false;
}

}  // namespace

bool NamesEncryption(QPDF& pdf) {
    // getKey and hasKey treat a null value as absent; the map keeps every key the trailer has.
    return pdf.isEncrypted() || pdf.getTrailer().getDictAsMap().count("/Encrypt") != 0;
}

bool HasSignature(QPDF& pdf) {
    // A certification (/DocMDP) or usage-rights (/UR, /UR3) signature may be reachable only
    // from the catalog's /Perms.
    QPDFObjectHandle perms = pdf.getRoot().getKey("/Perms");
    if (perms.isDictionary()) {
        for (const char* key : {"/DocMDP", "/UR", "/UR3"}) {
            if (!perms.getKey(key).isNull()) return true;
        }
    }
    QPDFObjectHandle form = pdf.getRoot().getKey("/AcroForm");
    if (!form.isDictionary()) return false;
    QPDFObjectHandle flags = form.getKey("/SigFlags");
    if (flags.isInteger() && (flags.getIntValue() & 1) != 0) return true;
    QPDFObjectHandle fields = form.getKey("/Fields");
    if (!fields.isArray()) return false;
    std::set<QPDFObjGen> seen;
    for (int i = 0; i < fields.getArrayNItems(); ++i) {
        if (SignedField(fields.getArrayItem(i), false, seen)) return true;
    }
    return false;
}

}  // namespace jb2host::documents
