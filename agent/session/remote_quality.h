// The tile picture codec: how one rectangle of the screen is compressed (PNG, often paletted, or
// JPEG), chosen by the rectangle's colours (picture.h), and the viewer's picture options.
// Everything here is a pure function of its inputs; scratch memory is kept per thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "agent/lib/error.h"
#include "agent/session/picture.h"
#include "agent/session/protocol.h"

namespace vlm {

// Tuning values of the codec.
namespace tileCodec {
constexpr int colourLimitPerTile = 4096;  // colours of one 256x256 tile before it counts as photographic
constexpr int colourLimitMax = pictureLimits::colourMax;  // the same for merged tiles
constexpr int paletteMax = pictureLimits::paletteMax;     // colours of a paletted PNG
constexpr int textQualityRise = 15;  // JPEG quality points above the viewer's for content that is not photographic
constexpr int textQualityMax = 85;   // JPEG quality
constexpr double pngShareRGB = 0.6;      // bytes per pixel a full-colour PNG may take
constexpr double pngSharePalette = 0.3;  // the same for a paletted PNG
constexpr std::size_t headerSize = 9;    // bytes: the kind byte and the rectangle, before the picture file
constexpr auto shortestStep = std::chrono::milliseconds(66);
}  // namespace tileCodec

// The options from a "q" message; none when its quality is out of range (the message is ignored).
std::optional<pictureOpts> pictureFrom(const inputEvent& ev);

// The shortest step of the screen loop at these options.
std::chrono::nanoseconds pace(const pictureOpts& opts);

// The colour count above which a rectangle of `area` pixels counts as photographic.
int colourLimit(std::int64_t area);

// JPEG quality for content that is not photographic.
int textQuality(const pictureOpts& opts);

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
// A rectangle's colours as counted before: colourCount at colourLimit of its area, and its
// paletted form when it has at most 256 colours (without it the count is made again).
struct knownColours {
  int count = 0;
  const palettedPicture* paletted = nullptr;
};
Error encodeTile(std::vector<std::uint8_t>& buf, const rgbaPicture& p, pixelRect r, const pictureOpts& opts,
                 std::optional<knownColours> known);

}  // namespace vlm
