// Runs jobs (files or pages) on N worker threads, with a progress bar on standard error when it
// is a terminal, and the summary line of a run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jb2host/system/byte_counts.h"

namespace jb2cli {

struct Job {
    std::string input;
    std::string output;
    uint32_t page = 0;  // jb2 decode of a file of several pages: the page, from 1
};

struct JobResult {
    bool ok = false;
    std::string error;    // a complete sentence naming the file
    std::string warning;  // for a job that succeeded: what the user should know, naming the file
    bool thresholded = false;  // grey or colour pixels were made black or white
    uint64_t pixels = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    // With an encoding search: the template and AT pixels chosen, and the coded sizes with them
    // and with the default encoding.
    std::string encoding;
    uint64_t coded_bytes = 0;
    uint64_t default_bytes = 0;
};

struct BatchOptions {
    unsigned threads = 1;   // 0: the processor count
    bool progress = false;  // draw the bar (only when standard error is a terminal)
    bool warnings = true;   // print the jobs' warnings
    std::string unit = "files";
    // The file (and page) of job i, for the message of a job that ran out of memory.
    std::function<std::string(size_t)> name;
};

struct BatchTotals {
    size_t count = 0;
    size_t failed = 0;
    size_t thresholded = 0;  // jobs whose grey or colour pixels were thresholded
    uint64_t pixels = 0;     // of the jobs that succeeded
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    std::string chosen;  // ChosenEncodings of the jobs
};

// Runs run(0) to run(count - 1). Each failure is reported on standard error as it happens.
BatchTotals RunBatch(size_t count, const std::function<JobResult(size_t)>& run,
                     const BatchOptions& options);

// "jb2 encode: 6 files (0 failed), 4,611,732 pixels, ... 0.06 s" on standard error, then what
// an encoding search chose (PrintChosen). With `compression_ratio` (encode) the bytes in to the
// bytes out as "ratio 5.49:1", when both are known; a decode's output, itself PNG or TIFF, has
// no such ratio.
void PrintSummary(const std::string& verb, const std::string& unit, const BatchTotals& totals,
                  double seconds, bool compression_ratio);
// "jb2 encode: chosen GBTEMPLATE 1, ..." when an encoding search ran.
void PrintChosen(const std::string& verb, const BatchTotals& totals);

// What an encoding search chose for the jobs: the template and AT pixels of a single job, or
// how many jobs took each template, and the coded bytes against the default encodings; empty
// when no job searched.
std::string ChosenEncodings(const std::vector<JobResult>& results,
                            const std::string& unit = "files");

// The counts of every message, grouped by thousands as the host library groups its own.
using jb2host::Counted;
using jb2host::Grouped;

}  // namespace jb2cli
