// Reading back the tile files the codec writes, with decoders of its own (libspng, TurboJPEG), and
// the deterministic pictures the tile tests draw on.
#pragma once

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "agent/session/screen.h"

namespace vlm::test {

inline bool isPNG(std::span<const std::uint8_t> f) {
  static constexpr std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return f.size() >= 8 && std::memcmp(f.data(), sig, 8) == 0;
}
inline bool isJPEG(std::span<const std::uint8_t> f) { return f.size() >= 3 && f[0] == 0xFF && f[1] == 0xD8; }

struct decodedPNG {
  bool ok = false;
  int width = 0, height = 0, colourType = -1, bitDepth = 0;
  std::vector<std::uint8_t> rgba;
};

inline decodedPNG readPNG(std::span<const std::uint8_t> f) {
  decodedPNG d;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_set_png_buffer(ctx, f.data(), f.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    d.rgba.resize(size);
    d.ok = spng_decode_image(ctx, d.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
    d.width = int(ihdr.width), d.height = int(ihdr.height);
    d.colourType = ihdr.color_type, d.bitDepth = ihdr.bit_depth;
  }
  spng_ctx_free(ctx);
  return d;
}

struct decodedJPEG {
  bool ok = false;
  int width = 0, height = 0, colourspace = -1;
  int quality = 0;  // the quality whose luminance table the file carries, 0 when none matches
  std::vector<std::uint8_t> rgba;
};

// The standard luminance quantisation table, scaled the usual way for a quality.
inline std::vector<int> lumaTable(int quality) {
  static constexpr int base[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                   14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                   18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                   49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<int> t(64);
  for (int i = 0; i < 64; ++i) t[i] = std::clamp((base[i] * scale + 50) / 100, 1, 255);
  std::sort(t.begin(), t.end());
  return t;
}

inline decodedJPEG readJPEG(std::span<const std::uint8_t> f) {
  decodedJPEG d;
  // The first quantisation table (8-bit) after a DQT marker, compared in sorted order so that the
  // zig-zag order of the file does not matter.
  for (std::size_t i = 2; i + 4 + 64 < f.size(); ++i) {
    if (f[i] != 0xFF || f[i + 1] != 0xDB) continue;
    std::vector<int> t(f.begin() + i + 5, f.begin() + i + 5 + 64);
    std::sort(t.begin(), t.end());
    for (int q = 1; q <= 100 && d.quality == 0; ++q)
      if (lumaTable(q) == t) d.quality = q;
    break;
  }
  tjhandle h = tjInitDecompress();
  int sub = 0, cs = 0;
  if (tjDecompressHeader3(h, f.data(), f.size(), &d.width, &d.height, &sub, &cs) == 0) {
    d.colourspace = cs;
    d.rgba.resize(std::size_t(d.width) * d.height * 4);
    d.ok = tjDecompress2(h, f.data(), f.size(), d.rgba.data(), d.width, 0, d.height, TJPF_RGBA, 0) == 0;
  }
  tjDestroy(h);
  return d;
}

// A picture of one colour.
inline rgbaPicture solid(int w, int h, std::uint32_t rgb) {
  rgbaPicture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::size_t i = 0; i < p.pix.size(); i += 4) {
    p.pix[i] = std::uint8_t(rgb >> 16), p.pix[i + 1] = std::uint8_t(rgb >> 8), p.pix[i + 2] = std::uint8_t(rgb);
    p.pix[i + 3] = 255;
  }
  return p;
}

inline void setPixel(rgbaPicture& p, int x, int y, std::uint32_t rgb) {
  std::uint8_t* px = p.pix.data() + (std::size_t(y) * p.width + x) * 4;
  px[0] = std::uint8_t(rgb >> 16), px[1] = std::uint8_t(rgb >> 8), px[2] = std::uint8_t(rgb), px[3] = 255;
}

// Fills a rectangle with pixels drawn from `colours` random colours (all colours when 0).
inline void noise(rgbaPicture& p, int x0, int y0, int w, int h, int colours, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> set(colours);
  for (int i = 0; i < colours; ++i) set[i] = (std::uint32_t(i) * 0x9E3779u + 0x102030u) & 0xFFFFFF;  // odd factor: distinct
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x)
      setPixel(p, x, y, colours > 0 ? set[rng() % colours] : rng() & 0xFFFFFF);
}

}  // namespace vlm::test
