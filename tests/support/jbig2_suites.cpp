#include "support/jbig2_suites.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace jb2test {

namespace fs = std::filesystem;

std::string SuitesDirectory() {
    const fs::path dir = JB2_SUITES_DIR;
    std::error_code error;
    return fs::is_directory(dir / "pages", error) ? dir.string() : std::string();
}

std::vector<SuiteCase> SuiteCases() {
    std::vector<SuiteCase> cases;
    const std::string dir = SuitesDirectory();
    if (dir.empty()) return cases;
    std::vector<std::string> pages;
    for (const auto& entry : fs::directory_iterator(fs::path(dir) / "pages")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".jbig2" && name != "annex-h.jbig2") pages.push_back(name);
    }
    std::sort(pages.begin(), pages.end());
    for (const auto& name : pages) cases.push_back({"pages/" + name, 1, "pages/bitmap.pbm"});
    // T.88 Annex H: pages 1 and 2 alike; page 3 is page 2's pixels from (4, 1). The expected
    // pixels come from page 2 of the same file, checked against page 1 first.
    for (uint32_t page = 1; page <= 3; ++page) {
        cases.push_back(
            {"pages/annex-h.jbig2", page, "", page == 3 ? 4u : 0u, page == 3 ? 1u : 0u});
    }
    for (int n = 1; n <= 25; ++n) {
        cases.push_back(
            {"ubc/042_" + std::to_string(n) + ".jb2", 1, "ubc/042.pbm", 0, 0, n == 13 || n == 14});
    }
    cases.push_back({"ubc/amb_1.jb2", 1, "ubc/amb.pbm"});
    std::vector<std::string> symbols;
    for (const auto& entry : fs::directory_iterator(fs::path(dir) / "symbol")) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 8 && name.ends_with("-sym.jb2")) symbols.push_back(name);
    }
    std::sort(symbols.begin(), symbols.end());
    for (const auto& name : symbols) {
        cases.push_back(
            {"symbol/" + name, 1, "symbol/" + name.substr(0, name.size() - 4) + ".pbm"});
    }
    return cases;
}

bool ExpectedToFailForNow(const std::string& file) {
    // Keep up to date as the region and dictionary decoders land: a file leaves this list
    // when it decodes into its expected pixels.
    static const std::set<std::string> kNotYet = {
        "ubc/042_13.jb2",
        "ubc/042_14.jb2",
    };
    return kNotYet.count(file) != 0;
}

namespace {

bool ReadNumber(std::istream& in, uint32_t* value) {
    while (true) {
        int c = in.peek();
        if (c == '#') {
            std::string comment;
            std::getline(in, comment);
        } else if (std::isspace(c)) {
            in.get();
        } else {
            break;
        }
    }
    uint64_t number = 0;
    if (!(in >> number) || number > 0x7FFFFFFF) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

}  // namespace

bool ReadPbm(const std::string& path, uint32_t* width, uint32_t* height,
             std::vector<uint8_t>* rows) {
    std::ifstream in(path, std::ios::binary);
    char magic[2] = {};
    if (!in.read(magic, 2) || magic[0] != 'P' || (magic[1] != '4' && magic[1] != '1')) return false;
    if (!ReadNumber(in, width) || !ReadNumber(in, height)) return false;
    const size_t stride = (size_t(*width) + 7) / 8;
    rows->assign(stride * *height, 0);
    if (magic[1] == '4') {
        in.get();
        return bool(in.read(reinterpret_cast<char*>(rows->data()), std::streamsize(rows->size())));
    }
    for (uint32_t y = 0; y < *height; ++y) {
        for (uint32_t x = 0; x < *width; ++x) {
            char c = 0;
            do {
                if (!in.get(c)) return false;
            } while (c != '0' && c != '1');
            if (c == '1') (*rows)[y * stride + x / 8] |= uint8_t(0x80 >> (x & 7));
        }
    }
    return true;
}

}  // namespace jb2test
