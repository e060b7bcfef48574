#include "batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "progress_bar.h"

namespace jb2cli {

std::string Grouped(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

size_t RunBatch(const std::vector<Job>& jobs, const std::function<JobResult(const Job&)>& run,
                const BatchOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    ProgressBar progress(jobs.size(), options.progress, "files");
    std::vector<JobResult> results(jobs.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
            results[i] = run(jobs[i]);
            if (!results[i].ok) progress.Report("jb2: " + results[i].error);
            progress.Done();
        }
    };
    const unsigned threads =
        std::max(1u, std::min<unsigned>(options.threads, static_cast<unsigned>(jobs.size())));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& thread : pool) thread.join();
    progress.Finish();

    size_t failed = 0;
    uint64_t pixels = 0, bytes_in = 0, bytes_out = 0;
    for (const JobResult& result : results) {
        if (!result.ok) {
            ++failed;
            continue;
        }
        pixels += result.pixels;
        bytes_in += result.bytes_in;
        bytes_out += result.bytes_out;
    }
    if (options.summary) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double ratio =
            bytes_out == 0 ? 0.0 : static_cast<double>(bytes_in) / static_cast<double>(bytes_out);
        std::fprintf(stderr,
                     "jb2 %s: %zu files (%zu failed), %s pixels, %s bytes in, %s bytes out, "
                     "ratio %.2f:1, %.2f s\n",
                     options.verb.c_str(), jobs.size(), failed, Grouped(pixels).c_str(),
                     Grouped(bytes_in).c_str(), Grouped(bytes_out).c_str(), ratio, seconds);
    }
    return failed;
}

}  // namespace jb2cli
