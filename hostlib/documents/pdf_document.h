// Opening PDF documents with qpdf, and the checks every PDF command makes of them.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "jb2host/result.h"

namespace jb2host::documents {

// Opens `path` with qpdf, repairing what qpdf can repair (its warnings are kept, not printed).
// An encrypted document opens only with the empty password. What qpdf holds whole to read the
// document is checked against `memory_budget` bytes (0: no limit) before qpdf reads it: its
// cross-reference streams before it opens the file, its object streams before any object is
// read but the trailer.
Result<std::unique_ptr<QPDF>> OpenPdf(const std::string& path, uint64_t memory_budget);

// A damaged document: when qpdf had to repair the file or recover part of it while reading it
// (its warnings so far), the sentence that says so, naming the file, with qpdf's first
// warnings shortened; empty for a document read without a warning. Takes the warnings.
std::string DamageReport(QPDF& pdf, const std::string& path);
// The same as an error, with `advice` after it.
Status CheckIntact(QPDF& pdf, const std::string& path, const std::string& advice);
inline constexpr const char* kRepairAdvice =
    "repair it (e.g. qpdf IN.pdf repaired.pdf) and check what the repaired file holds";

// Whether the document's trailer names an encryption dictionary at all: one qpdf cannot read
// (and so takes for none) may still be one that viewers decrypt with.
bool NamesEncryption(QPDF& pdf);

// Whether the document carries a digital signature: /SigFlags says signatures exist, a
// signature field has a value, or the catalog's /Perms names a signature.
bool HasSignature(QPDF& pdf);

// Runs `work`, turning what qpdf (or anything under it) throws into an Error naming the file.
template <typename T>
Result<T> GuardPdf(const std::string& path, const std::function<Result<T>()>& work) {
    try {
        return work();
    } catch (const QPDFExc& error) {
        return MakeError(path + ": damaged PDF: " + error.what());
    } catch (const std::bad_alloc&) {
        return MakeError(path + ": not enough memory");
    } catch (const std::exception& error) {
        return MakeError(path + ": " + error.what());
    }
}

}  // namespace jb2host::documents
