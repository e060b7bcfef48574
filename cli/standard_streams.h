// "-" as a file name: standard input for an input, standard output for an output. The readers
// and writers below need files (libtiff, qpdf and the filter seek), so standard input is read
// into a temporary file first, and an output is written to a temporary file and copied to
// standard output once complete. An input named as a file that is not one (a pipe such as
// <(cat x.jb2), a FIFO, a character device) is read once the same way, and such an output (a
// FIFO, /dev/stdout, >(cmd)) is written the same way.
#pragma once

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "jb2host/images/image_files.h"
#include "jb2host/result.h"
#include "jb2host/system/files.h"

namespace jb2cli {

class StandardStreams {
  public:
    StandardStreams() = default;
    StandardStreams(const StandardStreams&) = delete;
    StandardStreams& operator=(const StandardStreams&) = delete;
    // Closes the copies of the inputs; the temporary output file goes with output_.
    ~StandardStreams();

    // When `name` is a stream input (IsStreamInput), reads it into an unnamed temporary file
    // and sets `name` to a path of it; messages still show the name given. "-" at most once a
    // run. A stream whose first bytes start none of the `kinds` the command reads (/dev/zero)
    // is refused there, read no further: one such as /dev/zero never ends.
    jb2host::Status TakeInput(std::string& name, std::span<const jb2host::FileKind> kinds);
    // When `name` is a stream output (IsStreamOutput: "-", a FIFO, /dev/stdout), sets it to a
    // new temporary file ending in `extension`, which Deliver copies to the stream; messages
    // still show the name given.
    jb2host::Status TakeOutput(std::string& name, const std::string& extension);
    // Copies the output (if TakeOutput took one) to its stream.
    jb2host::Status Deliver();

  private:
    jb2host::Status Spool(std::FILE* from, const std::string& shown, std::string& name,
                          std::span<const jb2host::FileKind> kinds);

    std::vector<int> input_fds_;
    bool standard_input_taken_ = false;
    std::string target_;  // the stream output TakeOutput took
    // Its temporary file, removed by a signal that ends the run too.
    jb2host::TemporaryFile output_;
};

// What the commands read from a stream input, known by its first bytes.
inline constexpr jb2host::FileKind kJbig2OrPdf[] = {jb2host::FileKind::kJbig2,
                                                    jb2host::FileKind::kPdf};
inline constexpr jb2host::FileKind kImageKinds[] = {
    jb2host::FileKind::kPbm, jb2host::FileKind::kPng, jb2host::FileKind::kTiff};
inline constexpr jb2host::FileKind kPdfOnly[] = {jb2host::FileKind::kPdf};

// Whether the file name is "-", standard input or output.
inline bool IsStandardStream(const std::string& name) {
    return name == "-";
}

// Whether the existing file `name` is no regular file nor directory: a pipe, FIFO, character
// device or socket, which can be read only once, from start to end.
bool IsNamedStream(const std::string& name);

// Whether the input is read once into a temporary file by TakeInput: "-" or a named stream.
inline bool IsStreamInput(const std::string& name) {
    return IsStandardStream(name) || IsNamedStream(name);
}

// Whether the output is written in place as it is produced, as standard output is: "-", a name
// of one of this process's descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N) whatever it
// leads to, and an existing file that is no regular file nor directory (a FIFO, a terminal). A
// temporary file beside such a target and a rename over it would replace the FIFO, or could
// not be made at all.
bool IsStreamOutput(const std::string& name);

using OutputStream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
// Opens a stream output for writing: a copy of the descriptor "-" (standard output) or a
// descriptor's name stands for, so that its offset and append mode are the caller's, else the
// file (a FIFO: once a reader has opened it).
jb2host::Result<OutputStream> OpenStreamOutput(const std::string& name);

// The usage error for a stream input with -o DIR, which names each output after its input and
// reads each input as a file: run `command` on it alone, with the output `output`.
std::string StreamInOutputDirectory(const std::string& command, const std::string& name,
                                    const std::string& output);

// The message with the names of the temporary files replaced by "standard input" and
// "standard output" (or the pipe's name), as the user named them.
std::string ShownNames(std::string message);

// Whether the file is a PDF: by its name, or for other names (standard input) by its first
// bytes.
bool IsPdfFile(const std::string& path);

}  // namespace jb2cli
