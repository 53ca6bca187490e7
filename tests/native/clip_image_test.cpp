// The pictures that other programs offer on the clipboard as BMP, made into PNG: the layouts in use,
// and the broken ones, which give nothing.
#include "agent/native/linux/clip_image.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vlm {
namespace {

std::string le32(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)}; }
std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A bitmap header of `size` bytes (40 or more; the masks of the larger ones left at zero).
std::string header(std::uint32_t size, std::int32_t w, std::int32_t h, std::uint16_t bpp, std::uint32_t compression,
                   std::uint32_t colours = 0) {
  std::string s = le32(size) + le32(static_cast<std::uint32_t>(w)) + le32(static_cast<std::uint32_t>(h)) + le16(1) + le16(bpp) +
                  le32(compression) + le32(0) + le32(2835) + le32(2835) + le32(colours) + le32(0);
  s.resize(size, '\0');
  return s;
}

std::string withFileHeader(const std::string& dib, std::uint32_t pixelsAt) {
  return "BM" + le32(static_cast<std::uint32_t>(14 + dib.size())) + le32(0) + le32(pixelsAt) + dib;
}

std::vector<std::uint8_t> pixels(const std::string& png, std::uint32_t* w = nullptr) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx.get(), &ihdr) || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return {};
  std::vector<std::uint8_t> out(size);
  if (spng_decode_image(ctx.get(), out.data(), size, SPNG_FMT_RGBA8, 0)) return {};
  if (w) *w = ihdr.width;
  return out;
}

TEST(ClipImage, BitmapsOfEveryLayoutInUseBecomeThePngOfTheirPixels) {
  const std::string row24a = std::string("\x00\x00\xFF" "\x00\xFF\x00", 6) + std::string(2, '\0');  // red, green; padded to 8
  const std::string row24b = std::string("\xFF\x00\x00" "\xFF\xFF\xFF", 6) + std::string(2, '\0');  // blue, white
  const std::string palette = std::string("\x00\x00\x00\x00" "\x00\x00\xFF\x00", 8);             // black, red
  struct Case {
    const char* name;
    std::string file;
    std::uint32_t width;
    std::vector<std::uint8_t> want;  // RGBA, rows from the top
  } cases[] = {
      {"24 bits, bottom-up, with the file header", withFileHeader(header(40, 2, 2, 24, 0) + row24b + row24a, 54), 2,
       {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}},
      {"24 bits, top-down, the bitmap alone", header(40, 2, -2, 24, 0) + row24a + row24b, 2,
       {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}},
      {"8 bits with a palette of two", header(40, 2, -1, 8, 0, 2) + palette + std::string("\x01\x00\x00\x00", 4), 2,
       {255, 0, 0, 255, 0, 0, 0, 255}},
      {"1 bit", header(40, 3, -1, 1, 0, 2) + palette + std::string("\xA0\x00\x00\x00", 4), 3,
       {255, 0, 0, 255, 0, 0, 0, 255, 255, 0, 0, 255}},
      {"32 bits with bit fields and alpha",
       [] {
         std::string h = header(108, 1, 1, 32, 3);
         h.replace(40, 16, le32(0x00FF0000) + le32(0x0000FF00) + le32(0x000000FF) + le32(0xFF000000));
         return h + le32(0x80112233);
       }(),
       1, {0x11, 0x22, 0x33, 0x80}},
      {"16 bits, five of each", header(40, 1, 1, 16, 0) + le16(0x7C00) + le16(0), 1, {255, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = x11::pngFromBmp(c.file);
    ASSERT_TRUE(png);
    std::uint32_t w = 0;
    EXPECT_EQ(pixels(*png, &w), c.want);
    EXPECT_EQ(w, c.width);
  }
}

TEST(ClipImage, BrokenOrHugeBitmapsGiveNothing) {
  const std::string good = header(40, 2, 2, 24, 0) + std::string(16, '\x7F');
  ASSERT_TRUE(x11::pngFromBmp(good));
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"pixels cut short", good.substr(0, good.size() - 1)},
      {"a header larger than the file", header(40, 2, 2, 24, 0).replace(0, 4, le32(4000)) + std::string(16, '\0')},
      {"pixels said to start beyond the end", withFileHeader(good, 5000)},
      {"run-length compressed", header(40, 2, 2, 8, 1) + std::string(64, '\0')},
      {"no width", header(40, 0, 2, 24, 0) + std::string(16, '\0')},
      {"more pixels than taken", header(40, 65535, 65535, 1, 0) + std::string(1 << 20, '\0')},
      {"a palette that is not there", header(40, 2, 2, 8, 0, 256)},
      {"a JPEG, as a bitmap", "\xFF\xD8\xFF\xE0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(x11::pngFromBmp(c.file));
  }
  EXPECT_FALSE(x11::pngFromJpeg("\xFF\xD8\xFF\xE0 not really"));
  EXPECT_FALSE(x11::pngFromJpeg(good));
}

}  // namespace
}  // namespace vlm
