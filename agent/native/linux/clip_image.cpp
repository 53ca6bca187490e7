#include "agent/native/linux/clip_image.h"

#include <spng.h>
#include <turbojpeg.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vlm::x11 {
namespace {

std::uint32_t le32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
std::uint16_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// One channel from a bit field, scaled to 8 bits.
struct channel {
  int shift = 0, bits = 0;
  explicit channel(std::uint32_t mask = 0) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    bits = std::popcount(mask);
    if (bits > 8) {  // keep the top 8 bits
      shift += bits - 8;
      bits = 8;
    }
  }
  std::uint8_t of(std::uint32_t v) const {
    if (bits == 0) return 0;
    std::uint32_t x = (v >> shift) & ((1u << bits) - 1);
    return static_cast<std::uint8_t>(x * 255 / ((1u << bits) - 1));
  }
};

bool sizeOk(std::int64_t w, std::int64_t h) {
  return w > 0 && h > 0 && w <= 65535 && h <= 65535 && static_cast<std::size_t>(w * h) <= clipImageMaxPixels;
}

}  // namespace

std::optional<std::string> encodePng(const std::uint8_t* rgba, int w, int h) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return std::nullopt;
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(w);
  ihdr.height = static_cast<std::uint32_t>(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (spng_set_ihdr(ctx.get(), &ihdr)) return std::nullopt;
  if (spng_encode_image(ctx.get(), rgba, static_cast<std::size_t>(w) * h * 4, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return std::nullopt;
  std::size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf || err) {
    std::free(buf);
    return std::nullopt;
  }
  std::string out(static_cast<const char*>(buf), len);
  std::free(buf);
  return out;
}

std::optional<std::string> pngFromBmp(std::string_view bmp) {
  // The file header (14 bytes, "BM" and the offset of the pixels) is there in files and missing
  // where a program hands over the bitmap alone.
  std::size_t base = 0;
  std::optional<std::size_t> pixelsAt;
  if (bmp.size() >= 14 && bmp.starts_with("BM")) {
    base = 14;
    pixelsAt = le32(bmp, 10);
  }
  if (bmp.size() < base + 40) return std::nullopt;
  std::string_view d = bmp.substr(base);
  const std::uint32_t headerSize = le32(d, 0);
  if (headerSize < 40 || headerSize > d.size()) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le32(d, 4));
  const auto rawHeight = static_cast<std::int32_t>(le32(d, 8));
  const std::uint16_t bpp = le16(d, 14);
  const std::uint32_t compression = le32(d, 16);
  std::uint32_t colours = le32(d, 32);
  const bool topDown = rawHeight < 0;
  const std::int64_t w = width, h = topDown ? -static_cast<std::int64_t>(rawHeight) : rawHeight;
  if (!sizeOk(w, h)) return std::nullopt;

  constexpr std::uint32_t plainRGB = 0, bitFields = 3, alphaBitFields = 6;
  std::uint32_t rMask = 0, gMask = 0, bMask = 0, aMask = 0;
  std::size_t after = headerSize;  // where the masks or the palette begin
  if (compression == bitFields || compression == alphaBitFields) {
    if (bpp != 16 && bpp != 32) return std::nullopt;
    std::size_t masksAt = 40;
    if (headerSize == 40) after += compression == alphaBitFields ? 16 : 12;
    if (d.size() < masksAt + 12) return std::nullopt;
    rMask = le32(d, masksAt), gMask = le32(d, masksAt + 4), bMask = le32(d, masksAt + 8);
    if ((headerSize >= 56 || compression == alphaBitFields) && d.size() >= masksAt + 16) aMask = le32(d, masksAt + 12);
  } else if (compression == plainRGB) {
    if (bpp == 16) rMask = 0x7C00, gMask = 0x03E0, bMask = 0x001F;
    else if (bpp == 24 || bpp == 32) rMask = 0xFF0000, gMask = 0x00FF00, bMask = 0x0000FF;
    else if (bpp != 1 && bpp != 4 && bpp != 8) return std::nullopt;
    // Version 4 and 5 headers may name an alpha mask even for plain pixels.
    if (bpp == 32 && headerSize >= 56) aMask = le32(d, 52);
  } else {
    return std::nullopt;  // run-length and embedded JPEG/PNG bitmaps are not read
  }

  std::vector<std::uint8_t> palette;  // RGBA
  if (bpp <= 8) {
    if (colours == 0 || colours > (1u << bpp)) colours = 1u << bpp;
    if (d.size() < after + static_cast<std::size_t>(colours) * 4) return std::nullopt;
    palette.resize(static_cast<std::size_t>(1u << bpp) * 4, 0);
    for (std::uint32_t i = 0; i < colours; i++) {
      palette[i * 4] = static_cast<std::uint8_t>(d[after + i * 4 + 2]);
      palette[i * 4 + 1] = static_cast<std::uint8_t>(d[after + i * 4 + 1]);
      palette[i * 4 + 2] = static_cast<std::uint8_t>(d[after + i * 4]);
      palette[i * 4 + 3] = 255;
    }
    after += static_cast<std::size_t>(colours) * 4;
  }
  const std::size_t start = pixelsAt ? *pixelsAt - base : after;
  if (pixelsAt && *pixelsAt < base) return std::nullopt;
  const std::size_t stride = (static_cast<std::size_t>(w) * bpp + 31) / 32 * 4;
  if (start > d.size() || (d.size() - start) / stride < static_cast<std::size_t>(h)) return std::nullopt;

  const channel r(rMask), g(gMask), b(bMask), a(aMask);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::int64_t y = 0; y < h; y++) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(d.data() + start + stride * (topDown ? y : h - 1 - y));
    std::uint8_t* out = &rgba[static_cast<std::size_t>(y) * w * 4];
    for (std::int64_t x = 0; x < w; x++, out += 4) {
      if (bpp <= 8) {
        std::size_t bit = static_cast<std::size_t>(x) * bpp;
        unsigned idx = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        std::memcpy(out, &palette[idx * 4], 4);
        continue;
      }
      std::uint32_t v = 0;
      for (int i = 0; i < bpp / 8; i++) v |= static_cast<std::uint32_t>(row[x * (bpp / 8) + i]) << (8 * i);
      out[0] = r.of(v), out[1] = g.of(v), out[2] = b.of(v);
      out[3] = aMask ? a.of(v) : 255;
    }
  }
  return encodePng(rgba.data(), static_cast<int>(w), static_cast<int>(h));
}

std::optional<std::string> pngFromJpeg(std::string_view jpeg) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return std::nullopt;
  int w = 0, h = 0, sub = 0, space = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(tj.get(), in, jpeg.size(), &w, &h, &sub, &space) || !sizeOk(w, h)) return std::nullopt;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  if (tjDecompress2(tj.get(), in, jpeg.size(), rgba.data(), w, w * 4, h, TJPF_RGBA, 0)) return std::nullopt;
  return encodePng(rgba.data(), w, h);
}

}  // namespace vlm::x11
