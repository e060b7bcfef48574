#include "pdf_document.h"

#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFExc.hh>

namespace jb2host::documents {

Result<std::unique_ptr<QPDF>> OpenPdf(const std::string& path) {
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
    return pdf;
}

bool HasSignature(QPDF& pdf) {
    QPDFObjectHandle form = pdf.getRoot().getKey("/AcroForm");
    if (form.isDictionary()) {
        QPDFObjectHandle flags = form.getKey("/SigFlags");
        if (flags.isInteger() && (flags.getIntValue() & 1) != 0) return true;
    }
    QPDFAcroFormDocumentHelper forms(pdf);
    if (!forms.hasAcroForm()) return false;
    for (QPDFFormFieldObjectHelper& field : forms.getFormFields()) {
        if (field.getFieldType() == "/Sig" && !field.getValue().isNull()) return true;
    }
    return false;
}

}  // namespace jb2host::documents
