/*
 * Lets commands that need seekable files work on pipes and devices. TakeInput spools a stream into
 * a nameless temporary file and TakeOutput substitutes a temporary path, both rewriting the
 * caller's name in place; Deliver later copies the finished output to the stream kept in target_.
 * Each substitution goes into a process-wide alias list under a mutex, from which ShownNames puts
 * the user's names back into messages. Deliver must run after the output has been written, and the
 * object must outlive the use of its input paths, since its destructor closes their descriptors.
 */
#include "standard_streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "jb2host/images/image_files.h"
#include "jb2host/system/files.h"

namespace jb2cli {
namespace {

using jb2host::ErrnoError;
using jb2host::FileKind;
using jb2host::MakeError;
using jb2host::Result;
using jb2host::Status;

// The temporary names of this run, and what the user called them; the longest first, so that
// /proc/self/fd/1 never replaces the start of /proc/self/fd/12.
struct Alias {
    std::string temporary;
    std::string shown;
};
std::mutex aliases_mutex;
std::vector<Alias> aliases;

void AddAlias(const std::string& temporary, const std::string& shown) {
    std::lock_guard lock(aliases_mutex);
    // Inserting before the first strictly shorter name keeps the list sorted by falling length.
    // With lengths 16 and 15 held, a new name of 16 goes between them.
    const auto at = std::find_if(aliases.begin(), aliases.end(), [&](const Alias& alias) {
        return alias.temporary.size() < temporary.size();
    });
    aliases.insert(at, {temporary, shown});
}

Status CopyStream(std::FILE* from, std::FILE* to, const char* from_name, const char* to_name) {
    char buffer[1 << 16];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, from)) != 0) {
        if (std::fwrite(buffer, 1, got, to) != got) {
            return ErrnoError(std::string("cannot write ") + to_name, errno);
        }
    }
    // The loop ends alike at the end of the file and on a read error; only ferror tells them
    // apart.
    if (std::ferror(from)) return ErrnoError(std::string("cannot read ") + from_name, errno);
    // Buffered bytes may fail only when flushed, on a full disk for example, so success is not
    // reported before that.
    if (std::fflush(to) != 0) return ErrnoError(std::string("cannot write ") + to_name, errno);
    return {};
}

// The names of a descriptor of this process: the descriptor, or -1 when `name` is none of them.
int DescriptorNamed(const std::string& name) {
    struct Named {
        const char* prefix;
        int fd;  // -1: the number after the prefix
    };
    // "-" means descriptor 1 here because only the output functions ask; TakeInput handles "-" on
    // its own.
    static constexpr Named kNames[] = {
        {"-", 1}, {"/dev/stdout", 1}, {"/dev/stderr", 2}, {"/dev/fd/", -1}, {"/proc/self/fd/", -1}};
    for (const Named& named : kNames) {
        const std::string_view prefix = named.prefix;
        if (named.fd >= 0) {
            if (name == prefix) return named.fd;
            continue;
        }
        if (!name.starts_with(prefix)) continue;
        const std::string number = name.substr(prefix.size());
        // Nine digits always fit an int, so std::stoi cannot throw. "/dev/fd/" and "/dev/fd/3x"
        // are no descriptor names and end in -1.
        if (number.empty() || number.size() > 9 ||
            number.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        return std::stoi(number);
    }
    return -1;
}

// The bytes that tell the kinds apart: the JBIG2 file ID (8), the PNG signature (8), "%PDF-",
// a TIFF header, "P4".
constexpr size_t kHeadBytes = 8;

std::string KindsText(std::span<const FileKind> kinds) {
    std::string text;
    for (size_t i = 0; i < kinds.size(); ++i) {
        // Two kinds read "A or B", three "A, B or C".
        text += (i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ");
        text += jb2host::KindName(kinds[i]);
    }
    return text;
}

// Whether a stream's first bytes start a file of one of the kinds. A grey or colour netpbm
// file (P2 to P7) passes where PBM does, for the PBM reader's own message.
Status CheckHead(const std::string& shown, std::span<const uint8_t, kHeadBytes> head,
                 std::span<const FileKind> kinds) {
    const FileKind kind = jb2host::KindFromContents(head);
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) return {};
    const bool netpbm = head[0] == 'P' && head[1] >= '2' && head[1] <= '7';
    if (netpbm && std::find(kinds.begin(), kinds.end(), FileKind::kPbm) != kinds.end()) return {};
    const std::string seen = kind == FileKind::kUnknown
                                 ? "no file header jb2 reads"
                                 : std::string("those of a ") + jb2host::KindName(kind) + " file";
    return MakeError(shown + ": not a " + KindsText(kinds) + " file: its first bytes are " + seen +
                     ", so it is read no further");
}

std::string TemporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the temporary file would be placed in the root
    // directory.
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

StandardStreams::~StandardStreams() {
    // These descriptors are what keeps the nameless spool files in existence, so closing them also
    // frees their disk space.
    for (const int fd : input_fds_) close(fd);
}

Status StandardStreams::TakeInput(std::string& name, std::span<const FileKind> kinds) {
    if (IsStandardStream(name)) {
        if (standard_input_taken_) return MakeError("standard input (-) can be named once");
        // Set before reading, so a failed attempt uses up standard input too: the bytes it
        // consumed cannot be read again.
        standard_input_taken_ = true;
        return Spool(stdin, "standard input", name, kinds);
    }
    // Regular files, directories and names that stat cannot find pass through unchanged.
    if (!IsNamedStream(name)) return {};
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(name.c_str(), "rb"),
                                                                 std::fclose);
    if (stream == nullptr) return ErrnoError("cannot open " + name, errno);
    // Spool overwrites `name`, so the alias needs a copy of what the user gave.
    const std::string shown = name;
    return Spool(stream.get(), shown, name, kinds);
}

