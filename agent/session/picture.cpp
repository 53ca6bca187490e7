#include "agent/session/picture.h"

#include "agent/session/pixel_rows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace vlm {

pixelRect pixelRect::unite(const pixelRect& o) const {
  if (o.empty()) return *this;
  if (empty()) return o;
  return {std::min(left, o.left), std::min(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom)};
}

pixelRect pixelRect::intersect(const pixelRect& o) const {
  pixelRect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  return r.empty() ? pixelRect{} : r;
}

namespace {

// The colour of one pixel as 0xBBGGRR (the bytes as they lie, alpha dropped).
static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");
std::uint32_t rgbOf(const std::uint8_t* px) {
  std::uint32_t v;
  std::memcpy(&v, px, 4);
  return v & 0xFFFFFF;
}

// An open-addressing set of colours with room for pictureLimits::colourMax + 1 entries at a low load. Only the
// slots a count filled are cleared afterwards, so a small rectangle costs little.
struct colourTable {
  static constexpr int bits = 14;  // twice pictureLimits::colourMax: the load stays at one half or below
  static constexpr std::uint32_t emptyKey = 0xFFFFFFFF;
  std::vector<std::uint32_t> keys = std::vector<std::uint32_t>(1u << bits, emptyKey);
  std::vector<std::uint16_t> values = std::vector<std::uint16_t>(1u << bits);
  std::vector<std::uint32_t> used;

  // The index of `c`, adding it as `next` when new.
  std::uint16_t find(std::uint32_t c, std::uint16_t next, bool& added) {
    std::uint32_t slot = (c * 0x9E3779B1u) >> (32 - bits);
    while (true) {
      std::uint32_t k = keys[slot];
      if (k == c) {
        added = false;
        return values[slot];
      }
      if (k == emptyKey) {
        keys[slot] = c;
        values[slot] = next;
        used.push_back(slot);
        added = true;
        return next;
      }
      slot = (slot + 1) & ((1u << bits) - 1);
    }
  }
  void clear() {
    for (std::uint32_t s : used) keys[s] = emptyKey;
    used.clear();
  }
};

colourTable& colours() {
  thread_local colourTable t;
  return t;
}

}  // namespace

// Pixels of one colour followed one by one before the row kernel takes over.
constexpr int shortRun = 8;

int colourCount(const rgbaPicture& p, pixelRect r, int limit, palettedPicture* paletted,
                std::vector<std::uint32_t>* found) {
  if (found) found->clear();
  if (!inside(p, r)) return 0;
  colourTable& t = colours();
  limit = std::min(limit, pictureLimits::colourMax);
  const int w = r.width(), h = r.height();
  std::uint8_t* idx = nullptr;
  if (paletted) {
    paletted->width = w, paletted->height = h;
    paletted->index.resize(std::size_t(w) * h);
    idx = paletted->index.data();
  }
  int count = 0;
  const std::uint32_t* keys = t.keys.data();
  const std::uint16_t* values = t.values.data();
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = pixelAt(p, r.left, r.top + y);
    std::uint8_t* out = idx ? idx + std::size_t(y) * w : nullptr;
    for (int x = 0; x < w;) {
      const std::uint32_t c = rgbOf(row + 4 * x);
      // A colour seen before is nearly always in its first slot: a branch the processor predicts.
      const std::uint32_t slot = (c * 0x9E3779B1u) >> (32 - colourTable::bits);
      std::uint16_t index;
      if (keys[slot] == c) [[likely]] {
        index = values[slot];
      } else {
        bool added;
        index = t.find(c, static_cast<std::uint16_t>(count), added);
        if (added && ++count > limit) {
          t.clear();
          return -1;
        }
        if (count > pictureLimits::paletteMax) idx = out = nullptr;  // too many for a palette
      }
      // Screens are mostly runs of one colour: the rest of the run costs no look-up. Short runs
      // (text) are followed here, long ones by the row kernel.
      int run = 1;
      while (run < shortRun && x + run < w && rgbOf(row + 4 * (x + run)) == c) ++run;
      if (run == shortRun && x + run < w)
        run += static_cast<int>(pixelRows::sameRun(row + 4 * (x + run), std::size_t(w - x - run), c));
      if (out) {
        if (run < shortRun) {
          for (int k = 0; k < run; ++k) out[x + k] = std::uint8_t(index);
        } else {
          std::memset(out + x, index, std::size_t(run));
        }
      }
      x += run;
    }
  }
  if (found) {
    found->resize(count);
    for (std::uint32_t slot : t.used) (*found)[t.values[slot]] = t.keys[slot];
  }
  if (paletted) {
    paletted->palette.clear();
    if (count <= pictureLimits::paletteMax) {
      paletted->palette.resize(count);
      for (std::uint32_t slot : t.used) {
        std::uint32_t c = t.keys[slot];  // 0xBBGGRR
        paletted->palette[t.values[slot]] = (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
      }
    } else {
      paletted->index.clear();
    }
  }
  t.clear();
  return count;
}

