#include "pdf_placement.h"

#include <qpdf/QPDFObjectHandle.hh>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace jb2host::documents {
namespace {

// A PDF transformation [a b c d e f] (row vectors: x' = a x + c y + e).
struct Transform {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// `first` then `then`: the matrix product first x then.
Transform Then(const Transform& first, const Transform& then) {
    return {
        first.a * then.a + first.b * then.c,          first.a * then.b + first.b * then.d,
        first.c * then.a + first.d * then.c,          first.c * then.b + first.d * then.d,
        first.e * then.a + first.f * then.c + then.e, first.e * then.b + first.f * then.d + then.f};
}

bool ReadTransform(const std::vector<QPDFObjectHandle>& numbers, Transform& out) {
    if (numbers.size() < 6) return false;
    double v[6];
    for (size_t i = 0; i < 6; ++i) {
        QPDFObjectHandle number = numbers[numbers.size() - 6 + i];
        if (!number.isNumber()) return false;
        v[i] = number.getNumericValue();
    }
    out = {v[0], v[1], v[2], v[3], v[4], v[5]};
    return true;
}

// Dots per inch of `pixels` painted over `points` (1/72 inch), 0 when that is not a size.
uint32_t Dpi(int64_t pixels, double points) {
    if (pixels <= 0 || !(points > 1e-6)) return 0;
    const double dpi = static_cast<double>(pixels) * 72.0 / points;
    return dpi >= 1 && dpi < 1e7 ? static_cast<uint32_t>(std::lround(dpi)) : 0;
}

constexpr int kMaxFormDepth = 32;

class Painter final : public QPDFObjectHandle::ParserCallbacks {
  public:
    Painter(QPDFObjectHandle resources, Transform start, std::set<QPDFObjGen>& forms,
            std::map<QPDFObjGen, ImageResolution>& found, int depth)
        : resources_(resources), ctm_(start), forms_(forms), found_(found), depth_(depth) {}

    void handleObject(QPDFObjectHandle object) override {
        if (!object.isOperator()) {
            operands_.push_back(object);
            return;
        }
        const std::string op = object.getOperatorValue();
        if (op == "q") {
            saved_.push_back(ctm_);
        } else if (op == "Q") {
            if (!saved_.empty()) {
                ctm_ = saved_.back();
                saved_.pop_back();
            }
        } else if (op == "cm") {
            Transform m;
            if (ReadTransform(operands_, m)) ctm_ = Then(m, ctm_);
        } else if (op == "Do" && !operands_.empty() && operands_.back().isName()) {
            Paint(operands_.back().getName());
        }
        operands_.clear();
    }
    void handleEOF() override {}

  private:
    void Paint(const std::string& name) {
        QPDFObjectHandle xobjects =
            resources_.isDictionary() ? resources_.getKey("/XObject") : QPDFObjectHandle();
        if (!xobjects.isDictionary()) return;
        QPDFObjectHandle xobject = xobjects.getKey(name);
        if (!xobject.isStream()) return;
        QPDFObjectHandle dict = xobject.getDict();
        QPDFObjectHandle subtype = dict.getKey("/Subtype");
        if (subtype.isNameAndEquals("/Image")) {
            // A stencil mask (/Mask as a stream) covers the image's square too.
            Record(xobject);
            if (QPDFObjectHandle mask = dict.getKey("/Mask"); mask.isStream()) Record(mask);
        } else if (subtype.isNameAndEquals("/Form")) {
            PaintForm(xobject);
        }
    }

    void Record(QPDFObjectHandle image) {
        if (found_.count(image.getObjGen()) != 0) return;
        QPDFObjectHandle dict = image.getDict();
        QPDFObjectHandle width = dict.getKey("/Width"), height = dict.getKey("/Height");
        if (!width.isInteger() || !height.isInteger()) return;
        found_[image.getObjGen()] = {Dpi(width.getIntValue(), std::hypot(ctm_.a, ctm_.b)),
                                     Dpi(height.getIntValue(), std::hypot(ctm_.c, ctm_.d))};
    }

    void PaintForm(QPDFObjectHandle form) {
        if (depth_ >= kMaxFormDepth || !forms_.insert(form.getObjGen()).second) return;
        QPDFObjectHandle dict = form.getDict();
        Transform matrix;
        QPDFObjectHandle given = dict.getKey("/Matrix");
        if (given.isArray()) ReadTransform(given.getArrayAsVector(), matrix);
        QPDFObjectHandle resources = dict.getKey("/Resources");
        Painter inner(resources.isDictionary() ? resources : resources_, Then(matrix, ctm_), forms_,
                      found_, depth_ + 1);
        form.parseAsContents(&inner);
        forms_.erase(form.getObjGen());
    }

    QPDFObjectHandle resources_;
    Transform ctm_;
    std::vector<Transform> saved_;
    std::vector<QPDFObjectHandle> operands_;
    std::set<QPDFObjGen>& forms_;  // the forms being painted, against loops
    std::map<QPDFObjGen, ImageResolution>& found_;
    int depth_;
};

}  // namespace

void FindImageResolutions(QPDFPageObjectHelper& page,
                          std::map<QPDFObjGen, ImageResolution>& found) {
    // /UserUnit: the size of the page's unit in 1/72 inch.
    Transform start;
    QPDFObjectHandle unit = page.getObjectHandle().getKey("/UserUnit");
    if (unit.isNumber() && unit.getNumericValue() > 0) {
        start.a = start.d = unit.getNumericValue();
    }
    std::set<QPDFObjGen> forms;
    Painter painter(page.getAttribute("/Resources", false), start, forms, found, 0);
    page.parseContents(&painter);
}

}  // namespace jb2host::documents
