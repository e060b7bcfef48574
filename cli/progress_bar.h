// A progress bar on standard error, drawn only when it is a terminal, with lines reported above
// it. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace jb2cli {

class ProgressBar {
  public:
    // `unit` names what is counted: "files", "images".
    ProgressBar(size_t total, bool enabled, std::string unit);

    // Prints a line above the bar. Neither this nor the drawing allocates, so that a job that ran
    // out of memory can still be reported.
    void Report(std::string_view line);
    // Counts one more done.
    void Done();
    // Sets how many are done.
    void Set(size_t done);
    // Removes the bar.
    void Finish();

  private:
    void Clear();
    void Draw();

    std::mutex mutex_;
    size_t total_;
    size_t done_ = 0;
    bool enabled_;
    bool drawn_ = false;
    std::string unit_;
};

}  // namespace jb2cli
