// The generic region templates written out as T.88 6.2.5.3 draws them, for tests that form
// context numbers the plain way: the fixed pixels of each GBTEMPLATE in the order they take the
// context bits (most significant first, raster order), then the AT pixels, A1 first.
#pragma once

#include <cstdint>
#include <vector>

namespace test_support {

struct TemplateOffset {
    int dx;
    int dy;
};

inline const std::vector<TemplateOffset>& FixedTemplatePixels(int gb_template) {
    static const std::vector<TemplateOffset> kPixels[4] = {
        {{-1, -2},
         {0, -2},
         {1, -2},
         {-2, -1},
         {-1, -1},
         {0, -1},
         {1, -1},
         {2, -1},
         {-4, 0},
         {-3, 0},
         {-2, 0},
         {-1, 0}},
        {{-1, -2},
         {0, -2},
         {1, -2},
         {2, -2},
         {-2, -1},
         {-1, -1},
         {0, -1},
         {1, -1},
         {2, -1},
         {-3, 0},
         {-2, 0},
         {-1, 0}},
        {{-1, -2}, {0, -2}, {1, -2}, {-2, -1}, {-1, -1}, {0, -1}, {1, -1}, {-2, 0}, {-1, 0}},
        {{-3, -1}, {-2, -1}, {-1, -1}, {0, -1}, {1, -1}, {-4, 0}, {-3, 0}, {-2, 0}, {-1, 0}},
    };
    return kPixels[gb_template];
}

inline constexpr int kTemplateAtCount[4] = {4, 1, 1, 1};

}  // namespace test_support
