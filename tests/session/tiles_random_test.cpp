// The tile path on random pictures, rectangles and options, from one pixel to 8192 x 8192: every
// tile file decodes to its rectangle's size (and to its pixels when it is a PNG without grey), the
// framer's messages cover every changed pixel, and an unchanged picture sends nothing.
#include <gtest/gtest.h>

#include <random>
#include <span>

#include "agent/session/remote_frame.h"
#include "agent/session/remote_quality.h"
#include "tests/session/picture_check.h"

namespace vlm {
namespace {

using test::noise;

std::vector<std::uint8_t> pixelsOf(const rgbaPicture& p, pixelRect r) {
  std::vector<std::uint8_t> out;
  for (int y = r.top; y < r.bottom; ++y)
    out.insert(out.end(), p.pix.begin() + (std::size_t(y) * p.width + r.left) * 4,
               p.pix.begin() + (std::size_t(y) * p.width + r.right) * 4);
  return out;
}

pixelRect randomRect(std::mt19937& rng, int w, int h) {
  // Right and bottom are exclusive, and the rectangle holds at least one pixel and stays inside
  // the picture: with w = 10 and x = 7, right is 8 plus 0 to 2. w and h must be above zero.
  int x = int(rng() % w), y = int(rng() % h);
  return {x, y, x + 1 + int(rng() % (w - x)), y + 1 + int(rng() % (h - y))};
}

void scribble(std::mt19937& rng, rgbaPicture& p, pixelRect r) {
  static const int palettes[] = {1, 2, 7, 250, 400, 6000, 0};
  noise(p, r.left, r.top, r.width(), r.height(), palettes[rng() % 7], rng());
}

void checkFile(const rgbaPicture& p, pixelRect r, const pictureOpts& o, std::span<const std::uint8_t> f) {
  if (test::isPNG(f)) {
    test::decodedPNG d = test::readPNG(f);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(std::make_pair(d.width, d.height), std::make_pair(r.width(), r.height()));
    if (!o.Gray) {
      EXPECT_EQ(d.rgba, pixelsOf(p, r));
    }
    return;
  }
  // JPEG loses detail, so only its size and colour space are compared.
  ASSERT_TRUE(test::isJPEG(f));
  test::decodedJPEG d = test::readJPEG(f);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(r.width(), r.height()));
  EXPECT_EQ(d.colourspace == TJCS_GRAY, o.Gray);
}

TEST(TilesRandom, EncodeTileOnRandomRectangles) {
  std::mt19937 rng(2024);
  for (auto [w, h] : {std::pair{1, 1}, {3, 1}, {1, 7}, {257, 129}, {999, 611}, {8192, 3}, {5, 8192}}) {
    rgbaPicture p = test::solid(w, h, 0x808080);
    for (int k = 0; k < 4; ++k) scribble(rng, p, randomRect(rng, w, h));
    for (int k = 0; k < 12; ++k) {
      pixelRect r = randomRect(rng, w, h);
      pictureOpts o{.Quality = 20 + int(rng() % 76), .TextJPEG = rng() % 2 == 0, .Gray = rng() % 3 == 0};
      // encodeTile appends the file to what the buffer holds. The nine bytes leave room for the
      // tile header whose fields the sink in the next test reads, and subspan(9) skips them.
      std::vector<std::uint8_t> buf(9);
      ASSERT_FALSE(encodeTile(buf, p, r, o)) << w << "x" << h;
      checkFile(p, r, o, std::span(buf).subspan(9));
    }
  }
}

TEST(TilesRandom, FramesCoverEveryChangeAtAnySize) {
  std::mt19937 rng(7);
  for (auto [w, h] : {std::pair{1, 1}, {2, 255}, {257, 257}, {1023, 77}, {8192, 1}, {1, 8192}, {8192, 8192}}) {
    rgbaPicture p = test::solid(w, h, 0x102030);
    // 8192 x 8192 is about 67 million pixels, so it alone counts as huge; it gets one round of
    // changes of at most 300 x 300 pixels.
    const bool huge = std::int64_t(w) * h > 10'000'000;
    framer f(rng() % 2 ? 3 : 1);
    std::vector<pixelRect> sent;
    auto sink = [&](std::span<const std::uint8_t> m) -> Error {
      // The four fields are 16-bit, low byte first, and give position and size; adding them gives
      // the exclusive right and bottom edges. Bytes 1 and 2 read as 1 + 2 * 256 = 513.
      int x = m[1] | m[2] << 8, y = m[3] | m[4] << 8;
      sent.push_back({x, y, x + (m[5] | m[6] << 8), y + (m[7] | m[8] << 8)});
      return {};
    };
    auto settle = [&] {
      // One call may stop early and leave tiles for the next, which cut() reports; the limit turns
      // an endless sequence into a failure.
      for (int i = 0; i < 10000; ++i) {
        framer::result r = f.frame(p, pictureOpts{}, sink);
        EXPECT_FALSE(r.err);
        if (!f.cut()) return;
      }
      ADD_FAILURE() << "frames never finished";
    };
    // The first pass sends the whole picture, so later passes have only changes to send.
    settle();
    for (int step = 0; step < (huge ? 1 : 4); ++step) {
      rgbaPicture before = p;
      // Small changes at full size, so that the huge picture stays quick.
      for (int k = 0; k < 3; ++k) {
        pixelRect r = randomRect(rng, w, h);
        if (huge) r = {r.left, r.top, std::min(r.right, r.left + 300), std::min(r.bottom, r.top + 300)};
        scribble(rng, p, r);
      }
      if (step == 1) f.stuck();
      // Without this the rectangles of the earlier pass would count as cover, and missed changes
      // would go unnoticed.
      sent.clear();
      settle();
      for (const pixelRect& r : sent) ASSERT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= h);
      for (int y = 0; y < h; ++y) {
        // Comparing whole rows first keeps the pixel loop to rows that changed, which matters at
        // 8192 x 8192.
        if (std::memcmp(&p.pix[std::size_t(y) * w * 4], &before.pix[std::size_t(y) * w * 4], std::size_t(w) * 4) == 0)
          continue;
        for (int x = 0; x < w; ++x) {
          std::size_t i = (std::size_t(y) * w + x) * 4;
          if (std::memcmp(&p.pix[i], &before.pix[i], 4) == 0) continue;
          bool covered = false;
          for (const pixelRect& r : sent) covered = covered || (x >= r.left && x < r.right && y >= r.top && y < r.bottom);
          ASSERT_TRUE(covered) << w << "x" << h << " at " << x << "," << y;
        }
      }
      sent.clear();
      EXPECT_EQ(f.frame(p, pictureOpts{}, sink).tiles, 0);
    }
  }
}

}  // namespace
}  // namespace vlm
