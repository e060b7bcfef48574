#include "support/peer_decoders.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "support/decode_support.h"
#include "support/encode_support.h"

extern char** environ;

namespace peer_support {

int RunProgram(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ClearPadding(Pixels& pixels) {
    if (pixels.width % 8 == 0) return;
    const size_t stride = (static_cast<size_t>(pixels.width) + 7) / 8;
    const auto keep = static_cast<uint8_t>(0xFF00 >> (pixels.width % 8));
    for (size_t i = stride - 1; i < pixels.rows.size(); i += stride) pixels.rows[i] &= keep;
}

std::optional<Pixels> Jbig2decPixels(const std::string& input, const std::string& scratch) {
    std::remove(scratch.c_str());
    if (RunProgram({kJbig2dec, "-t", "pbm", "-o", scratch, input}) != 0) return std::nullopt;
    Pixels pixels;
    if (!encode_support::ReadPbm(scratch, &pixels.width, &pixels.height, &pixels.rows)) {
        return std::nullopt;
    }
    ClearPadding(pixels);
    return pixels;
}

std::optional<Pixels> FilterPixels(const std::string& input, int32_t width) {
    const decode_test::LoadResult result =
        decode_test::LoadFile(input, static_cast<uint32_t>(width));
    if (result.status != 1) return std::nullopt;
    Pixels pixels{width, static_cast<int32_t>(result.image.height), result.image.bits};
    ClearPadding(pixels);
    return pixels;
}

std::vector<uint8_t> RandomCodedBytes(std::mt19937& random, size_t count, bool with_ff) {
    std::vector<uint8_t> coded;
    while (coded.size() < count) {
        if (with_ff && random() % 3 == 0) {
            coded.push_back(0xFF);
            coded.push_back(static_cast<uint8_t>(random()));
        } else {
            coded.push_back(static_cast<uint8_t>(random() % 0xFF));
        }
    }
    coded.push_back(0xFF);
    coded.push_back(0xAC);
    return coded;
}

std::vector<uint8_t> Type38File(const RandomRegion& region) {
    decode_test::FileParts parts;
    parts.width = region.width;
    parts.height = region.height;
    parts.region_type = 38;
    parts.region_flags = static_cast<uint8_t>(region.gb_template << 1 | 0x08);
    std::memcpy(parts.at, region.at, sizeof(parts.at));
    parts.coded = region.coded;
    return decode_test::BuildFile(parts);
}

std::vector<uint8_t> EmbeddedStream(const std::vector<uint8_t>& file) {
    constexpr size_t kFileHeader = 13, kEndSegments = 22;
    return std::vector<uint8_t>(file.begin() + kFileHeader, file.end() - kEndSegments);
}

}  // namespace peer_support
