#include "agent/native/linux/yuv.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace vlm {
namespace {

struct colour {
  const char* name;
  std::uint8_t r, g, b;
  int y, u, v;  // BT.709, limited range
};

const colour colours[] = {
    {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
    {"red", 255, 0, 0, 63, 102, 240},        {"green", 0, 255, 0, 173, 42, 26},
    {"blue", 0, 0, 255, 32, 240, 118},       {"grey", 128, 128, 128, 126, 128, 128},
};

// Two rows of 40 pixels in blocks of 8 (the fast path takes 16 pixels at a time, the rest goes
// the plain way), so every colour is converted by both.
TEST(RgbaToYuv, GivesTheColoursOfBothLayoutsOnEveryPath) {
  constexpr int w = 40, h = 2;
  for (const colour& a : colours) {
    for (const colour& b : colours) {
      std::vector<std::uint8_t> pic(w * h * 4);
      for (int i = 0; i < w * h; ++i) {
        const colour& c = (i % w) / 8 % 2 == 0 ? a : b;
        pic[i * 4] = c.r, pic[i * 4 + 1] = c.g, pic[i * 4 + 2] = c.b, pic[i * 4 + 3] = 255;
      }
      std::vector<std::uint8_t> y(w * h), u(w / 2), v(w / 2), ny(w * h), uv(w);
      rgbaToI420(pic.data(), w * 4, w, h, y.data(), w, u.data(), w / 2, v.data(), w / 2);
      rgbaToNV12(pic.data(), w * 4, w, h, ny.data(), w, uv.data(), w);
      EXPECT_EQ(y, ny);
      for (int x = 0; x < w; ++x) {
        const colour& c = x / 8 % 2 == 0 ? a : b;
        std::string where = std::string(a.name) + "/" + b.name + " x=" + std::to_string(x);
        EXPECT_LE(std::abs(y[x] - c.y), 1) << where;
        EXPECT_EQ(y[x], y[w + x]) << where;
        if (x % 2 != 0) continue;
        EXPECT_LE(std::abs(u[x / 2] - c.u), 1) << where;
        EXPECT_LE(std::abs(v[x / 2] - c.v), 1) << where;
        EXPECT_EQ(uv[x], u[x / 2]) << where;
        EXPECT_EQ(uv[x + 1], v[x / 2]) << where;
      }
    }
  }
}

}  // namespace
}  // namespace vlm
