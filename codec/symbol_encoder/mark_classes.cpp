#include "symbol_encoder/mark_classes.h"

#include <algorithm>
#include <cstring>

#include "host/status.h"

namespace jb2 {
namespace {

// Black pixels of a 64-pixel word (SWAR: no library call where the target lacks POPCNT).
inline uint32_t PixelCount(uint64_t v) {
    v -= (v >> 1) & 0x5555555555555555ull;
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<uint32_t>((v * 0x0101010101010101ull) >> 56);
}

// The 64 pixels that start `shift` (0 to 7) bits into bytes[0], leftmost in the top bit: eight
// bytes, and the top bits of a ninth when `shift` is not 0.
inline uint64_t WordAt(const uint8_t* bytes, uint32_t shift) {
    uint64_t word = 0;
    for (int k = 0; k < 8; ++k) word = word << 8 | bytes[k];
    return shift == 0 ? word : word << shift | bytes[8] >> (8 - shift);
}

constexpr uint32_t kGrid = 4;
constexpr int32_t kSizeSlack = 2;        // box sides of a class differ by at most this
constexpr uint32_t kMaxCandidates = 64;  // classes of one box size compared with a mark

struct Signature {
    uint16_t cells[kGrid * kGrid];  // black pixels per cell of the box cut into 4 x 4
};

Signature SignatureOf(const Bitmap& b) {
    Signature s{};
    for (uint32_t y = 0; y < b.height; ++y) {
        const uint8_t* row = BitmapRow(b, y);
        const uint32_t gy = y * kGrid / b.height;
        for (uint32_t x = 0; x < b.width; ++x) {
            if ((row[x >> 3] >> (7 - (x & 7))) & 1) ++s.cells[gy * kGrid + x * kGrid / b.width];
        }
    }
    return s;
}

uint32_t SignatureDistance(const Signature& a, const Signature& b) {
    uint32_t d = 0;
    for (uint32_t i = 0; i < kGrid * kGrid; ++i) {
        d += a.cells[i] > b.cells[i] ? a.cells[i] - b.cells[i] : b.cells[i] - a.cells[i];
    }
    return d;
}

uint64_t HashBitmap(const Bitmap& b) {
    uint64_t h = 1469598103934665603ull ^ (uint64_t{b.width} << 32 | b.height);
    const size_t bytes = size_t{b.stride} * b.height;
    for (size_t i = 0; i < bytes; ++i) h = (h ^ b.data[i]) * 1099511628211ull;
    return h;
}

bool SameBitmap(const Bitmap& a, const Bitmap& b) {
    return a.width == b.width && a.height == b.height &&
           std::memcmp(a.data, b.data, size_t{a.stride} * a.height) == 0;
}

// Open-addressed table from a key to the first class of a chain (classes chained by `next`).
struct ClassTable {
    uint64_t* keys;
    uint32_t* heads;
    uint32_t mask;
};

uint32_t* Slot(ClassTable& t, uint64_t key) {
    uint32_t i = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & t.mask;
    while (t.heads[i] != kNoClass && t.keys[i] != key) i = (i + 1) & t.mask;
    t.keys[i] = key;
    return &t.heads[i];
}

// The chain of `key`, or kNoClass; claims no slot.
uint32_t Find(const ClassTable& t, uint64_t key) {
    uint32_t i = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & t.mask;
    while (t.heads[i] != kNoClass) {
        if (t.keys[i] == key) return t.heads[i];
        i = (i + 1) & t.mask;
    }
    return kNoClass;
}

inline uint64_t SizeKey(uint32_t w, uint32_t h) {
    return uint64_t{w} << 32 | h;
}

}  // namespace

namespace {

// Makes the member of each class that differs least from the others (over the first
// kCandidates members, same box size as the first) its symbol, so that the refined members
// differ less from it; the other members are aligned on it again. A member that no longer
// matches within the class's limits keeps the class only when the old symbol was no better.
constexpr uint32_t kCandidates = 6;

int32_t CentreClasses(const Allocator& allocator, const MarkSet& marks,
                      const ClassifyParams& params, MarkClasses* classes) {
    const uint32_t n = classes->count;
    // The first members of each class, in mark order.
    auto* first = static_cast<uint32_t*>(AllocateArray(allocator, size_t{n} * kCandidates + 1, 4));
    auto* counts = static_cast<uint32_t*>(AllocateArray(allocator, n + 1, 4));
    if (first == nullptr || counts == nullptr) {
        Release(allocator, first);
        Release(allocator, counts);
        return FLT_SUCCESS;  // an optimisation only: the classes stand as they are
    }
    std::memset(counts, 0, size_t{n} * 4);
    for (uint32_t i = 0; i < marks.count; ++i) {
        const uint32_t c = classes->matches[i].class_index;
        if (c == kNoClass || counts[c] == kCandidates) continue;
        first[size_t{c} * kCandidates + counts[c]++] = i;
    }
    for (uint32_t c = params.fixed_symbols; c < n; ++c) {
        if (counts[c] < 3) continue;
        const uint32_t* candidates = first + size_t{c} * kCandidates;
        const Bitmap& old_symbol = marks.marks[classes->symbol_mark[c]].bitmap;
        uint64_t best_total = UINT64_MAX;
        uint32_t best = classes->symbol_mark[c];
        for (uint32_t a = 0; a < counts[c]; ++a) {
            const Bitmap& s = marks.marks[candidates[a]].bitmap;
            if (s.width != old_symbol.width || s.height != old_symbol.height) continue;
            uint64_t total = 0;
            for (uint32_t b = 0; b < counts[c] && total < best_total; ++b) {
                if (a == b) continue;
                int32_t dx = 0, dy = 0;
                total += BestAlignment(marks.marks[candidates[b]].bitmap, s, UINT32_MAX, &dx, &dy);
            }
            if (total < best_total) {
                best_total = total;
                best = candidates[a];
            }
        }
        if (best != classes->symbol_mark[c]) {
            classes->symbol_mark[c] = best;
            counts[c] = UINT32_MAX;  // marks the class whose members are aligned again
        }
    }
    // The members of each class whose symbol changed aligned on it again.
    for (uint32_t i = 0; i < marks.count; ++i) {
        MarkMatch& match = classes->matches[i];
        if (match.class_index == kNoClass || counts[match.class_index] != UINT32_MAX) continue;
        const Mark& m = marks.marks[i];
        const Bitmap& s = marks.marks[classes->symbol_mark[match.class_index]].bitmap;
        if (m.width == s.width && m.height == s.height &&
            std::memcmp(m.bitmap.data, s.data, size_t{s.stride} * s.height) == 0) {
            match = MarkMatch{match.class_index, 0, 0, 1};
            continue;
        }
        int32_t dx = 0, dy = 0;
        BestAlignment(m.bitmap, s, UINT32_MAX, &dx, &dy);
        match = MarkMatch{match.class_index, dx, dy, 0};
    }
    Release(allocator, first);
    Release(allocator, counts);
    return FLT_SUCCESS;
}

// Prototypes: a class of at least kPrototypeMembers members whose members differ from their
// symbol gets as its symbol the majority of its members' pixels, aligned as they are on the
// symbol (ties keep the symbol's pixel), when the members then differ less from it in all. A
// member equal to the old symbol costs a refinement under the prototype: each such member
// counts as kExactCost pixels of difference plus one per kExactArea pixels of its box. Then
// each refined mark moves to the class whose symbol it differs least from (boxes of nearly the
// same size), and the prototypes are formed again, kPrototypeRounds times in all.
constexpr uint32_t kPrototypeMembers = 3;
constexpr uint32_t kExactCost = 4;
constexpr uint32_t kExactArea = 64;
constexpr uint32_t kPrototypeRounds = 3;
constexpr uint32_t kReassignCandidates = 16;  // classes of one box size a mark is compared with

// The members of each class, in mark order: start[c] to start[c + 1] of `list` (start holds
// count + 2 entries).
void ListMembers(const MarkSet& marks, const MarkClasses& classes, uint32_t* start,
                 uint32_t* list) {
    const uint32_t n = classes.count;
    std::memset(start, 0, (size_t{n} + 2) * 4);
    for (uint32_t i = 0; i < marks.count; ++i) {
        const uint32_t c = classes.matches[i].class_index;
        if (c != kNoClass) ++start[c + 2];
    }
    for (uint32_t c = 0; c < n; ++c) start[c + 2] += start[c + 1];
    for (uint32_t i = 0; i < marks.count; ++i) {
        const uint32_t c = classes.matches[i].class_index;
        if (c != kNoClass) list[start[c + 1]++] = i;
    }
}

bool InBlock(const Bitmap& b, const uint8_t* block, size_t size) {
    return block != nullptr && b.data >= block && b.data < block + size;
}

// One round of prototypes; the symbols are in `block` (size bytes) or in the marks. False when
// memory runs short (the classes then stand as they are). The first `fixed` classes keep their
// symbols.
bool FormPrototypes(const Allocator& allocator, const MarkSet& marks, MarkClasses* classes,
                    const uint32_t* start, const uint32_t* list, uint32_t* votes,
                    size_t* block_size, uint32_t fixed) {
    const uint32_t n = classes->count;
    uint8_t* const old_block = classes->prototype_block;
    const size_t old_size = *block_size;
    auto has_slot = [&](uint32_t c) {
        return start[c + 1] - start[c] >= kPrototypeMembers ||
               InBlock(classes->symbols[c], old_block, old_size);
    };
    size_t size = 0;
    for (uint32_t c = 0; c < n; ++c) {
        if (has_slot(c)) size += size_t{classes->symbols[c].stride} * classes->symbols[c].height;
    }
    auto* pixels = size != 0 ? static_cast<uint8_t*>(Allocate(allocator, size)) : nullptr;
    if (size != 0 && pixels == nullptr) return false;
    size_t offset = 0;
    for (uint32_t c = 0; c < n; ++c) {
        if (!has_slot(c)) continue;
        const Bitmap old_symbol = classes->symbols[c];
        const uint32_t w = old_symbol.width, h = old_symbol.height;
        Bitmap prototype{w, h, old_symbol.stride, pixels + offset};
        offset += size_t{prototype.stride} * h;
        const uint32_t count = start[c + 1] - start[c];
        bool adopt = false;
        if (count >= kPrototypeMembers && c >= fixed) {
            std::memset(votes, 0, size_t{w} * h * 4);
            uint64_t old_total = 0;
            uint32_t exact = 0;
            for (uint32_t k = start[c]; k < start[c + 1]; ++k) {
                const Mark& m = marks.marks[list[k]];
                const MarkMatch& match = classes->matches[list[k]];
                if (match.exact) {
                    exact += 1;
                } else {
                    old_total +=
                        MarkDifference(m.bitmap, old_symbol, match.dx, match.dy, UINT32_MAX);
                }
                for (uint32_t v = 0; v < h; ++v) {
                    for (uint32_t u = 0; u < w; ++u) {
                        votes[v * w + u] +=
                            GetPixel(m.bitmap, int64_t{u} + match.dx, int64_t{v} + match.dy);
                    }
                }
            }
            std::memset(prototype.data, 0, size_t{prototype.stride} * h);
            for (uint32_t v = 0; v < h; ++v) {
                for (uint32_t u = 0; u < w; ++u) {
                    const uint32_t twice = 2 * votes[v * w + u];
                    if (twice > count || (twice == count && GetPixel(old_symbol, u, v))) {
                        SetPixel(&prototype, u, v, 1);
                    }
                }
            }
            uint64_t new_total = uint64_t{exact} * (kExactCost + w * h / kExactArea);
            // At the members' alignments on the old symbol, in whose box the prototype is.
            for (uint32_t k = start[c]; k < start[c + 1] && new_total < old_total; ++k) {
                const MarkMatch& match = classes->matches[list[k]];
                new_total += MarkDifference(marks.marks[list[k]].bitmap, prototype, match.dx,
                                            match.dy, UINT32_MAX);
            }
            adopt = new_total < old_total;
        }
        if (!adopt) {
            // The old symbol stays; one of the old block moves into the new.
            if (InBlock(old_symbol, old_block, old_size)) {
                std::memcpy(prototype.data, old_symbol.data, size_t{prototype.stride} * h);
                classes->symbols[c] = prototype;
            }
            continue;
        }
        classes->symbols[c] = prototype;
        for (uint32_t k = start[c]; k < start[c + 1]; ++k) {
            const Bitmap& m = marks.marks[list[k]].bitmap;
            MarkMatch& match = classes->matches[list[k]];
            if (SameBitmap(m, prototype)) {
                match = MarkMatch{c, 0, 0, 1};
                continue;
            }
            int32_t dx = 0, dy = 0;
            BestAlignment(m, prototype, UINT32_MAX, &dx, &dy);
            match = MarkMatch{c, dx, dy, 0};
        }
    }
    Release(allocator, old_block);
    classes->prototype_block = pixels;
    *block_size = size;
    return true;
}

// Moves each refined mark to the class whose symbol it differs least from, over the classes
// whose symbols' boxes differ by at most kSizeSlack in each side (kMaxCandidates of a size at
// most). `by_size` holds the classes sorted by their symbols' SizeKey.
void ReassignMarks(const MarkSet& marks, MarkClasses* classes, const uint32_t* by_size,
                   const uint32_t* symbol_pixels, const Signature* signatures) {
    const uint32_t n = classes->count;
    auto key_of = [&](uint32_t c) {
        return SizeKey(classes->symbols[c].width, classes->symbols[c].height);
    };
    for (uint32_t i = 0; i < marks.count; ++i) {
        MarkMatch& match = classes->matches[i];
        if (match.class_index == kNoClass || match.exact) continue;
        const Mark& m = marks.marks[i];
        const Bitmap& own = classes->symbols[match.class_index];
        uint32_t best = MarkDifference(m.bitmap, own, match.dx, match.dy, UINT32_MAX);
        const Signature signature = SignatureOf(m.bitmap);
        MarkMatch found = match;
        for (int32_t dh = -kSizeSlack; dh <= kSizeSlack && best > 0; ++dh) {
            for (int32_t dw = -kSizeSlack; dw <= kSizeSlack && best > 0; ++dw) {
                const int64_t w = int64_t{m.width} + dw, h = int64_t{m.height} + dh;
                if (w <= 0 || h <= 0) continue;
                const uint64_t key = SizeKey(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
                // The first class of this size in by_size.
                uint32_t low = 0, high = n;
                while (low < high) {
                    const uint32_t mid = low + (high - low) / 2;
                    if (key_of(by_size[mid]) < key) {
                        low = mid + 1;
                    } else {
                        high = mid;
                    }
                }
                for (uint32_t k = low, walked = 0;
                     k < n && walked < kReassignCandidates && key_of(by_size[k]) == key;
                     ++k, ++walked) {
                    const uint32_t c = by_size[k];
                    if (c == match.class_index) continue;
                    const uint32_t sp = symbol_pixels[c];
                    const uint32_t pd = sp > m.pixels ? sp - m.pixels : m.pixels - sp;
                    if (pd >= best || SignatureDistance(signature, signatures[c]) > 2 * best) {
                        continue;
                    }
                    int32_t dx = 0, dy = 0;
                    const uint32_t d = BestAlignment(m.bitmap, classes->symbols[c], best, &dx, &dy);
                    if (d < best) {
                        best = d;
                        found = MarkMatch{c, dx, dy,
                                          d == 0 && SameBitmap(m.bitmap, classes->symbols[c])};
                    }
                }
            }
        }
        if (found.class_index != match.class_index) {
            --classes->members[match.class_index];
            ++classes->members[found.class_index];
            match = found;
        }
    }
}

int32_t BuildPrototypes(const Allocator& allocator, const MarkSet& marks, MarkClasses* classes,
                        uint32_t fixed) {
    const uint32_t n = classes->count;
    for (uint32_t c = 0; c < n; ++c) {
        classes->symbols[c] = marks.marks[classes->symbol_mark[c]].bitmap;
    }
    auto* start = static_cast<uint32_t*>(AllocateArray(allocator, size_t{n} + 2, 4));
    auto* list = static_cast<uint32_t*>(AllocateArray(allocator, size_t{marks.count} + 1, 4));
    auto* by_size = static_cast<uint32_t*>(AllocateArray(allocator, size_t{n} + 1, 4));
    auto* symbol_pixels = static_cast<uint32_t*>(AllocateArray(allocator, size_t{n} + 1, 4));
    auto* signatures =
        static_cast<Signature*>(AllocateArray(allocator, size_t{n} + 1, sizeof(Signature)));
    // Votes per pixel of the largest symbol box.
    uint32_t largest = 1;
    for (uint32_t c = 0; c < n; ++c) {
        const Bitmap& s = classes->symbols[c];
        if (s.width * s.height > largest) largest = s.width * s.height;
    }
    auto* votes = static_cast<uint32_t*>(AllocateArray(allocator, largest, 4));
    if (start != nullptr && list != nullptr && votes != nullptr && by_size != nullptr &&
        symbol_pixels != nullptr && signatures != nullptr) {
        size_t block_size = 0;
        for (uint32_t round = 0; round < kPrototypeRounds; ++round) {
            ListMembers(marks, *classes, start, list);
            if (!FormPrototypes(allocator, marks, classes, start, list, votes, &block_size, fixed))
                break;
            if (round + 1 == kPrototypeRounds) break;
            for (uint32_t c = 0; c < n; ++c) {
                by_size[c] = c;
                symbol_pixels[c] = BitmapPixelCount(classes->symbols[c]);
                signatures[c] = SignatureOf(classes->symbols[c]);
            }
            std::sort(by_size, by_size + n, [&](uint32_t a, uint32_t b) {
                const uint64_t ka = SizeKey(classes->symbols[a].width, classes->symbols[a].height);
                const uint64_t kb = SizeKey(classes->symbols[b].width, classes->symbols[b].height);
                return ka != kb ? ka < kb : a < b;
            });
            ReassignMarks(marks, classes, by_size, symbol_pixels, signatures);
        }
    }
    // An optimisation only: short of memory, the classes stand as they are.
    Release(allocator, start);
    Release(allocator, list);
    Release(allocator, by_size);
    Release(allocator, symbol_pixels);
    Release(allocator, signatures);
    Release(allocator, votes);
    return FLT_SUCCESS;
}

}  // namespace

uint32_t BestAlignment(const Bitmap& mark, const Bitmap& symbol, uint32_t limit, int32_t* dx,
                       int32_t* dy) {
    const int32_t cx = (static_cast<int32_t>(mark.width) - static_cast<int32_t>(symbol.width)) / 2;
    const int32_t cy =
        (static_cast<int32_t>(mark.height) - static_cast<int32_t>(symbol.height)) / 2;
    uint32_t best = UINT32_MAX;
    for (int32_t oy = cy - 1; oy <= cy + 1; ++oy) {
        for (int32_t ox = cx - 1; ox <= cx + 1; ++ox) {
            const uint32_t d = MarkDifference(mark, symbol, ox, oy, best < limit ? best : limit);
            if (d < best) {
                best = d;
                *dx = ox;
                *dy = oy;
            }
        }
    }
    return best;
}

uint32_t BitmapPixelCount(const Bitmap& b) {
    uint32_t count = 0;
    for (uint32_t y = 0; y < b.height; ++y) {
        for (uint32_t x = 0; x < b.width; x += 64) {
            uint64_t word = Bits64(b, x, y);
            if (b.width - x < 64) word &= ~uint64_t{0} << (64 - (b.width - x));
            count += PixelCount(word);
        }
    }
    return count;
}

uint64_t Bits64(const Bitmap& b, int64_t x, int64_t y) {
    if (y < 0 || y >= int64_t{b.height} || x >= int64_t{b.width} || x <= -64) return 0;
    const uint8_t* row = BitmapRow(b, static_cast<uint32_t>(y));
    const int64_t first = x >> 3;  // floor
    const uint32_t shift = static_cast<uint32_t>(x & 7);
    // Nine bytes inside the row: one load.
    if (first >= 0 && first + 9 <= int64_t{b.stride}) return WordAt(row + first, shift);
    uint64_t word = 0;
    for (int64_t k = first; k < first + 8; ++k) {
        word = word << 8 | (k >= 0 && k < int64_t{b.stride} ? row[k] : 0u);
    }
    if (shift != 0) {
        const int64_t k = first + 8;
        const uint32_t next = k >= 0 && k < int64_t{b.stride} ? row[k] : 0u;
        word = word << shift | next >> (8 - shift);
    }
    return word;
}

namespace {

// Rows of at most kPaddedStride bytes copied with kRowPad white bytes either side: 64 pixels
// from any x within kRowPad * 8 pixels of the row are then read without range tests.
constexpr int64_t kPaddedStride = 32;
constexpr int64_t kRowPad = 16;
constexpr int64_t kPaddedRowBytes = kPaddedStride + 2 * kRowPad + 8;

void LoadPaddedRow(const Bitmap& b, int64_t y, uint8_t* out) {
    std::memset(out, 0, kPaddedRowBytes);
    if (y >= 0 && y < int64_t{b.height}) {
        std::memcpy(out + kRowPad, BitmapRow(b, static_cast<uint32_t>(y)), b.stride);
    }
}

inline uint64_t PaddedWord(const uint8_t* padded, int64_t x) {
    return WordAt(padded + kRowPad + (x >> 3), static_cast<uint32_t>(x & 7));
}

}  // namespace

uint32_t MarkDifference(const Bitmap& mark, const Bitmap& symbol, int32_t dx, int32_t dy,
                        uint32_t limit) {
    const int64_t x0 = dx < 0 ? dx : 0, y0 = dy < 0 ? dy : 0;
    const int64_t x1 = std::max<int64_t>(mark.width, int64_t{dx} + symbol.width);
    const int64_t y1 = std::max<int64_t>(mark.height, int64_t{dy} + symbol.height);
    uint32_t d = 0;
    // Small bitmaps at small shifts (every mark that can be a symbol): padded rows.
    const int64_t reach = kRowPad * 8 - 64;
    if (mark.stride <= kPaddedStride && symbol.stride <= kPaddedStride && dx > -reach &&
        dx < reach) {
        uint8_t mark_row[kPaddedRowBytes], symbol_row[kPaddedRowBytes];
        for (int64_t y = y0; y < y1; ++y) {
            LoadPaddedRow(mark, y, mark_row);
            LoadPaddedRow(symbol, y - dy, symbol_row);
            for (int64_t x = x0; x < x1; x += 64) {
                uint64_t diff = PaddedWord(mark_row, x) ^ PaddedWord(symbol_row, x - dx);
                if (x1 - x < 64) diff &= ~uint64_t{0} << (64 - (x1 - x));
                d += PixelCount(diff);
            }
            if (d > limit) return d;
        }
        return d;
    }
    for (int64_t y = y0; y < y1; ++y) {
        for (int64_t x = x0; x < x1; x += 64) {
            uint64_t diff = Bits64(mark, x, y) ^ Bits64(symbol, x - dx, y - dy);
            if (x1 - x < 64) diff &= ~uint64_t{0} << (64 - (x1 - x));
            d += PixelCount(diff);
        }
        if (d > limit) return d;
    }
    return d;
}

int32_t ClassifyMarks(const Allocator& allocator, const MarkSet& marks,
                      const ClassifyParams& params, MarkClasses* out) {
    *out = MarkClasses{nullptr, nullptr, nullptr, 0, nullptr, nullptr};
    const uint32_t n = marks.count;
    uint32_t capacity = 64;
    while (capacity < 2 * n + 2) capacity *= 2;
    auto* matches = static_cast<MarkMatch*>(AllocateArray(allocator, n + 1, sizeof(MarkMatch)));
    auto* symbol_mark = static_cast<uint32_t*>(AllocateArray(allocator, n + 1, 4));
    auto* members = static_cast<uint32_t*>(AllocateArray(allocator, n + 1, 4));
    auto* next_by_size = static_cast<uint32_t*>(AllocateArray(allocator, n + 1, 4));
    auto* next_by_hash = static_cast<uint32_t*>(AllocateArray(allocator, n + 1, 4));
    auto* signatures = static_cast<Signature*>(AllocateArray(allocator, n + 1, sizeof(Signature)));
    ClassTable sizes{static_cast<uint64_t*>(AllocateArray(allocator, capacity, 8)),
                     static_cast<uint32_t*>(AllocateArray(allocator, capacity, 4)), capacity - 1};
    ClassTable hashes{static_cast<uint64_t*>(AllocateArray(allocator, capacity, 8)),
                      static_cast<uint32_t*>(AllocateArray(allocator, capacity, 4)), capacity - 1};
    auto release_work = [&]() {
        Release(allocator, next_by_size);
        Release(allocator, next_by_hash);
        Release(allocator, signatures);
        Release(allocator, sizes.keys);
        Release(allocator, sizes.heads);
        Release(allocator, hashes.keys);
        Release(allocator, hashes.heads);
    };
    if (!matches || !symbol_mark || !members || !next_by_size || !next_by_hash || !signatures ||
        !sizes.keys || !sizes.heads || !hashes.keys || !hashes.heads) {
        release_work();
        Release(allocator, matches);
        Release(allocator, symbol_mark);
        Release(allocator, members);
        return FLT_ERR_NO_MEMORY;
    }
    std::memset(sizes.heads, 0xFF, size_t{capacity} * 4);
    std::memset(hashes.heads, 0xFF, size_t{capacity} * 4);
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const Mark& m = marks.marks[i];
        MarkMatch& match = matches[i];
        match = MarkMatch{kNoClass, 0, 0, 0};
        if (m.bitmap.data == nullptr) continue;
        // An identical symbol first.
        const uint64_t hash = HashBitmap(m.bitmap);
        const bool fixed = i < params.fixed_symbols;
        for (uint32_t c = fixed ? kNoClass : Find(hashes, hash); c != kNoClass;
             c = next_by_hash[c]) {
            if (SameBitmap(marks.marks[symbol_mark[c]].bitmap, m.bitmap)) {
                match = MarkMatch{c, 0, 0, 1};
                break;
            }
        }
        if (match.class_index != kNoClass) {
            ++members[match.class_index];
            continue;
        }
        // Else the nearest symbol within the limits, over the boxes of nearly the same size.
        const Signature signature = SignatureOf(m.bitmap);
        uint32_t limit = m.pixels * params.difference_per_256 / 256;
        if (limit > params.max_difference) limit = params.max_difference;
        uint32_t best = fixed ? 0 : limit + 1;
        for (int32_t dh = -kSizeSlack; dh <= kSizeSlack && best > 0; ++dh) {
            for (int32_t dw = -kSizeSlack; dw <= kSizeSlack && best > 0; ++dw) {
                const int64_t w = int64_t{m.width} + dw, h = int64_t{m.height} + dh;
                if (w <= 0 || h <= 0) continue;
                const uint32_t head =
                    Find(sizes, SizeKey(static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
                // The most recent classes of the size only: a page of noise may hold
                // thousands of one size, and the search must stay linear in the marks.
                uint32_t walked = 0;
                for (uint32_t c = head; c != kNoClass && walked < kMaxCandidates;
                     c = next_by_size[c], ++walked) {
                    const Mark& s = marks.marks[symbol_mark[c]];
                    const uint32_t pd =
                        s.pixels > m.pixels ? s.pixels - m.pixels : m.pixels - s.pixels;
                    if (pd >= best || SignatureDistance(signature, signatures[c]) > 2 * best) {
                        continue;
                    }
                    // Centred alignment and the shifts of one pixel around it.
                    const int32_t cx = static_cast<int32_t>(m.width - s.width) / 2;
                    const int32_t cy = static_cast<int32_t>(m.height - s.height) / 2;
                    for (int32_t oy = cy - 1; oy <= cy + 1; ++oy) {
                        for (int32_t ox = cx - 1; ox <= cx + 1; ++ox) {
                            const uint32_t d = MarkDifference(m.bitmap, s.bitmap, ox, oy, best);
                            if (d < best) {
                                best = d;
                                match = MarkMatch{c, ox, oy, 0};
                            }
                        }
                    }
                }
            }
        }
        if (match.class_index != kNoClass) {
            ++members[match.class_index];
            continue;
        }
        // A new class with this mark as its symbol.
        const uint32_t c = count++;
        symbol_mark[c] = i;
        members[c] = 1;
        signatures[c] = signature;
        uint32_t* hash_head = Slot(hashes, hash);
        next_by_hash[c] = *hash_head;
        *hash_head = c;
        uint32_t* size_head = Slot(sizes, SizeKey(m.width, m.height));
        next_by_size[c] = *size_head;
        *size_head = c;
        match = MarkMatch{c, 0, 0, 1};
    }
    release_work();
    auto* symbols =
        static_cast<Bitmap*>(AllocateArray(allocator, size_t{count} + 1, sizeof(Bitmap)));
    if (symbols == nullptr) {
        Release(allocator, matches);
        Release(allocator, symbol_mark);
        Release(allocator, members);
        return FLT_ERR_NO_MEMORY;
    }
    *out = MarkClasses{matches, symbol_mark, members, count, symbols, nullptr};
    CentreClasses(allocator, marks, params, out);
    return BuildPrototypes(allocator, marks, out, params.fixed_symbols);
}

void FreeMarkClasses(const Allocator& allocator, MarkClasses* classes) {
    Release(allocator, classes->matches);
    Release(allocator, classes->symbol_mark);
    Release(allocator, classes->members);
    Release(allocator, classes->symbols);
    Release(allocator, classes->prototype_block);
    *classes = MarkClasses{nullptr, nullptr, nullptr, 0, nullptr, nullptr};
}

}  // namespace jb2
