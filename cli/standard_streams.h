// "-" as a file name: standard input for an input, standard output for an output. The readers
// and writers below need files (libtiff, qpdf and the filter seek), so standard input is read
// into a temporary file first, and an output is written to a temporary file and copied to
// standard output once complete.
#pragma once

#include <string>
#include <vector>

#include "jb2host/result.h"

namespace jb2cli {

class StandardStreams {
  public:
    StandardStreams() = default;
    StandardStreams(const StandardStreams&) = delete;
    StandardStreams& operator=(const StandardStreams&) = delete;
    // Removes the temporary output file.
    ~StandardStreams();

    // When `name` is "-", reads standard input into an unnamed temporary file and sets `name`
    // to a path of it. At most once a run.
    jb2host::Status TakeInput(std::string& name);
    // When `name` is "-", sets it to a new temporary file ending in `extension`, which Deliver
    // copies to standard output.
    jb2host::Status TakeOutput(std::string& name, const std::string& extension);
    // Copies the output (if TakeOutput took one) to standard output.
    jb2host::Status Deliver();

  private:
    int input_fd_ = -1;
    std::string output_;
};

// Whether the file name is "-", standard input or output.
inline bool IsStandardStream(const std::string& name) {
    return name == "-";
}

// The message with the names of the temporary files replaced by "standard input" and
// "standard output", as the user named them.
std::string ShownNames(std::string message);

// Whether the file is a PDF: by its name, or for other names (standard input) by its first
// bytes.
bool IsPdfFile(const std::string& path);

}  // namespace jb2cli
