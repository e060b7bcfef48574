// The least a decoder's process can cost for a page: start, write a white PBM of the page's size
// to a file (truncating it, as jbig2dec does) from one small buffer, exit. No decoding and no page
// bitmap, so this is below what any decoder of that page can take as a whole process;
// scripts/bench/page_decode.py runs it beside each page it times.
//
//     page_write_floor WIDTH HEIGHT OUT.pbm
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: page_write_floor WIDTH HEIGHT OUT.pbm\n");
        return 2;
    }
    const unsigned long width = std::strtoul(argv[1], nullptr, 10);
    const unsigned long height = std::strtoul(argv[2], nullptr, 10);
    if (width == 0 || height == 0 || width > (1ul << 20) || height > (1ul << 20)) {
        std::fprintf(stderr, "page_write_floor: width and height must be 1 to 1048576\n");
        return 2;
    }
    const int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::perror(argv[3]);
        return 1;
    }
    char header[64];
    const int header_size = std::snprintf(header, sizeof header, "P4\n%lu %lu\n", width, height);
    static char zeros[65536];
    bool ok = WriteAll(fd, header, static_cast<size_t>(header_size));
    for (unsigned long long left = (width + 7) / 8 * static_cast<unsigned long long>(height);
         ok && left > 0;) {
        const size_t piece = left < sizeof zeros ? static_cast<size_t>(left) : sizeof zeros;
        ok = WriteAll(fd, zeros, piece);
        left -= piece;
    }
    if (close(fd) != 0) ok = false;
    if (!ok) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
