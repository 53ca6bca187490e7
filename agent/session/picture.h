// Pictures as the tile path sees them: rectangles, the colours of a rectangle with its palette,
// its grey form, and whole pictures shrunk by area averages: the analysis that decides a tile's
// codec, kept apart from the codec itself (remote_quality.h). Pure functions; the colour set is
// kept per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "agent/session/screen.h"

namespace vlm {

namespace pictureLimits {
inline constexpr int paletteMax = 256;  // colours of a paletted picture
inline constexpr int colourMax = 8192;  // colours a count tells apart before it gives up
}  // namespace pictureLimits

// A rectangle of a picture: left, top, right and bottom edges, right and bottom exclusive.
struct pixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;

  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  std::int64_t area() const { return empty() ? 0 : std::int64_t(width()) * height(); }
  // The bounding box of both; an empty side is left out.
  pixelRect unite(const pixelRect& o) const;
  pixelRect intersect(const pixelRect& o) const;
  bool operator==(const pixelRect&) const = default;
};

// Whether `r` is a non-empty rectangle inside the picture, whose pixels are all there.
inline bool inside(const rgbaPicture& p, pixelRect r) {
  return !r.empty() && r.left >= 0 && r.top >= 0 && r.right <= p.width && r.bottom <= p.height &&
         p.pix.size() >= std::size_t(p.width) * p.height * 4;
}

// The first byte of pixel (x, y).
inline const std::uint8_t* pixelAt(const rgbaPicture& p, int x, int y) {
  return p.pix.data() + (std::size_t(y) * p.width + x) * 4;
}

// Up to 256 colours as a palette (0xRRGGBB, in order of first appearance) and one index a pixel.
struct palettedPicture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> palette;
  std::vector<std::uint8_t> index;
};

// One byte of luminance a pixel.
struct grayPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pix;
};

// The number of distinct colours (red, green, blue) in `r`, or -1 as soon as there are more than
// `limit`. With at most 256 colours and `paletted` given, the rectangle's paletted form is written
// there; with `found` given, the colours (0xBBGGRR) in the order of their first appearance (none
// when there were too many).
int colourCount(const rgbaPicture& p, pixelRect r, int limit, palettedPicture* paletted,
                std::vector<std::uint32_t>* found = nullptr);

// The number of distinct colours in all of the sets together (as colourCount's `found`), or -1 as
// soon as there are more than `limit`: the count of rectangles side by side, from theirs.
int unionCount(std::span<const std::vector<std::uint32_t>* const> sets, int limit);

// Paletted pictures of one height as one picture with the first on the left: what colourCount
// would give for their rectangles side by side, palette order included. False when together they
// have more than 256 colours, or the parts do not fit.
bool sideBySide(std::span<const palettedPicture* const> parts, palettedPicture& out);

// The grey form of `r`: (299 R + 587 G + 114 B) / 1000 for each pixel.
grayPicture grayOf(const rgbaPicture& p, pixelRect r);

// `src` shrunk to w x h by averaging each destination pixel's area. `out` is reused when it is
// already w x h.
void downscale(rgbaPicture& out, const rgbaPicture& src, int w, int h);

}  // namespace vlm
