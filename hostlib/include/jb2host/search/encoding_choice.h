// Choosing the template and AT pixels that code an image smallest (jb2 encode --optimize).
//
// The search samples the image's rows, counts pixels per context for candidate templates and
// AT placements, and prices each with an adaptive-code estimate (the MQ coder's own state
// machine for sparse contexts). Candidates come from a small window around the template and
// from the periods of a halftone screen (autocorrelation of rows and columns); AT pixels are
// chosen greedily (kFast) or by a small beam over a wider pool (kMax). The finalists are then
// encoded through the filter, beside the encoding the options name without a search, and the
// smallest wins: a chosen encoding is never larger than the default one.
#pragma once

#include <array>
#include <vector>

#include "jb2host/images/image.h"
#include "jb2host/images/rows.h"
#include "jb2host/jbig2/filter_library.h"
#include "jb2host/jbig2/jbig2.h"
#include "jb2host/result.h"

namespace jb2host {

struct EncodingProposal {
    int gb_template = 0;
    std::array<AtPixel, 4> at{};  // AtPixelCount(gb_template) used, the rest (0, 0)
    double estimated_bytes = 0;   // coded region data the statistics predict, for the whole image
    friend bool operator==(const EncodingProposal& a, const EncodingProposal& b) {
        return a.gb_template == b.gb_template && a.at == b.at;
    }
};

// The search's finalists at `level` (kFast or kMax; none for kOff), best estimate first, without
// encoding anything. Reads rows of the source top to bottom (all of them when the image is
// small, else evenly spaced bands), holding at most a bounded sample of rows plus the
// statistics tables. The same rows give the same proposals, whatever the source.
Result<std::vector<EncodingProposal>> ProposeEncodings(RowSource& source, Optimize level);

// The coded size of the region data the search's estimate predicts for the template and AT
// pixels, over every row of the source.
Result<double> EstimateCodedBytes(RowSource& source, int gb_template,
                                  const std::array<AtPixel, 4>& at);

// The options to encode the source with at options.optimize: the proposals and the encoding the
// options name without a search (every template with kAutoTemplate) are encoded through the
// filter and the smallest is kept, the options' own encoding on a tie. Returns the options with
// gb_template and at set to the winner and optimize kOff; options with optimize kOff come back
// as they are.
Result<EncodeOptions> ChooseEncoding(RowSource& source, const EncodeOptions& options,
                                     const FilterLibrary& library);
// The same with the process-wide filter and an image in memory.
Result<EncodeOptions> ChooseEncoding(const Image& image, const EncodeOptions& options);

}  // namespace jb2host
