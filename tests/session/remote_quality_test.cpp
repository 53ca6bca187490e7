/*
 * Pins how a viewer's options and a picture's content decide what a tile is encoded as. The first
 * tests turn a "q" message into options and options into a frame interval; the colour counts that
 * follow supply the palette and the limits that part paletted PNG, full-colour PNG and JPEG. Tests
 * that need the decoded file go through encode(), which puts nine marked bytes in front of it, and
 * then compare pixels, colour type or quality. Downscaling is checked against averages worked out
 * from the source.
 */
#include "agent/session/remote_quality.h"

#include <gtest/gtest.h>

#include <span>

#include "tests/session/picture_check.h"

namespace vlm {
namespace {

using test::noise;
using test::solid;

TEST(PictureOpts, QMessageRules) {
  // A quality outside 20 to 95 refuses the message, while a bad scale or rate is only corrected:
  // scale 0.1 rises to 0.3, and 0, -2 and 1.5 become 1; rates 0 and -1 become 12, and 30 drops to
  // 15.
  struct Case {
    std::int64_t v;
    double sc;
    std::int64_t fps;
    bool valid;
    double scale;
    int maxFPS;
  } cases[] = {
      {19, 1, 12, false, 0, 0},  {96, 1, 12, false, 0, 0},  {20, 1, 12, true, 1, 12},
      {95, 0.5, 7, true, 0.5, 7}, {80, 0.1, 0, true, 0.3, 12}, {80, 0, 30, true, 1, 15},
      {80, 1.5, 1, true, 1, 1},   {80, -2, -1, true, 1, 12},
  };
  for (const Case& c : cases) {
    inputEvent ev;
    ev.t = "q", ev.v = c.v, ev.sc = c.sc, ev.fps = c.fps, ev.tj = 1, ev.gray = 2;
    std::optional<pictureOpts> o = pictureFrom(ev);
    ASSERT_EQ(o.has_value(), c.valid) << c.v;
    if (!o) continue;
    EXPECT_EQ(o->Quality, c.v);
    EXPECT_DOUBLE_EQ(o->Scale, c.scale) << c.sc;
    EXPECT_EQ(o->MaxFPS, c.maxFPS) << c.fps;
    EXPECT_TRUE(o->TextJPEG);
    EXPECT_FALSE(o->Gray);  // only 1 means on
  }
}

TEST(PictureOpts, PaceIsTheFrameRateButNotBelow66ms) {
  using std::chrono::nanoseconds;
  // One second divided by the rate, cut to whole nanoseconds. A rate of 0 counts as 12, and 20
  // would give 50 ms but is held at 66 ms.
  struct Case {
    int fps;
    nanoseconds want;
  } cases[] = {{12, nanoseconds(83'333'333)}, {15, nanoseconds(66'666'666)}, {0, nanoseconds(83'333'333)},
               {1, nanoseconds(1'000'000'000)}, {20, nanoseconds(66'000'000)}};
  for (const Case& c : cases) EXPECT_EQ(pace(pictureOpts{.MaxFPS = c.fps}), c.want) << c.fps;
}

TEST(ColourCount, PaletteInOrderOfFirstAppearance) {
  rgbaPicture p = solid(4, 2, 0x112233);
  test::setPixel(p, 1, 0, 0xFF0000);
  test::setPixel(p, 3, 1, 0x00FF00);
  test::setPixel(p, 0, 1, 0xFF0000);
  palettedPicture pal;
  ASSERT_EQ(colourCount(p, {0, 0, 4, 2}, 4096, &pal), 3);
  EXPECT_EQ(pal.palette, (std::vector<std::uint32_t>{0x112233, 0xFF0000, 0x00FF00}));
  // Indexes run row by row: the red pixels at (1,0) and (0,1) share entry 1 at positions 1 and 4,
  // and green at (3,1) is position 7.
  EXPECT_EQ(pal.index, (std::vector<std::uint8_t>{0, 1, 0, 0, 1, 0, 0, 2}));
  EXPECT_EQ(colourCount(p, {1, 0, 2, 2}, 4096, nullptr), 2);  // a sub-rectangle counts only its own
}

TEST(ColourCount, StopsOverTheLimitAndGivesNoPaletteAbove256) {
  rgbaPicture p = solid(256, 256, 0);
  noise(p, 0, 0, 256, 256, 1000, 7);
  palettedPicture pal;
  EXPECT_EQ(colourCount(p, {0, 0, 256, 256}, 4096, &pal), 1000);
  // An index is one byte, so more than 256 entries could not be addressed; the count is still
  // returned.
  EXPECT_TRUE(pal.palette.empty());
  // The limit is inclusive: 1,000 colours fail at 999 and pass at 1,000.
  EXPECT_EQ(colourCount(p, {0, 0, 256, 256}, 999, &pal), -1);
  EXPECT_EQ(colourCount(p, {0, 0, 256, 256}, 1000, nullptr), 1000);
  // One pixel more than a 256 by 256 tile doubles the limit; four such tiles together do not raise
  // it further.
  EXPECT_EQ(colourLimit(65536), 4096);
  EXPECT_EQ(colourLimit(65537), 8192);
  EXPECT_EQ(colourLimit(4 * 65536), 8192);
}

// The file after the 9-byte header that encodeTile finds in the buffer.
struct tileFile {
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(9, 0xAB);
  // A view into buf, valid only while this tileFile lives and buf is not resized.
  std::span<const std::uint8_t> file() const { return std::span(buf).subspan(9); }
};

tileFile encode(const rgbaPicture& p, pixelRect r, const pictureOpts& o) {
  tileFile t;
  Error e = encodeTile(t.buf, p, r, o);
  EXPECT_FALSE(e) << e.message();
  // The encoder must append after the header space, so the nine marker bytes have to come back
  // untouched.
  EXPECT_EQ(std::vector<std::uint8_t>(t.buf.begin(), t.buf.begin() + 9), std::vector<std::uint8_t>(9, 0xAB));
  return t;
}

TEST(EncodeTile, SingleColourBecomesATinyPalettedPNG) {
  rgbaPicture p = solid(300, 300, 0x3366CC);
  tileFile t = encode(p, {10, 20, 266, 276}, pictureOpts{});
  ASSERT_TRUE(test::isPNG(t.file()));
  // The bound is about 393 bytes for 65,536 pixels.
  EXPECT_LT(double(t.file().size()), 0.3 * 65536 / 50);
  test::decodedPNG d = test::readPNG(t.file());
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.colourType, 3);
  EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(256, 256));
  EXPECT_EQ(d.rgba, solid(256, 256, 0x3366CC).pix);
}

TEST(EncodeTile, PalettedAndFullColourPNGsDecodeToTheRectangle) {
  // Few colours in flat runs (paletted, packed indexes) and a smooth gradient of 257 to 4,096
  // colours (full colour with row filters): both stay PNG and decode to the same pixels.
  rgbaPicture p = solid(300, 200, 0xFFFFFF);
  // The left half cycles through three greys in blocks of 10; in the right rectangle x * 13 + y
  // takes every value from 1950 to 4072, which makes 2,123 colours.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) test::setPixel(p, x, y, x < 150 ? ((x / 10 + y / 10) % 3) * 0x404040 : (x * 13 + y));
  struct Case {
    pixelRect r;
    int colourType;
  } cases[] = {{{3, 5, 150, 197}, 3}, {{150, 0, 299, 199}, 2}};
  for (const Case& c : cases) {
    tileFile t = encode(p, c.r, pictureOpts{});
    ASSERT_TRUE(test::isPNG(t.file()));
    test::decodedPNG d = test::readPNG(t.file());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.colourType, c.colourType);
    rgbaPicture want{c.r.width(), c.r.height(), {}};
    for (int y = c.r.top; y < c.r.bottom; ++y)
      want.pix.insert(want.pix.end(), p.pix.begin() + (y * 300 + c.r.left) * 4, p.pix.begin() + (y * 300 + c.r.right) * 4);
    EXPECT_EQ(d.rgba, want.pix) << c.colourType;
  }
}

TEST(EncodeTile, ChoosesJPEGQualityByContent) {
  rgbaPicture p = solid(256, 512, 0);
  noise(p, 0, 0, 256, 256, 1000, 1);  // misses the full-colour PNG threshold
  noise(p, 0, 256, 256, 256, 0, 2);   // photographic: more than 4,096 colours
  // Photographic tiles keep the quality asked for. The 1,000-colour tile gets 15 more, up to 85:
  // 50 gives 65, 60 gives 75, and 80 stops at 85.
  struct Case {
    const char* name;
    pixelRect r;
    pictureOpts o;
    int quality;
    int colourspace;
  } cases[] = {
      {"1,000 colours at 80", {0, 0, 256, 256}, {.Quality = 80}, 85, TJCS_YCbCr},
      {"1,000 colours at 50", {0, 0, 256, 256}, {.Quality = 50}, 65, TJCS_YCbCr},
      {"photographic at 80", {0, 256, 256, 512}, {.Quality = 80}, 80, TJCS_YCbCr},
      {"photographic in grey", {0, 256, 256, 512}, {.Quality = 60, .Gray = true}, 60, TJCS_GRAY},
      {"1,000 colours in grey", {0, 0, 256, 256}, {.Quality = 60, .Gray = true}, 75, TJCS_GRAY},
  };
  for (const Case& c : cases) {
    tileFile t = encode(p, c.r, c.o);
    ASSERT_TRUE(test::isJPEG(t.file())) << c.name;
    test::decodedJPEG d = test::readJPEG(t.file());
    ASSERT_TRUE(d.ok) << c.name;
    EXPECT_EQ(d.quality, c.quality) << c.name;
    EXPECT_EQ(d.colourspace, c.colourspace) << c.name;
    EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(256, 256)) << c.name;
  }
}

TEST(EncodeTile, PngSmallerKeepsTheSmallerFile) {
  rgbaPicture flat = solid(64, 64, 0x808080);
  rgbaPicture rough = solid(64, 64, 0);
  noise(rough, 0, 0, 64, 64, 200, 3);
  palettedPicture pal;
  // Fills pal, which the second pngSmaller call below takes along with the picture.
  ASSERT_EQ(colourCount(rough, {0, 0, 64, 64}, 4096, &pal), 200);
  std::vector<std::uint8_t> buf(9);
  EXPECT_EQ(pngSmaller(buf, 9, tileImage{&flat, {0, 0, 64, 64}}, 85), smallerPick::png);
  EXPECT_TRUE(test::isPNG(std::span(buf).subspan(9)));
  // Drops the first file, so that the next one starts at byte 9 again.
  buf.resize(9);
  // 200 colours of noise: a JPEG at low quality is far smaller than any lossless file.
  EXPECT_EQ(pngSmaller(buf, 9, tileImage{&rough, {0, 0, 64, 64}, &pal}, 20), smallerPick::jpeg);
  EXPECT_TRUE(test::isJPEG(std::span(buf).subspan(9)));
}

TEST(Downscale, AveragesTheSourceArea) {
  rgbaPicture src = solid(2560, 1600, 0);
  noise(src, 0, 0, 2560, 1600, 0, 9);
  rgbaPicture out;
  downscale(out, src, 1280, 800);
  ASSERT_EQ(std::make_pair(out.width, out.height), std::make_pair(1280, 800));
  for (auto [x, y] : {std::pair{0, 0}, {639, 400}, {1279, 799}}) {
    for (int ch = 0; ch < 3; ++ch) {
      // Halving both sides makes each output pixel the mean of a 2 by 2 block, with the fraction
      // cut off.
      int sum = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) sum += src.pix[((2 * y + dy) * 2560 + 2 * x + dx) * 4 + ch];
      EXPECT_EQ(out.pix[(y * 1280 + x) * 4 + ch], sum / 4) << x << "," << y;
    }
    EXPECT_EQ(out.pix[(y * 1280 + x) * 4 + 3], 255);
  }

