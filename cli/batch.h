// Runs one job per input on N worker threads, with a progress bar on standard error when it is
// a terminal and a summary at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace jb2cli {

struct Job {
    std::string input;
    std::string output;
};

struct JobResult {
    bool ok = false;
    std::string error;  // a complete sentence naming the file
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
    unsigned threads = 1;
    bool progress = false;  // draw the bar (only when standard error is a terminal)
    bool summary = false;
    std::string verb;  // "encode", "decode"
};

// Returns the number of jobs that failed. Each failure is reported on standard error as it
// happens.
size_t RunBatch(const std::vector<Job>& jobs, const std::function<JobResult(const Job&)>& run,
                const BatchOptions& options);

// What an encoding search chose for the jobs: the template and AT pixels of a single job, or
// how many jobs took each template, and the coded bytes against the default encodings; empty
// when no job searched.
std::string ChosenEncodings(const std::vector<JobResult>& results);

// "12,345,678"
std::string Grouped(uint64_t value);

}  // namespace jb2cli
