/*
 * Runs a numbered set of jobs on several threads and turns their results into totals and summary
 * lines. Workers draw job numbers from one shared atomic counter and store each result in its own
 * slot, so the results need no lock. Failures and warnings go through the progress bar while the
 * jobs run. Totals are added up only after every worker has been joined, and the printing
 * functions work from those totals alone.
 */
#include "batch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>

#include "jb2host/system/threads.h"

#include "progress_bar.h"

namespace jb2cli {

std::string ChosenEncodings(const std::vector<JobResult>& results, const std::string& unit) {
    std::map<std::string, size_t> by_setting;
    uint64_t coded = 0, by_default = 0;
    for (const JobResult& result : results) {
        if (!result.ok || result.encoding.empty()) continue;
        // Jobs are grouped by the text before the first comma, so encodings that differ only after
        // it count as one setting. Without a comma the whole text is the key.
        ++by_setting[result.encoding.substr(0, result.encoding.find(','))];
        coded += result.coded_bytes;
        by_default += result.default_bytes;
        // A single job is shown with its full encoding, which replaces the shortened key just
        // counted.
        if (results.size() == 1) by_setting = {{result.encoding, 1}};
    }
    if (by_setting.empty()) return "";
    std::string text = "chosen ";
    for (const auto& [setting, files] : by_setting) {
        // "chosen " is 7 characters long, so a longer text already holds a setting and needs a
        // separator.
        if (text.size() > 7) text += ", ";
        text += results.size() == 1 ? setting : setting + " for " + Counted(files, unit);
    }
    char saving[160];
    // For example, 900 coded bytes against 1000 by default print as 10.0 % less; a larger coded
    // size gives a negative figure. The test for zero avoids a division by zero.
    std::snprintf(saving, sizeof(saving), "; %s coded bytes against %s by default (%.1f %% less)",
                  Grouped(coded).c_str(), Grouped(by_default).c_str(),
                  by_default == 0 ? 0.0
                                  : 100.0 * (1.0 - static_cast<double>(coded) /
                                                       static_cast<double>(by_default)));
    return text + saving;
}

BatchTotals RunBatch(size_t count, const std::function<JobResult(size_t)>& run,
                     const BatchOptions& options) {
    ProgressBar progress(count, options.progress, options.unit);
    // All slots exist before any thread starts, so the vector never reallocates while workers
    // write to it.
    std::vector<JobResult> results(count);
    std::atomic<size_t> next{0};
    // A job's exception fails that job: left in a worker thread it would end the process.
    auto run_one = [&](size_t i, const std::string& name) {
        JobResult failed;
        try {
            return run(i);
        } catch (const std::bad_alloc&) {
            failed.error = name + ": not enough memory";
        } catch (const std::exception& error) {
            failed.error = name + ": " + error.what();
        }
        return failed;
    };
    auto worker = [&] {
        // fetch_add gives each index to exactly one worker, whatever the speed of the others. A
        // worker stops at its first index past the end.
        for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            std::string name;
            // This outer try also covers building the name and the messages, which allocate
            // outside run_one's own handlers.
            try {
                name = options.name ? options.name(i) : "job " + std::to_string(i + 1);
                results[i] = run_one(i, name);
                if (!results[i].ok) {
                    progress.Report("jb2: " + results[i].error);
                } else if (options.warnings && !results[i].warning.empty()) {
                    progress.Report("jb2: warning: " + results[i].warning);
                }
            } catch (const std::bad_alloc&) {
                // Memory ran out for the message too (or the name), reported from a buffer of its
                // own: a job that failed fails all the same; one that was done stays done, only
                // its warning is not shown.
                char line[512];
                if (results[i].ok) {
                    std::snprintf(line, sizeof line,
                                  "jb2: %s: warning not shown (not enough memory)", name.c_str());
                } else if (name.empty()) {
                    std::snprintf(line, sizeof line, "jb2: job %zu: not enough memory", i + 1);
                } else {
                    std::snprintf(line, sizeof line, "jb2: %s: not enough memory", name.c_str());
                }
                progress.Report(line);
            }
            // Reached after success, failure and a caught memory shortage alike, so the bar counts
            // every job.
            progress.Done();
        }
    };
    // The processor count is looked up (a file of /sys read) only for a batch.
    const unsigned wanted =
        options.threads != 0 || count <= 1 ? options.threads : jb2host::ProcessorCount();
    // Never more threads than jobs, and at least one: 16 wanted for 3 jobs gives 3. With no jobs
    // the single worker returns at once.
    const unsigned threads = std::max(1u, std::min<unsigned>(wanted, static_cast<unsigned>(count)));
    std::vector<std::thread> pool;
    // Threads the system will not start (a process limit) leave their jobs to the others.
    jb2host::StartWorkers(pool, threads - 1, worker);
    // The calling thread is a worker too, hence threads - 1 above; the batch completes even if the
    // pool stays empty.
    worker();
    // Joining comes before the results are read below, since it makes the workers' writes visible
    // to this thread.
    for (std::thread& thread : pool) thread.join();
    progress.Finish();

    BatchTotals totals;
    totals.count = count;
    // A failed job adds only to the failed count; its pixels and bytes are left out of the sums.
    for (const JobResult& result : results) {
        if (!result.ok) {
            ++totals.failed;
            continue;
        }
        totals.pixels += result.pixels;
        if (result.thresholded) ++totals.thresholded;
        totals.bytes_in += result.bytes_in;
        totals.bytes_out += result.bytes_out;
    }
    totals.chosen = ChosenEncodings(results, options.unit);
    return totals;
}

void PrintSummary(const std::string& verb, const std::string& unit, const BatchTotals& totals,
                  double seconds, bool compression_ratio) {
    const std::string thresholded =
        totals.thresholded == 0 ? "" : ", " + std::to_string(totals.thresholded) + " thresholded";
    char ratio[48] = "";
    // The ratio stays empty when either size is zero, which also avoids dividing by zero. 1000
    // bytes in and 200 out print as "ratio 5.00:1".
    if (compression_ratio && totals.bytes_in != 0 && totals.bytes_out != 0) {
        std::snprintf(ratio, sizeof ratio, ", ratio %.2f:1",
                      static_cast<double>(totals.bytes_in) / static_cast<double>(totals.bytes_out));
    }
    std::fprintf(
        stderr, "jb2 %s: %s (%zu failed%s), %s pixels, %s bytes in, %s bytes out%s, %.2f s\n",
        verb.c_str(), Counted(totals.count, unit).c_str(), totals.failed, thresholded.c_str(),
        Grouped(totals.pixels).c_str(), Grouped(totals.bytes_in).c_str(),
        Grouped(totals.bytes_out).c_str(), ratio, seconds);
    PrintChosen(verb, totals);
}

void PrintChosen(const std::string& verb, const BatchTotals& totals) {
    if (!totals.chosen.empty())
        std::fprintf(stderr, "jb2 %s: %s\n", verb.c_str(), totals.chosen.c_str());
}

}  // namespace jb2cli
