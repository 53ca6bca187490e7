// Pictures that clipboard owners offer in other formats than PNG, made into PNG for the session:
// BMP (with or without its file header) and JPEG. The inputs come from other programs, so every
// size is checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::x11 {

// The largest picture converted, in pixels.
inline constexpr std::size_t clipImageMaxPixels = 32u * 1024u * 1024u;

// w x h RGBA pixels, rows of w * 4 bytes, as a PNG file; none when the encoder fails.
std::optional<std::string> encodePng(const std::uint8_t* rgba, int w, int h);

// An uncompressed BMP of 1, 4, 8, 24 or 32 bits per pixel (bit fields included) as PNG; none when it
// is not one, or it is larger than clipImageMaxPixels.
std::optional<std::string> pngFromBmp(std::string_view bmp);

// A JPEG as PNG; none when it does not decode or is larger than clipImageMaxPixels.
std::optional<std::string> pngFromJpeg(std::string_view jpeg);

}  // namespace vlm::x11