Status StandardStreams::Spool(std::FILE* from, const std::string& shown, std::string& name,
                              std::span<const FileKind> kinds) {
    uint8_t head[kHeadBytes];
    // The head is read apart from the rest so that the kind is checked before an endless stream
    // could fill the disk.
    const size_t got = std::fread(head, 1, sizeof head, from);
    if (std::ferror(from)) return ErrnoError("cannot read " + shown, errno);
    // A shorter stream has ended: the reader names what it lacks.
    if (got == sizeof head) {
        if (Status known = CheckHead(shown, head, kinds); !known) return known;
    }
    // Unnamed: removed by the system when jb2 ends, however it ends.
    std::FILE* spool = std::tmpfile();
    if (spool == nullptr) return ErrnoError("cannot create a file for " + shown, errno);
    const std::string copy = "the copy of " + shown;
    // The head has already left the stream, so it is written first and the rest follows it.
    Status copied = std::fwrite(head, 1, got, spool) == got
                        ? CopyStream(from, spool, shown.c_str(), copy.c_str())
                        : ErrnoError("cannot write " + copy, errno);
    if (copied && std::fflush(spool) != 0) copied = ErrnoError("cannot write " + copy, errno);
    if (!copied) {
        std::fclose(spool);
        return copied;
    }
    // The duplicate keeps the nameless file alive once fclose has freed the stream. On Linux,
    // opening /proc/self/fd/N opens the file anew at offset 0, so it does not matter that writing
    // left this descriptor's offset at the end.
    const int fd = dup(fileno(spool));
    std::fclose(spool);
    if (fd < 0) return ErrnoError("cannot keep " + copy, errno);
    // From here on the destructor closes the descriptor.
    input_fds_.push_back(fd);
    name = "/proc/self/fd/" + std::to_string(fd);
    AddAlias(name, shown);
    return {};
}

Status StandardStreams::TakeOutput(std::string& name, const std::string& extension) {
    if (!IsStreamOutput(name)) return {};
    const std::string shown = IsStandardStream(name) ? "standard output" : name;
    Result<jb2host::TemporaryFile> file = jb2host::TemporaryFile::Create(
        TemporaryDirectory() + "/jb2-standard-output-XXXXXX" + extension, extension.size());
    if (!file.ok()) return MakeError(shown + ": " + file.error().message);
    // The stream's name is saved before `name` is replaced by the temporary path; Deliver needs it
    // to open the target.
    target_ = name;
    output_ = std::move(*file);
    name = output_.path();
    AddAlias(name, shown);
    return {};
}

