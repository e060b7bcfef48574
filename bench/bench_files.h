// Files for the benchmarks that time .jb2 files: the files of a directory and a file's page
// width.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The names of the .jb2 files in a directory (none when it cannot be read).
inline std::vector<std::string> Jb2FilesIn(const char* dir) {
    std::vector<std::string> names;
    DIR* listing = opendir(dir);
    if (listing == nullptr) return names;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jb2") == 0) names.push_back(name);
    }
    closedir(listing);
    return names;
}

// The page width of a .jb2 file that starts with the file header: the page information
// segment's width field follows the 13-byte file header and the 11-byte segment header. 0 when
// the file cannot be read that far.
inline uint32_t PageWidth(const char* path) {
    uint8_t head[28] = {};
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return 0;
    const size_t got = std::fread(head, 1, sizeof(head), file);
    std::fclose(file);
    if (got != sizeof(head)) return 0;
    return uint32_t{head[24]} << 24 | uint32_t{head[25]} << 16 | uint32_t{head[26]} << 8 | head[27];
}
