#include "batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "progress_bar.h"

namespace jb2cli {

std::string ChosenEncodings(const std::vector<JobResult>& results) {
    std::map<std::string, size_t> by_setting;
    uint64_t coded = 0, by_default = 0;
    for (const JobResult& result : results) {
        if (!result.ok || result.encoding.empty()) continue;
        ++by_setting[result.encoding.substr(0, result.encoding.find(','))];
        coded += result.coded_bytes;
        by_default += result.default_bytes;
        if (results.size() == 1) by_setting = {{result.encoding, 1}};
    }
    if (by_setting.empty()) return "";
    std::string text = "chosen ";
    for (const auto& [setting, files] : by_setting) {
        if (text.size() > 7) text += ", ";
        text += results.size() == 1
                    ? setting
                    : setting + " for " + std::to_string(files) + (files == 1 ? " file" : " files");
    }
    char saving[160];
    std::snprintf(saving, sizeof(saving), "; %s coded bytes against %s by default (%.1f %% less)",
                  Grouped(coded).c_str(), Grouped(by_default).c_str(),
                  by_default == 0 ? 0.0
                                  : 100.0 * (1.0 - static_cast<double>(coded) /
                                                       static_cast<double>(by_default)));
    return text + saving;
}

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
        const std::string chosen = ChosenEncodings(results);
        if (!chosen.empty())
            std::fprintf(stderr, "jb2 %s: %s\n", options.verb.c_str(), chosen.c_str());
    }
    return failed;
}

}  // namespace jb2cli