Status StandardStreams::Deliver() {
    const std::string& path = output_.path();
    if (path.empty()) return {};
    // Looks up the alias TakeOutput added, so that write errors name the stream and not the
    // temporary file.
    const std::string shown = ShownNames(path);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                               std::fclose);
    if (file == nullptr) return ErrnoError("cannot read " + path, errno);
    Result<OutputStream> to = OpenStreamOutput(target_);
    if (!to.ok()) return to.error();
    if (Status copied = CopyStream(file.get(), to->get(), path.c_str(), shown.c_str()); !copied) {
        return copied;
    }
    // Closed by hand because the unique_ptr would discard the result of fclose, and with it a late
    // write error.
    if (std::fclose(to->release()) != 0) return ErrnoError("cannot write " + shown, errno);
    return {};
}

std::string ShownNames(std::string message) {
    std::lock_guard lock(aliases_mutex);
    for (const Alias& alias : aliases) {
        for (size_t at = message.find(alias.temporary); at != std::string::npos;
             at = message.find(alias.temporary, at)) {
            message.replace(at, alias.temporary.size(), alias.shown);
            // The search resumes after the inserted name; if that name contained the temporary
            // one, it would otherwise be replaced again without end.
            at += alias.shown.size();
        }
    }
    return message;
}

bool IsNamedStream(const std::string& name) {
    struct stat info {};
    // stat follows symbolic links, so a link to a FIFO counts as a FIFO. A name that does not
    // exist gives false.
    return !IsStandardStream(name) && stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
           !S_ISDIR(info.st_mode);
}

bool IsStreamOutput(const std::string& name) {
    // The descriptor test is needed as well: with standard output redirected to a regular file,
    // IsNamedStream is false for /dev/stdout.
    return DescriptorNamed(name) >= 0 || IsNamedStream(name);
}

jb2host::Result<OutputStream> OpenStreamOutput(const std::string& name) {
    const std::string shown = IsStandardStream(name) ? "standard output" : name;
    const int descriptor = DescriptorNamed(name);
    std::FILE* stream = nullptr;
    if (descriptor < 0) {
        stream = std::fopen(name.c_str(), "wb");
    } else if (const int fd = dup(descriptor); fd >= 0) {
        stream = fdopen(fd, "wb");
        // fdopen takes over the descriptor only when it succeeds.
        if (stream == nullptr) close(fd);
    }
    if (stream == nullptr) return ErrnoError("cannot write " + shown, errno);
    return OutputStream(stream, std::fclose);
}

std::string StreamInOutputDirectory(const std::string& command, const std::string& name,
                                    const std::string& output) {
    const std::string alone =
        "; " + command + " it alone (jb2 " + command + " " + name + " " + output + ")";
    if (IsStandardStream(name)) {
        return "standard input (-) has no name to write into -o DIR under" + alone;
    }
    return name + " is not a regular file (a pipe or a device), which -o DIR cannot read" + alone;
}

bool IsPdfFile(const std::string& path) {
    if (jb2host::KindFromExtension(path) == jb2host::FileKind::kPdf) return true;
    // A known extension settles the answer without opening the file; only names with an unknown
    // one are judged by contents.
    if (jb2host::KindFromExtension(path) != jb2host::FileKind::kUnknown) return false;
    uint8_t head[8] = {};
    size_t got = 0;
    // This consumes bytes, so a pipe has to go through TakeInput first. If the file cannot be
    // opened, `got` stays 0 and an empty span is classified.
    if (std::FILE* file = std::fopen(path.c_str(), "rb"); file != nullptr) {
        got = std::fread(head, 1, sizeof head, file);
        std::fclose(file);
    }
    return jb2host::KindFromContents({head, got}) == jb2host::FileKind::kPdf;
}

}  // namespace jb2cli
