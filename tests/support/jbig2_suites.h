// The public JBIG2 test streams beside the repository (the shared jbig2-suites folder): every
// case with the pixels it must decode to, and whether this build is expected to read it yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jb2test {

struct SuiteCase {
    std::string file;      // path below the suites folder
    uint32_t page;         // 1-based page of the file
    std::string expected;  // PBM below the suites folder
    // The expected pixels are those of `expected` from (crop_x, crop_y) on, when cropped.
    uint32_t crop_x = 0;
    uint32_t crop_y = 0;
    // Whether a refusal is an acceptable outcome (042_13 and 042_14: read exactly or refused).
    bool may_refuse = false;
};

// The folder, or "" when it is not there.
std::string SuitesDirectory();
// Every case of the suites folder that exists: pages/*.jbig2, annex-h's three pages, ubc,
// symbol/*-sym.jb2 (not the PDF).
std::vector<SuiteCase> SuiteCases();
// Files the decoders of this build do not read yet (their decoders are still to come): a
// failure there is expected, a success is reported as news.
bool ExpectedToFailForNow(const std::string& file);

// A PBM file (P4 or P1) as packed rows, MSB first, 1 = black; false when unreadable.
bool ReadPbm(const std::string& path, uint32_t* width, uint32_t* height,
             std::vector<uint8_t>* rows);

}  // namespace jb2test
