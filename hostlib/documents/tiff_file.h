// Open TIFF files whose libtiff errors and warnings go to a TiffLog of their own instead of the
// terminal, so each message can explain the failure it belongs to (and is otherwise dropped),
// and files on different threads never mix their messages.
#pragma once

#include <tiffio.h>

#include <cstdio>
#include <memory>
#include <string>

namespace jb2host::documents {

// What libtiff said about one open file.
class TiffLog {
  public:
    // `setup`: the error comes from a codec's set-up, which refuses the page's layout before
    // reading any data (SGILog data on a grey page, a predictor for unsupported samples).
    void AddError(std::string text, bool setup = false);
    // `damage`: the warning reports damaged data that the decoder went on past, guessing
    // (libtiff's CCITT decoders do so at a premature end or a bad code).
    void AddWarning(std::string text, bool damage);
    // How many messages libtiff has given so far, and how many of them report damage (errors
    // and damage warnings).
    size_t messages() const { return messages_; }
    size_t damage() const { return damage_; }
    bool setup_failed() const { return setup_failed_; }
    // The last error or damage warning, else the last warning, in parentheses after a space
    // ("" if none).
    std::string Explanation() const;

  private:
    std::string last_damage_;
    std::string last_warning_;
    size_t messages_ = 0;
    size_t damage_ = 0;
    bool setup_failed_ = false;
};

// The name of the page's coding ("CCITT Group 4", "SGILog", ...), or "compression N".
std::string CodingName(TIFF* tiff);

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Opens `path` for reading (null on failure, the reason in `log`). `log` must outlive the
// handle.
TiffHandle OpenTiffFile(const std::string& path, TiffLog& log);

// Opens `path` for reading with the directory at `directory_offset` (one found by walking the
// file's chain before) as its first: reaching page N then reads no other directory.
TiffHandle OpenTiffFileAt(const std::string& path, uint64_t directory_offset, TiffLog& log);

// Opens a TIFF for writing over `stream`, which stays the caller's: closing the handle flushes
// libtiff's data into the stream and leaves it open. `log` must outlive the handle.
TiffHandle OpenTiffStream(std::FILE* stream, const std::string& name, TiffLog& log);

}  // namespace jb2host::documents
