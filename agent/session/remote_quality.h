// The tile picture codec: how one rectangle of the screen is compressed (PNG, often paletted, or
// JPEG), the viewer's picture options, and the shrinking of whole pictures. Everything here is a
// pure function of its inputs; scratch memory is kept per thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "agent/lib/error.h"
#include "agent/session/protocol.h"
#include "agent/session/screen.h"

namespace vlm {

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

// Tuning values of the codec.
namespace tileCodec {
constexpr int colourLimitPerTile = 4096;  // colours of one 256x256 tile before it counts as photographic
constexpr int colourLimitMax = 8192;      // the same for merged tiles
constexpr int paletteMax = 256;
constexpr int textQualityRise = 15;  // JPEG quality above the viewer's for content that is not photographic
constexpr int textQualityMax = 85;
constexpr double pngShareRGB = 0.6;      // bytes per pixel a full-colour PNG may take
constexpr double pngSharePalette = 0.3;  // the same for a paletted PNG
constexpr std::size_t headerSize = 9;    // kind byte and the rectangle, before the picture file
constexpr auto shortestStep = std::chrono::milliseconds(66);
}  // namespace tileCodec

// The options from a "q" message; none when its quality is out of range (the message is ignored).
std::optional<pictureOpts> pictureFrom(const inputEvent& ev);

// The shortest step of the screen loop at these options.
std::chrono::nanoseconds pace(const pictureOpts& opts);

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
// there.
int colourCount(const rgbaPicture& p, pixelRect r, int limit, palettedPicture* paletted);

// The colour count above which a rectangle of `area` pixels counts as photographic.
int colourLimit(std::int64_t area);

// JPEG quality for content that is not photographic.
int textQuality(const pictureOpts& opts);

grayPicture grayOf(const rgbaPicture& p, pixelRect r);

// What a tile file is made from: a rectangle of a picture, its paletted form, or its grey form.
// The paletted form still names the rectangle, whose colours a JPEG of it shows.
struct tileImage {
  const rgbaPicture* picture = nullptr;
  pixelRect rect;
  const palettedPicture* paletted = nullptr;
  const grayPicture* gray = nullptr;
};

// Appends one PNG or JPEG file of the image.
Error appendPNG(std::vector<std::uint8_t>& buf, const tileImage& img);
Error appendJPEG(std::vector<std::uint8_t>& buf, const tileImage& img, int quality);

// How pngSmaller left the buffer.
enum class smallerPick {
  png,   // the PNG stays
  jpeg,  // the JPEG was smaller and replaced it
  none,  // the PNG failed; the buffer is back at `keep` bytes and no JPEG was made
};

// Writes the image as PNG after the first `keep` bytes of `buf`, then as JPEG at `quality`; the
// smaller stays (the PNG when the JPEG fails or is not smaller).
smallerPick pngSmaller(std::vector<std::uint8_t>& buf, std::size_t keep, const tileImage& img, int quality);

// Appends the file of one tile rectangle after the tile message's header, choosing PNG or JPEG
// by the rectangle's colours and the options.
Error encodeTile(std::vector<std::uint8_t>& buf, const rgbaPicture& p, pixelRect r, const pictureOpts& opts);
// The same with the rectangle's colour count already known (colourCount at colourLimit of its area).
Error encodeTile(std::vector<std::uint8_t>& buf, const rgbaPicture& p, pixelRect r, const pictureOpts& opts,
                 std::optional<int> known);

// `src` shrunk to w x h by averaging each destination pixel's area. `out` is reused when it is
// already w x h.
void downscale(rgbaPicture& out, const rgbaPicture& src, int w, int h);

}  // namespace vlm
