#include "batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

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

namespace {

class Progress {
  public:
    Progress(size_t total, std::string unit, bool enabled)
        : total_(total), unit_(std::move(unit)), enabled_(enabled) {}

    // Prints a line above the bar.
    void Report(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        Clear();
        std::fprintf(stderr, "%s\n", line.c_str());
        Draw();
    }

    void Done() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        Draw();
    }

    void Finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        Clear();
    }

  private:
    void Clear() {
        if (enabled_ && drawn_) std::fprintf(stderr, "\r\033[K");
        drawn_ = false;
    }

    void Draw() {
        if (!enabled_) return;
        constexpr size_t kWidth = 30;
        const size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
        std::string bar(filled, '#');
        bar.resize(kWidth, '.');
        std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s", bar.c_str(), done_, total_, unit_.c_str());
        std::fflush(stderr);
        drawn_ = true;
    }

    std::mutex mutex_;
    size_t total_;
    std::string unit_;
    size_t done_ = 0;
    bool enabled_;
    bool drawn_ = false;
};

}  // namespace

BatchTotals RunBatch(size_t count, const std::function<JobResult(size_t)>& run,
                     const BatchOptions& options) {
    Progress progress(count, options.unit, options.progress && isatty(STDERR_FILENO) != 0);
    std::vector<JobResult> results(count);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            results[i] = run(i);
            if (!results[i].ok) progress.Report("jb2: " + results[i].error);
            progress.Done();
        }
    };
    const unsigned threads =
        std::max(1u, std::min<unsigned>(options.threads, static_cast<unsigned>(count)));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& thread : pool) thread.join();
    progress.Finish();

    BatchTotals totals;
    totals.count = count;
    for (const JobResult& result : results) {
        if (!result.ok) {
            ++totals.failed;
            continue;
        }
        totals.pixels += result.pixels;
        totals.bytes_in += result.bytes_in;
        totals.bytes_out += result.bytes_out;
    }
    return totals;
}

void PrintSummary(const std::string& verb, const std::string& unit, const BatchTotals& totals,
                  double seconds) {
    const double ratio = totals.bytes_out == 0 ? 0.0
                                               : static_cast<double>(totals.bytes_in) /
                                                     static_cast<double>(totals.bytes_out);
    std::fprintf(stderr,
                 "jb2 %s: %zu %s (%zu failed), %s pixels, %s bytes in, %s bytes out, ratio "
                 "%.2f:1, %.2f s\n",
                 verb.c_str(), totals.count, unit.c_str(), totals.failed,
                 Grouped(totals.pixels).c_str(), Grouped(totals.bytes_in).c_str(),
                 Grouped(totals.bytes_out).c_str(), ratio, seconds);
}

}  // namespace jb2cli
