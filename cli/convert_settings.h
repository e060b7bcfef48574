// The options of jb2 decode and jb2 encode, bound to CLI11, and what both do with them: the
// jobs (IN OUT, or -o DIR with inputs) and running them, alone or as a batch.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "batch.h"
#include "jb2host/images/image_files.h"
#include "jb2host/jbig2/jbig2.h"
#include "options.h"

namespace jb2cli {

// The options both commands take, and the file names.
struct CommonSettings {
    std::optional<std::string> output_dir;
    std::optional<std::string> format;
    unsigned jobs = 0;  // -j; 0: the processor count (JobThreads)
    uint64_t max_pixels = uint64_t{1} << 30;
    bool quiet = false;
    std::vector<std::string> files;
};

// The worker threads -j asks for, else the processor count.
unsigned JobThreads(const CommonSettings& settings);

// Adds -o, --format (one of `formats`, the first the default), -j, --max-pixels, -q and the
// file names.
void AddCommonOptions(CLI::App& command, CommonSettings& settings,
                      const std::vector<std::string>& formats, const std::string& quiet_help);

struct EncodeSettings {
    jb2host::EncodeOptions options;
    jb2host::ReadOptions read;
    bool force = false;  // --tpgdon for PDF output
    // Warn of pages that were not bi-level: the threshold was not the user's choice.
    bool warn_threshold = true;
    // What the pages held whole at once (by an encoding search) may take together (0: no
    // limit).
    uint64_t memory_budget = uint64_t{1} << 30;
};

// The encoding options as given: CLI11 sets the flags and --threshold in `settings` and the
// texts here, which Resolve checks and converts.
struct EncodeArguments {
    EncodeSettings settings;
    std::string gb_template = "0";
    std::optional<std::string> at;
    std::optional<std::string> dpi;
    std::optional<int> threshold;
    std::string optimize;  // "", "fast" or "max"
};

void AddEncodeOptions(CLI::App& command, EncodeArguments& arguments);
// The search level of an --optimize word ("" and "off": none, "fast", "max").
jb2host::Optimize OptimizeLevelNamed(const std::string& word);
jb2host::Result<EncodeSettings> Resolve(const EncodeArguments& arguments, uint64_t max_pixels);

// The jobs: IN OUT, or -o DIR with the inputs, each output named after its input with
// `extension`. DIR is not made here (MadeOutputDirectory): only refused when it names a file.
// Outputs are not compared yet: a file of several pages gets other names (CheckDistinctOutputs
// once they are known).
jb2host::Result<std::vector<Job>> MakeJobs(const std::string& command,
                                           const CommonSettings& settings,
                                           const std::string& extension);
// Refuses jobs of which two would write one file, naming both inputs (and pages): only a real
// clash, once every job has its final output name.
jb2host::Status CheckDistinctOutputs(const std::vector<Job>& jobs);

// Runs one job and reports its error, or a batch (-o) with workers, progress bar and summary.
using EachJob = std::function<JobResult(const Job&)>;
int RunEachJob(const std::string& verb, const std::vector<Job>& jobs,
               const CommonSettings& settings, const EachJob& run);
// The same with the filter, loaded first.
using JobRun = std::function<JobResult(const Job&, const jb2host::FilterLibrary&)>;
int RunJobs(const std::string& verb, const std::vector<Job>& jobs, const CommonSettings& settings,
            const JobRun& run);

// The workers and the progress bar of a batch of `unit` ("files", "pages").
BatchOptions BatchOptionsFor(const CommonSettings& settings, const std::string& unit = "files");
double SecondsSince(std::chrono::steady_clock::time_point start);

// Creates the directory of -o DIR, with its parents, unless it exists. The run's end
// (RemoveEmptyOutputDirectories) removes again those it created that nothing was written into.
jb2host::Status MakeOutputDirectory(const std::string& dir);
// MakeOutputDirectory for -o DIR when it is given; false, with the error printed, when DIR
// cannot be made: a failure of the run (exit 1), not of its usage.
bool MadeOutputDirectory(const std::optional<std::string>& dir);
// Removes the directories MakeOutputDirectory created that are empty: a run that wrote nothing
// (it failed, or a dry run) leaves none behind. Never one that was there before.
void RemoveEmptyOutputDirectories();
// The same from a signal handler that ends the run (async-signal-safe: rmdir alone), once its
// temporary files are gone.
void RemoveEmptyOutputDirectoriesNow() noexcept;

// Prints the message, returns kExitUsage: for the checks after parsing.
int UsageError(const std::string& message);

}  // namespace jb2cli