  // Odd columns red: a band of 2 columns averages 127, one of 3 columns 85 or 170.
  for (int y = 0; y < 1600; ++y)
    for (int x = 0; x < 2560; ++x) test::setPixel(src, x, y, x % 2 ? 0xFF0000 : 0);
  // A second run at the same size must write into the same memory instead of allocating anew.
  const std::uint8_t* reused = out.pix.data();
  downscale(out, src, 1280, 800);
  EXPECT_EQ(out.pix.data(), reused);
  downscale(out, src, 1000, 700);
  ASSERT_EQ(std::make_pair(out.width, out.height), std::make_pair(1000, 700));
  // Each band spans 2.56 columns, cut to whole ones. Columns 2-4 hold one red of three, 255 / 3 =
  // 85; columns 7-9 hold two, 510 / 3 = 170.
  const int want[] = {127, 85, 127, 170};  // columns 0-1, 2-4, 5-6, 7-9
  for (int j = 0; j < 4; ++j) EXPECT_EQ(out.pix[j * 4], want[j]) << j;
}

TEST(EncodeTile, RefusesARectangleOutsideThePicture) {
  rgbaPicture p = solid(10, 10, 0);
  std::vector<std::uint8_t> buf(9);
  // One column too wide, a left edge before the picture, and a rectangle without width; each must
  // fail and leave the buffer at its nine bytes.
  for (pixelRect r : {pixelRect{0, 0, 11, 10}, pixelRect{-1, 0, 5, 5}, pixelRect{3, 3, 3, 8}}) {
    EXPECT_TRUE(encodeTile(buf, p, r, pictureOpts{}));
    EXPECT_EQ(buf.size(), 9u);
  }
}

}  // namespace
}  // namespace vlm