int unionCount(std::span<const std::vector<std::uint32_t>* const> sets, int limit) {
  colourTable& t = colours();
  limit = std::min(limit, pictureLimits::colourMax);
  int count = 0;
  for (const std::vector<std::uint32_t>* set : sets)
    for (std::uint32_t c : *set) {
      bool added;
      t.find(c, 0, added);
      if (added && ++count > limit) {
        t.clear();
        return -1;
      }
    }
  t.clear();
  return count;
}

bool sideBySide(std::span<const palettedPicture* const> parts, palettedPicture& out) {
  if (parts.empty()) return false;
  const int h = parts[0]->height;
  int w = 0;
  for (const palettedPicture* part : parts) {
    if (part->height != h || part->palette.empty() ||
        part->index.size() != std::size_t(part->width) * std::size_t(part->height))
      return false;
    w += part->width;
  }
  colourTable& t = colours();
  // The colours of all parts first: more than a palette's worth needs no walk over the pixels.
  int count = 0;
  for (const palettedPicture* part : parts)
    for (std::uint32_t c : part->palette) {
      bool added;
      t.find(c, 0, added);
      if (added) ++count;
    }
  t.clear();
  if (count > pictureLimits::paletteMax) return false;
  // Each part's indexes mapped to the whole's, given out in the order in which a walk over the whole
  // picture, row by row, first meets their colours.
  constexpr std::uint16_t unset = 0xFFFF;
  std::vector<std::array<std::uint16_t, 256>> maps(parts.size());
  for (auto& m : maps) m.fill(unset);
  out.width = w, out.height = h;
  out.index.resize(std::size_t(w) * h);
  out.palette.clear();
  for (int y = 0; y < h; ++y) {
    std::uint8_t* o = out.index.data() + std::size_t(y) * w;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const palettedPicture& part = *parts[i];
      const std::uint8_t* in = part.index.data() + std::size_t(y) * part.width;
      std::array<std::uint16_t, 256>& m = maps[i];
      for (int x = 0; x < part.width; ++x) {
        std::uint16_t g = m[in[x]];
        if (g == unset) [[unlikely]] {
          bool added;
          g = t.find(part.palette[in[x]], static_cast<std::uint16_t>(out.palette.size()), added);
          if (added) out.palette.push_back(part.palette[in[x]]);
          m[in[x]] = g;
        }
        o[x] = static_cast<std::uint8_t>(g);
      }
      o += part.width;
    }
  }
  t.clear();
  return true;
}

grayPicture grayOf(const rgbaPicture& p, pixelRect r) {
  grayPicture g;
  if (!inside(p, r)) return g;
  g.width = r.width(), g.height = r.height();
  g.pix.resize(std::size_t(g.width) * g.height);
  std::uint8_t* out = g.pix.data();
  for (int y = 0; y < g.height; ++y) {
    const std::uint8_t* in = pixelAt(p, r.left, r.top + y);
    for (int x = 0; x < g.width; ++x, in += 4)
      *out++ = static_cast<std::uint8_t>((299u * in[0] + 587u * in[1] + 114u * in[2]) / 1000u);
  }
  return g;
}

void downscale(rgbaPicture& out, const rgbaPicture& src, int w, int h) {
  if (w <= 0 || h <= 0 || src.width <= 0 || src.height <= 0 ||
      src.pix.size() < std::size_t(src.width) * src.height * 4) {
    out = {};
    return;
  }
  if (out.width != w || out.height != h) {
    out.width = w, out.height = h;
  }
  out.pix.resize(std::size_t(w) * h * 4);
  // Column bands, widened to one pixel where a band would be empty.
  std::vector<int> x0(w), x1(w);
  for (int j = 0; j < w; ++j) {
    x0[j] = static_cast<int>(std::int64_t(j) * src.width / w);
    x1[j] = std::max(static_cast<int>(std::int64_t(j + 1) * src.width / w), x0[j] + 1);
    x1[j] = std::min(x1[j], src.width);
  }
  std::vector<std::uint64_t> sums(std::size_t(w) * 3);
  for (int i = 0; i < h; ++i) {
    int y0 = static_cast<int>(std::int64_t(i) * src.height / h);
    int y1 = std::min(std::max(static_cast<int>(std::int64_t(i + 1) * src.height / h), y0 + 1), src.height);
    std::fill(sums.begin(), sums.end(), 0);
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* row = pixelAt(src, 0, y);
      for (int j = 0; j < w; ++j) {
        std::uint64_t r = 0, g = 0, b = 0;
        for (int x = x0[j]; x < x1[j]; ++x) r += row[4 * x], g += row[4 * x + 1], b += row[4 * x + 2];
        sums[3 * j] += r, sums[3 * j + 1] += g, sums[3 * j + 2] += b;
      }
    }
    std::uint8_t* o = out.pix.data() + std::size_t(i) * w * 4;
    for (int j = 0; j < w; ++j) {
      std::uint64_t count = std::uint64_t(x1[j] - x0[j]) * (y1 - y0);
      o[4 * j] = static_cast<std::uint8_t>(sums[3 * j] / count);
      o[4 * j + 1] = static_cast<std::uint8_t>(sums[3 * j + 1] / count);
      o[4 * j + 2] = static_cast<std::uint8_t>(sums[3 * j + 2] / count);
      o[4 * j + 3] = 255;
    }
  }
}

}  // namespace vlm
