#include "standard_streams.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "jb2host/images/image_files.h"
#include "jb2host/system/files.h"

namespace jb2cli {
namespace {

using jb2host::ErrnoError;
using jb2host::MakeError;
using jb2host::Status;

// The temporary names of this run, and what the user called them.
struct Alias {
    std::string temporary;
    const char* shown;
};
std::mutex aliases_mutex;
std::vector<Alias> aliases;

void AddAlias(const std::string& temporary, const char* shown) {
    std::lock_guard lock(aliases_mutex);
    aliases.push_back({temporary, shown});
}

Status CopyStream(std::FILE* from, std::FILE* to, const char* from_name, const char* to_name) {
    char buffer[1 << 16];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, from)) != 0) {
        if (std::fwrite(buffer, 1, got, to) != got) {
            return ErrnoError(std::string("cannot write ") + to_name, errno);
        }
    }
    if (std::ferror(from)) return ErrnoError(std::string("cannot read ") + from_name, errno);
    if (std::fflush(to) != 0) return ErrnoError(std::string("cannot write ") + to_name, errno);
    return {};
}

std::string TemporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

StandardStreams::~StandardStreams() {
    if (!output_.empty()) std::remove(output_.c_str());
    if (input_fd_ >= 0) close(input_fd_);
}

Status StandardStreams::TakeInput(std::string& name) {
    if (!IsStandardStream(name)) return {};
    if (input_fd_ >= 0) return MakeError("standard input (-) can be named once");
    // Unnamed: removed by the system when jb2 ends, however it ends.
    std::FILE* spool = std::tmpfile();
    if (spool == nullptr) return ErrnoError("cannot create a file for standard input", errno);
    Status copied = CopyStream(stdin, spool, "standard input", "the copy of standard input");
    if (copied && std::fflush(spool) != 0) {
        copied = ErrnoError("cannot write the copy of standard input", errno);
    }
    if (!copied) {
        std::fclose(spool);
        return copied;
    }
    input_fd_ = dup(fileno(spool));
    std::fclose(spool);
    if (input_fd_ < 0) return ErrnoError("cannot keep the copy of standard input", errno);
    name = "/proc/self/fd/" + std::to_string(input_fd_);
    AddAlias(name, "standard input");
    return {};
}

Status StandardStreams::TakeOutput(std::string& name, const std::string& extension) {
    if (!IsStandardStream(name)) return {};
    std::string pattern = TemporaryDirectory() + "/jb2-standard-output-XXXXXX" + extension;
    const int fd = mkstemps(pattern.data(), static_cast<int>(extension.size()));
    if (fd < 0) return ErrnoError("cannot create a file for standard output", errno);
    close(fd);
    output_ = name = pattern;
    AddAlias(output_, "standard output");
    return {};
}

Status StandardStreams::Deliver() {
    if (output_.empty()) return {};
    std::FILE* file = std::fopen(output_.c_str(), "rb");
    if (file == nullptr) return ErrnoError("cannot read " + output_, errno);
    Status copied = CopyStream(file, stdout, output_.c_str(), "standard output");
    std::fclose(file);
    return copied;
}

std::string ShownNames(std::string message) {
    std::lock_guard lock(aliases_mutex);
    for (const Alias& alias : aliases) {
        for (size_t at = message.find(alias.temporary); at != std::string::npos;
             at = message.find(alias.temporary, at)) {
            message.replace(at, alias.temporary.size(), alias.shown);
            at += std::char_traits<char>::length(alias.shown);
        }
    }
    return message;
}

bool IsPdfFile(const std::string& path) {
    if (jb2host::KindFromExtension(path) == jb2host::FileKind::kPdf) return true;
    if (jb2host::KindFromExtension(path) != jb2host::FileKind::kUnknown) return false;
    uint8_t head[8] = {};
    size_t got = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "rb"); file != nullptr) {
        got = std::fread(head, 1, sizeof head, file);
        std::fclose(file);
    }
    return jb2host::KindFromContents({head, got}) == jb2host::FileKind::kPdf;
}

}  // namespace jb2cli
