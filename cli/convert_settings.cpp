/*
 * Turns the options of the convert commands into checked settings and a list of jobs, then runs
 * that list. The option functions bind CLI11 options to plain structs; Resolve converts the values
 * that depend on each other, and MakeJobs pairs inputs with outputs. CheckDistinctOutputs and
 * MakeOutputDirectory are separate steps that MakeJobs does not take itself, so a caller has to
 * run them before the jobs write. Output directories created on the way are kept in a fixed global
 * table, from which those still empty can be removed, even inside a signal handler. RunJobs loads
 * the filter library and passes on to RunEachJob, which handles one file or a batch.
 */
#include "convert_settings.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "commands.h"
#include "jb2host/system/threads.h"

namespace jb2cli {

namespace fs = std::filesystem;
using jb2host::MakeError;
using jb2host::Result;
using jb2host::Status;

namespace {

// The separator goes in front of a word once there is text before it, so none leads or trails:
// "pbm" and "png" with "|" give "pbm|png", and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& words, const char* separator) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

struct OptimizeLevel {
    const char* word;
    jb2host::Optimize level;
};
// The empty word stands for an option that was not given, so a plain encode finds its level here
// like the others.
constexpr OptimizeLevel kOptimizeLevels[] = {
    {"", jb2host::Optimize::kOff},
    {"off", jb2host::Optimize::kOff},
    {"fast", jb2host::Optimize::kFast},
    {"max", jb2host::Optimize::kMax},
};

// Expects gb_template to be resolved already. Defaults for that template are loaded first and then
// overwritten from A1 on, so one pair leaves A2 to A4 at their defaults; auto is treated as
// template 0, which takes four pairs.
Result<std::array<jb2host::AtPixel, 4>> ParseAtPixels(const std::string& text, int gb_template) {
    auto values = ParseIntegerList("--at", text);
    if (!values.ok()) return values.error();
    if (values->size() != 2 && values->size() != 8) {
        return MakeError("--at wants one pair X,Y (A1) or four pairs (A1 to A4), not " +
                         std::to_string(values->size()) + " numbers");
    }
    const int base = gb_template == jb2host::kAutoTemplate ? 0 : gb_template;
    if (base != 0 && values->size() == 8) {
        return MakeError("template " + std::to_string(base) + " uses one AT pixel; give --at X,Y");
    }
    std::array<jb2host::AtPixel, 4> at = jb2host::DefaultAtPixels(base);
    for (size_t i = 0; i < values->size(); ++i) {
        const long v = (*values)[i];
        // Exactly the range of int8_t, which keeps the cast below from changing the value.
        if (v < -128 || v > 127) {
            return MakeError("--at: " + std::to_string(v) + " is outside -128 to 127");
        }
        // Numbers alternate X and Y: i = 2 is at[1].x and i = 3 is at[1].y.
        int8_t& field = i % 2 == 0 ? at[i / 2].x : at[i / 2].y;
        field = static_cast<int8_t>(v);
    }
    return at;
}

// Writes to options only after each number has passed, so a failed parse leaves them as they were.
// A single number serves both directions: "300" sets X and Y to 300.
Status ParseDpi(const std::string& text, jb2host::EncodeOptions& options) {
    auto values = ParseIntegerList("--dpi", text);
    if (!values.ok()) return values.error();
    if (values->size() > 2) return MakeError("--dpi wants X or X,Y");
    for (long v : *values) {
        if (v < 1 || v > 1000000) {
            return MakeError("--dpi: " + std::to_string(v) + " is outside 1 to 1000000");
        }
    }
    options.dpi_x = static_cast<uint32_t>(values->front());
    options.dpi_y = static_cast<uint32_t>(values->back());
    return {};
}

// -o DIR names a file that is no directory: the command's own mistake.
std::string FileInTheWay(const std::string& dir) {
    // One wording for two callers: MakeJobs finds the file early, and MakeOutputDirectory catches
    // one that is still in the way after its attempt to create.
    return dir + ": cannot create the directory (a file of that name exists)";
}

// The directories MakeOutputDirectory created in this run, each before its parent, in fixed
// storage that a signal handler may read: an entry is filled, then counted. Directories beyond
// the table (or of longer names) are not removed again.
constexpr size_t kMostCreated = 64;
// Includes the terminating zero, so the longest path that fits has 4095 bytes.
constexpr size_t kCreatedPathBytes = 4096;
// Serialises the writers of the table. RemoveEmptyOutputDirectoriesNow does without it, since a
// handler waiting for a lock held by the interrupted thread would never return.
std::mutex created_mutex;
// Entries below this count are complete. It is atomic because a signal handler may read it at any
// moment.
std::atomic<size_t> created_count{0};
char created_paths[kMostCreated][kCreatedPathBytes];

}  // namespace

// Creates dir with its missing parents and records the ones that were absent beforehand, so
// cleaning up leaves directories alone that already existed. An existing directory succeeds and
// records nothing.
Status MakeOutputDirectory(const std::string& dir) {
    // The directories that are not there yet: DIR and its missing parents, deepest first.
    std::vector<fs::path> missing;
    std::error_code error;
    // Climbs until something exists: for out/a/b with out present, missing becomes out/a/b, out/a.
    // A relative path ends when the parent is empty, an absolute one at the root.
    for (fs::path at = fs::path(dir); !at.empty();) {
        if (at.has_filename()) {  // "a/b/" names "a/b", its parent
            // symlink_status does not follow links, so a link counts as present even when its
            // target is gone, and it is never listed as a directory made here.
            if (fs::symlink_status(at, error).type() != fs::file_type::not_found) break;
            missing.push_back(at);
        }
        fs::path parent = at.parent_path();
        if (parent == at) break;  // the root
        at = std::move(parent);
    }
    // Must come after the search above, which could no longer tell new directories from old ones.
    fs::create_directories(dir, error);
    if (error) return MakeError(dir + ": cannot create the directory: " + error.message());
    if (!fs::is_directory(dir, error)) return MakeError(FileInTheWay(dir));
    std::lock_guard lock(created_mutex);
    for (const fs::path& made : missing) {
        const size_t at = created_count.load();
        // Stopping instead of skipping is enough: the entries left are parents of the one not
        // recorded, and they cannot become empty while it stays.
        if (at == kMostCreated || made.native().size() >= kCreatedPathBytes) break;
        // The extra byte copies the terminating zero that rmdir needs.
        std::memcpy(created_paths[at], made.c_str(), made.native().size() + 1);
        // Counted only after the copy, so a handler that interrupts in between does not see a
        // half-written path.
        created_count.store(at + 1);
    }
    return {};
}

// No directory asked for counts as success. A failure is printed here, which leaves the caller
// with nothing but the choice of an exit code.
bool MadeOutputDirectory(const std::optional<std::string>& dir) {
    if (!dir) return true;
    Status made = MakeOutputDirectory(*dir);
    if (!made) PrintError(made.error().message);
    return made.ok();
}

// Takes no lock and allocates nothing, as a signal handler requires. Swapping the count for 0
// makes a second call do nothing. Since a child is stored before its parent, going upwards through
// the table empties out/a of out/a/b before out/a itself is tried; the result of rmdir is ignored
// on purpose of keeping what is not empty.
void RemoveEmptyOutputDirectoriesNow() noexcept {
    // rmdir removes only an empty directory: one holding a file, or a directory of its own that
    // stays, is kept.
    const size_t count = created_count.exchange(0);
    for (size_t i = 0; i < count; ++i) ::rmdir(created_paths[i]);
}

// For ordinary code: the lock waits for a MakeOutputDirectory that is still adding entries on
// another thread.
void RemoveEmptyOutputDirectories() {
    std::lock_guard lock(created_mutex);
    RemoveEmptyOutputDirectoriesNow();
}

// Expects a start from the same steady clock, which does not jump when the system time is set.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

BatchOptions BatchOptionsFor(const CommonSettings& settings, const std::string& unit) {
    BatchOptions options;
    options.threads = settings.jobs;
    options.progress = !settings.quiet;
    options.warnings = !settings.quiet;
    options.unit = unit;
    return options;
}

// A word missing from the table yields kOff without an error, so spelling has to be checked
// earlier, as the --optimize option does.
jb2host::Optimize OptimizeLevelNamed(const std::string& word) {
    for (const OptimizeLevel& level : kOptimizeLevels) {
        if (word == level.word) return level.level;
    }
    return jb2host::Optimize::kOff;
}

// Lets a caller print and leave in one statement: return UsageError(message).
int UsageError(const std::string& message) {
    PrintError(message);
    return kExitUsage;
}

// A jobs value of 0 means that -j was not given, which is unambiguous because the option accepts 1
// to 1024.
unsigned JobThreads(const CommonSettings& settings) {
    return settings.jobs != 0 ? settings.jobs : jb2host::ProcessorCount();
}

// CLI11 keeps references to the bound fields and fills them while parsing, so settings must
// outlive the parse. formats must not be empty: its first entry is named as the default in the
// help.
void AddCommonOptions(CLI::App& command, CommonSettings& settings,
                      const std::vector<std::string>& formats, const std::string& quiet_help) {
    command
        .add_option("-o,--output-dir", settings.output_dir,
                    "convert every input into DIR (name of the input, new extension)")
        ->option_text("DIR");
    // The default is only described here. The field stays unset without --format, which is how
    // MakeJobs notices the option being used without -o.
    command
        .add_option("--format", settings.format,
                    "the output format with -o (default " + formats.front() + ")")
        ->option_text(Joined(formats, "|"))
        ->check(OneOf(formats));
    command
        .add_option("-j,--jobs", settings.jobs,
                    "worker threads with -o (default: the number of processors)")
        ->option_text("N")
        ->check(WholeNumber(1, 1024));
    command
        .add_option("--max-pixels", settings.max_pixels,
                    "refuse pages of more than N pixels before decoding them\n"
                    "(default 1073741824 = 2^30; 0: no limit)")
        ->option_text("N")
        ->check(WholeNumber(0, UINT64_MAX));
    command.add_flag("-q,--quiet", settings.quiet, quiet_help);
    AddFiles(command, settings.files, "FILES");
}

// Plain flags are bound straight to the encoder's options, while the template, --at, --dpi,
// --optimize and --threshold are kept in arguments until Resolve converts them. Parsing alone
// therefore does not give complete settings.
void AddEncodeOptions(CLI::App& command, EncodeArguments& arguments) {
    jb2host::EncodeOptions& options = arguments.settings.options;
    // Resolve passes this text to std::stoi when it is not "auto", so the list of accepted words
    // is what keeps that call from throwing.
    command
        .add_option("--template", arguments.gb_template,
                    "GBTEMPLATE (default 0); auto tries all four and keeps the\n"
                    "smallest (it never turns TPGDON on)")
        ->option_text("0|1|2|3|auto")
        ->check(OneOf({"0", "1", "2", "3", "auto"}));
    command
        .add_option("--at", arguments.at,
                    "AT pixels A1 (to A4 for template 0); each must lie above\n"
                    "the row (Y < 0) or left on it (Y = 0, X < 0); X and Y from\n"
                    "-128 to 127. Default: (3,-1) (-3,-1) (2,-2) (-2,-2) for\n"
                    "template 0, (3,-1) for 1, (2,-1) for 2 and 3")
        ->option_text("X,Y[,X,Y,X,Y,X,Y]");
    // The braces are CLI11's way to give a flag a default value: -O or --optimize alone stores
    // "fast".
    command
        .add_flag("-O{fast},--optimize{fast}", arguments.optimize,
                  "search for the template and AT pixels that give the smallest\n"
                  "file (a small multiple of a plain encode's time); --optimize=max\n"
                  "or -O2 searches much wider. Never larger than the default, never\n"
                  "TPGDON; the choice is shown after the encode (and in the summary)")
        ->check(OneOf({"fast", "max"}));
    command.add_flag("--symbols", options.symbols,
                     "lossless symbol coding: the page's marks as a symbol dictionary and\n"
                     "a text region (refinement where a mark differs from its symbol),\n"
                     "the rest as a generic region; kept only when smaller than the\n"
                     "generic region with --optimize");
    command.add_flag("--no-verify", options.no_verify,
                     "with --symbols: use each symbol-coded page without decoding it\n"
                     "again and comparing it with the input");
    command.add_flag("--tpgdon", options.tpgdon,
                     "typical prediction; other JBIG2 readers may decode such files\n"
                     "differently, so it is refused for PDF output unless --force");
    command.add_flag("--force", arguments.settings.force, "allow --tpgdon with PDF output");
    command.add_flag("--no-marker", options.no_marker,
                     "end the coded data without the 0xFF 0xAC marker");
    command.add_flag("--no-file-header", options.no_file_header, "leave out the file header");
    command.add_flag("--no-end-of-page", options.no_end_of_page,
                     "leave out the end of page segment");
    command.add_flag("--no-end-of-file", options.no_end_of_file,
                     "leave out the end of file segment");
    command
        .add_option("--dpi", arguments.dpi,
                    "resolution to record (default: the input's when it carries\n"
                    "one, as a PNG pHYs chunk or a TIFF does, else 72)")
        ->option_text("X[,Y]");
    AddMemoryOption(command, arguments.settings.memory_budget,
                    "with --optimize, the memory the pages searched at once may take\n"
                    "together, in MiB: large pages are searched fewer at a time, one\n"
                    "that alone needs more is refused");
    command
        .add_option("--threshold", arguments.threshold,
                    "grey and colour pixels darker than N% are black (default 50,\n"
                    "with a warning for each page that had such pixels)")
        ->option_text("N")
        ->check(WholeNumber(0, 100));
}

// Works on a copy of the settings and leaves arguments unchanged. The template is converted first
// because ParseAtPixels depends on it, and CheckEncodeOptions comes last because it needs the
// finished combination.
Result<EncodeSettings> Resolve(const EncodeArguments& arguments, uint64_t max_pixels) {
    EncodeSettings settings = arguments.settings;
    jb2host::EncodeOptions& options = settings.options;
    options.gb_template =
        arguments.gb_template == "auto" ? jb2host::kAutoTemplate : std::stoi(arguments.gb_template);
    options.optimize = OptimizeLevelNamed(arguments.optimize);
    if (arguments.at) {
        auto at = ParseAtPixels(*arguments.at, options.gb_template);
        if (!at.ok()) return at.error();
        options.at = *at;
    }
    if (arguments.dpi) {
        if (Status parsed = ParseDpi(*arguments.dpi, options); !parsed) return parsed.error();
    }
    settings.read.max_pixels = max_pixels;
    if (arguments.threshold) settings.read.threshold_percent = *arguments.threshold;
    // Giving a threshold, even the default 50, counts as a deliberate choice and turns the warning
    // about grey or colour pixels off.
    settings.warn_threshold = !arguments.threshold;
    if (Status checked = jb2host::CheckEncodeOptions(options); !checked) {
        return checked.error();
    }
    return settings;
}

// Builds the list without touching the disk beyond one status query. Two inputs with the same
// output name are let through here; CheckDistinctOutputs is the step that refuses them.
Result<std::vector<Job>> MakeJobs(const std::string& command, const CommonSettings& settings,
                                  const std::string& extension) {
    const std::vector<std::string>& inputs = settings.files;
    std::vector<Job> jobs;
    if (!settings.output_dir) {
        if (settings.format) {
            return MakeError(
                "--format goes with -o DIR; for one file the output's extension says the "
                "format");
        }
        if (inputs.size() != 2) {
            return MakeError(command + " wants IN OUT, or -o DIR with the inputs; see jb2 " +
                             command + " --help");
        }
        jobs.push_back({inputs[0], inputs[1]});
        return jobs;
    }
    if (inputs.empty()) return MakeError(command + " -o DIR wants at least one input");
    std::error_code error;
    // A directory that does not exist yet is accepted, since MakeOutputDirectory can create it;
    // only an existing path of another kind is an error.
    if (const fs::file_status dir = fs::status(*settings.output_dir, error);
        fs::exists(dir) && !fs::is_directory(dir)) {
        return MakeError(FileInTheWay(*settings.output_dir));
    }
    for (const std::string& input : inputs) {
        // Keeps the input's name without its directory and replaces the last extension:
        // in/scan.png with -o out and ".jb2" gives out/scan.jb2.
        jobs.push_back({input, (fs::path(*settings.output_dir) /
                                fs::path(input).filename().replace_extension(extension))
                                   .string()});
    }
    return jobs;
}

// Compares output paths as text and names both inputs of the first clash, for example a/x.png and
// b/x.png for out/x.jb2.
Status CheckDistinctOutputs(const std::vector<Job>& jobs) {
    const auto named = [](const Job& job) {
        // Page 0 marks a job for a whole file; other numbers are added so that two pages of one
        // input can be told apart.
        return job.page == 0 ? job.input : job.input + " page " + std::to_string(job.page);
    };
    // Points into jobs instead of copying, which holds because the list does not change during the
    // loop.
    std::map<std::string, const Job*> writers;
    for (const Job& job : jobs) {
        // emplace leaves an existing entry alone, so on a clash at->second is still the earlier
        // job.
        const auto [at, added] = writers.emplace(job.output, &job);
        if (!added) {
            return MakeError(named(*at->second) + " and " + named(job) +
                             " would both be written to " + job.output +
                             "; give the inputs different names or use separate runs");
        }
    }
    return {};
}

// Loads the library once for all jobs, before the first one runs, and lends it to each call of
// run. Work that needs no filter can call RunEachJob directly.
int RunJobs(const std::string& verb, const std::vector<Job>& jobs, const CommonSettings& settings,
            const JobRun& run) {
    auto library = jb2host::FilterLibrary::Shared();
    if (!library.ok()) {
        PrintError(library.error().message);
        return kExitFailed;
    }
    const jb2host::FilterLibrary& filter = **library;
    return RunEachJob(verb, jobs, settings, [&](const Job& job) { return run(job, filter); });
}

// Without -o the first job runs on the calling thread, so jobs must not be empty, and success
// prints nothing here. With -o the list goes to RunBatch, and a single failure makes the exit code
// kExitFailed.
int RunEachJob(const std::string& verb, const std::vector<Job>& jobs,
               const CommonSettings& settings, const EachJob& run) {
    if (!settings.output_dir) {
        const JobResult result = run(jobs[0]);
        if (!result.ok) {
            PrintError(result.error);
            return kExitFailed;
        }
        return kExitOk;
    }
    const auto start = std::chrono::steady_clock::now();
    // A file of several pages gives a job per page: the summary counts pages then.
    const bool of_pages =
        std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return job.page != 0; });
    const std::string unit = of_pages ? "pages" : "files";
    BatchOptions options = BatchOptionsFor(settings, unit);
    // Refers to jobs by index, the same index that run receives, so the list must keep its order
    // until RunBatch returns.
    options.name = [&](size_t i) { return jobs[i].input; };
    const BatchTotals totals = RunBatch(
        jobs.size(), [&](size_t i) { return run(jobs[i]); }, options);
    // Printed for failed batches too, before the exit code is chosen.
    if (!settings.quiet) PrintSummary(verb, unit, totals, SecondsSince(start), false);
    return totals.failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace jb2cli
