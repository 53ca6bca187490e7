// Deterministic pictures for the tile benchmarks: a desktop (flat surfaces, window frames, lines of
// anti-aliased text, a few icons), a photograph-like picture (smooth gradients plus noise), and a
// text window that scrolls.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "agent/session/screen.h"

namespace vlm::bench {

inline void put(rgbaPicture& p, int x, int y, int r, int g, int b) {
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) return;
  std::uint8_t* px = p.pix.data() + (std::size_t(y) * p.width + x) * 4;
  px[0] = std::uint8_t(std::clamp(r, 0, 255)), px[1] = std::uint8_t(std::clamp(g, 0, 255));
  px[2] = std::uint8_t(std::clamp(b, 0, 255)), px[3] = 255;
}

inline void fill(rgbaPicture& p, int x0, int y0, int w, int h, std::uint32_t rgb) {
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) put(p, x, y, rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF);
}

// 7 x 13 glyph cells with eight levels of coverage, as a text renderer's grey anti-aliasing gives.
struct glyphSet {
  static constexpr int w = 7, h = 13;
  std::vector<std::uint8_t> cover[64];
  glyphSet() {
    std::mt19937 rng(1234);
    for (auto& g : cover) {
      g.assign(w * h, 0);
      // A few strokes, softened at their edges.
      for (int s = 0; s < 3; ++s) {
        bool vertical = rng() % 2;
        int at = 1 + int(rng() % 5), from = 2 + int(rng() % 4), len = 3 + int(rng() % 6);
        for (int i = from; i < std::min(from + len, vertical ? h - 1 : w); ++i) {
          int x = vertical ? at : i, y = vertical ? i : 3 + at;
          if (x < w && y < h) g[y * w + x] = 7;
          int sx = vertical ? x + 1 : x, sy = vertical ? y : y + 1;
          if (sx < w && sy < h && g[sy * w + sx] < 3) g[sy * w + sx] = std::uint8_t(1 + rng() % 3);
        }
      }
    }
  }
};

// One line of text from `seed`, `fg` on `bg`, into the box from (x, y) `width` pixels wide.
inline void textLine(rgbaPicture& p, int x, int y, int width, std::uint32_t fg, std::uint32_t bg, std::uint32_t seed) {
  static const glyphSet glyphs;
  std::mt19937 rng(seed);
  int fr = fg >> 16 & 0xFF, fgc = fg >> 8 & 0xFF, fb = fg & 0xFF;
  int br = bg >> 16 & 0xFF, bgc = bg >> 8 & 0xFF, bb = bg & 0xFF;
  for (int cx = x; cx + glyphSet::w <= x + width;) {
    if (rng() % 6 == 0) {  // a space between words
      cx += glyphSet::w;
      continue;
    }
    const std::vector<std::uint8_t>& g = glyphs.cover[rng() % 64];
    for (int gy = 0; gy < glyphSet::h; ++gy)
      for (int gx = 0; gx < glyphSet::w; ++gx) {
        int c = g[gy * glyphSet::w + gx];
        if (c) put(p, cx + gx, y + gy, br + (fr - br) * c / 7, bgc + (fgc - bgc) * c / 7, bb + (fb - bb) * c / 7);
      }
    cx += glyphSet::w;
  }
}

// A window: frame, title bar with a soft gradient and its title, a tool row and lines of text.
inline void window(rgbaPicture& p, int x, int y, int w, int h, std::uint32_t seed) {
  fill(p, x - 1, y - 1, w + 2, h + 2, 0x9A9A9A);
  for (int ty = 0; ty < 28; ++ty) fill(p, x, y + ty, w, 1, 0xE8E8E8 - 0x010101 * (ty / 2));
  textLine(p, x + w / 2 - 80, y + 8, 160, 0x202020, 0xE0E0E0, seed);
  fill(p, x, y + 28, w, 32, 0xF3F3F3);
  for (int b = 0; b < 6; ++b) fill(p, x + 8 + b * 36, y + 32, 28, 24, b % 2 ? 0xD0D8E8 : 0xDDDDDD);
  fill(p, x, y + 60, w, h - 60, 0xFFFFFF);
  const std::uint32_t inks[] = {0x000000, 0x1A4FA0, 0xA0281A, 0x207020};
  for (int line = 0; y + 68 + line * 17 + 13 < y + h; ++line)
    textLine(p, x + 10, y + 68 + line * 17, w - 20 - int((seed + line) % 5) * 40, inks[(seed + line) % 4], 0xFFFFFF,
             seed * 131 + line);
}

// A 48 x 48 icon: a rounded square with a radial gradient, many colours.
inline void icon(rgbaPicture& p, int x0, int y0, std::uint32_t seed) {
  int hue = int(seed * 97 % 255);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) {
      double dx = x - 24, dy = y - 20, d = std::sqrt(dx * dx + dy * dy);
      if (std::abs(x - 23.5) > 22 || std::abs(y - 23.5) > 22) continue;
      put(p, x0 + x, y0 + y, hue + int(60 - d * 2), 255 - hue + int(40 - d), 128 + int(70 - d * 3));
    }
}

inline rgbaPicture desktopPicture(int w = 1920, int h = 1080) {
  rgbaPicture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  fill(p, 0, 0, w, h, 0x3A6EA5);
  fill(p, 0, 0, w, 26, 0xECECEC);
  textLine(p, 10, 6, 300, 0x111111, 0xECECEC, 1);
  textLine(p, w - 220, 6, 200, 0x111111, 0xECECEC, 2);
  window(p, 120, 80, 1000, 700, 3);
  window(p, 700, 300, 1100, 720, 4);
  window(p, 200, 640, 560, 400, 5);
  fill(p, 0, 26, 72, h - 26, 0x2A2A2E);
  for (int i = 0; i < 9; ++i) icon(p, 12, 50 + i * 64, i + 1);
  return p;
}

inline rgbaPicture photoPicture(int w = 1920, int h = 1080) {
  rgbaPicture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  std::mt19937 rng(77);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double u = x / double(w), v = y / double(h);
      std::uint32_t n = rng();  // noise of -8 to 7 on each channel
      put(p, x, y, int(128 + 90 * std::sin(3.1 * u + 1.3 * v)) + int(n & 15) - 8,
          int(110 + 80 * std::cos(2.3 * v - 1.7 * u)) + int(n >> 4 & 15) - 8,
          int(90 + 70 * std::sin(4.0 * u * v + 0.5)) + int(n >> 8 & 15) - 8);
    }
  return p;
}

// Frame `i` of a text window scrolling by one line of text (17 pixels) a frame over the desktop.
inline void scrolledDesktop(rgbaPicture& p, int i) {
  const int x = 700, y = 300, w = 1100, h = 720;
  fill(p, x, y + 60, w, h - 60, 0xFFFFFF);
  const std::uint32_t inks[] = {0x000000, 0x1A4FA0, 0xA0281A, 0x207020};
  for (int line = 0; y + 68 + line * 17 + 13 < y + h; ++line) {
    int n = line + i;
    textLine(p, x + 10, y + 68 + line * 17, w - 20 - n % 5 * 40, inks[n % 4], 0xFFFFFF, 4 * 131 + n);
  }
}

}  // namespace vlm::bench
