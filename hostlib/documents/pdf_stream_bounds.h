// Bounds on what qpdf takes to decode a stream, checked before it does: qpdf holds whole the
// rows a predictor works on and the data it decodes for itself (cross-reference and object
// streams), whatever size a small file declares for them.
#pragma once

#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <string>

#include "jb2host/result.h"

namespace jb2host::documents {

// The bytes of one row a predictor works on, from one parameter dictionary of /DecodeParms:
// /Columns x /Colors x /BitsPerComponent bits, rounded up, each value read as qpdf reads it (a
// negative one as 0, one past 2^31 - 1 as 2^31 - 1); 0 when `params` is no dictionary or names
// no /Predictor above 1. No product overflows: one past 64 bits gives UINT64_MAX / 8. qpdf
// holds two such rows per predictor before any data arrive, and writes a last, short row out
// whole.
uint64_t PredictorRowBytes(QPDFObjectHandle params);

// What qpdf holds to read `stream`: the bytes it decodes to, and `per_object` bytes more for
// each object it would parse from them (each token start, counted without parsing: an integer
// of two bytes takes qpdf some 250). An error when its predictor rows or this cost would pass
// `limit` (neither is then taken).
Result<uint64_t> CountDecodedCost(QPDFObjectHandle stream, uint64_t limit, uint64_t per_object = 0);

// What one object parsed from an object stream takes in qpdf (its handle, object and value).
inline constexpr uint64_t kParsedObjectBytes = 256;

// The refusal of something a document asks qpdf to hold: "PATH: WHAT exceeds the run's memory
// budget of N MiB: ...; raise it with --memory MIB".
Error OverMemoryBudget(const std::string& path, const std::string& what, uint64_t limit);

}  // namespace jb2host::documents
