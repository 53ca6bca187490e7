// The row kernels' SIMD forms against the plain one, and the tile path as a whole on each form:
// the same bytes, message for message, on desktop-like, photographic, scrolling and random pictures.
#include "agent/session/pixel_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>

#include "agent/session/remote_frame.h"
#include "bench/tile_pictures.h"
#include "tests/session/picture_check.h"

namespace vlm {
namespace {

using pixelRows::path;

// The forms this processor runs, the plain one first.
std::vector<path> forms() {
  std::vector<path> out{path::scalar};
  if (pixelRows::best() >= path::ssse3) out.push_back(path::ssse3);
  if (pixelRows::best() >= path::avx2) out.push_back(path::avx2);
  return out;
}

struct restoreForm {
  ~restoreForm() { pixelRows::use(pixelRows::best()); }
};

TEST(PixelRows, EveryFormGivesThePlainAnswer) {
  restoreForm restore;
  std::mt19937 rng(11);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = trial < 100 ? std::size_t(trial) : 1 + rng() % 3000, skip = rng() % 4;
    std::vector<std::uint8_t> px((n + skip) * 4);
    for (auto& b : px) b = std::uint8_t(rng());
    // A run of one colour (with any alpha) up to a random pixel, so that every length of run is met.
    const std::uint32_t c = rng() & 0xFFFFFF;
    const std::size_t run = n ? rng() % (n + 1) : 0;
    for (std::size_t i = 0; i < run; ++i)
      for (int k = 0; k < 3; ++k) px[(skip + i) * 4 + k] = std::uint8_t(c >> (8 * k));
    const std::uint8_t* in = px.data() + skip * 4;

    // The same bytes with none, one or two changed, at any place: where the two first and last differ.
    const std::size_t bytes = n * 4;
    std::vector<std::uint8_t> other(in, in + bytes);
    std::size_t wantFirst = bytes, wantLast = 0;
    for (unsigned k = rng() % 3; bytes && k > 0; --k) {
      const std::size_t at = rng() % bytes;
      other[at] ^= std::uint8_t(1 + rng() % 255);
      wantFirst = std::min(wantFirst, at), wantLast = std::max(wantLast, at + 1);
    }

    pixelRows::use(path::scalar);
    std::vector<std::uint8_t> plain(n * 3 + 1, 0xEE);
    pixelRows::packRGB(in, n, plain.data());
    const std::size_t plainRun = pixelRows::sameRun(in, n, c);
    ASSERT_GE(plainRun, run);
    for (path f : forms()) {
      pixelRows::use(f);
      std::vector<std::uint8_t> got(n * 3 + 1, 0xEE);  // the byte after the end stays untouched
      pixelRows::packRGB(in, n, got.data());
      ASSERT_EQ(got, plain) << pixelRows::name(f) << " n=" << n;
      ASSERT_EQ(pixelRows::sameRun(in, n, c), plainRun) << pixelRows::name(f) << " n=" << n;
      ASSERT_EQ(pixelRows::firstDiff(in, other.data(), bytes), wantFirst) << pixelRows::name(f) << " n=" << n;
      ASSERT_EQ(pixelRows::lastDiff(in, other.data(), bytes), wantLast) << pixelRows::name(f) << " n=" << n;
    }
  }
}

// Every message of frames of `pictures` in turn, through a framer of `threads`.
std::vector<std::vector<std::uint8_t>> messages(const std::vector<rgbaPicture>& pictures, const pictureOpts& o,
                                                int threads) {
  std::vector<std::vector<std::uint8_t>> out;
  framer f(threads);
  f.setBudget(std::int64_t(1) << 40);
  for (const rgbaPicture& p : pictures)
    EXPECT_FALSE(f.frame(p, o, [&](std::span<const std::uint8_t> m) {
                   out.emplace_back(m.begin(), m.end());
                   return Error();
                 }).err);
  return out;
}

TEST(PixelRows, TilesAreTheSameBytesOnEveryForm) {
  restoreForm restore;
  std::vector<std::vector<rgbaPicture>> sets;
  sets.push_back({bench::desktopPicture(), bench::photoPicture(777, 555)});
  std::vector<rgbaPicture> scroll(4, bench::desktopPicture());
  for (int i = 0; i < 4; ++i) bench::scrolledDesktop(scroll[i], i + 1);
  sets.push_back(scroll);
  std::mt19937 rng(5);
  std::vector<rgbaPicture> random;
  rgbaPicture p = test::solid(1100, 700, 0xFAFAFA);
  for (int step = 0; step < 4; ++step) {
    for (int k = 0; k < 8; ++k)
      test::noise(p, int(rng() % 1000), int(rng() % 600), 1 + int(rng() % 100), 1 + int(rng() % 100),
                  std::vector<int>{1, 2, 5, 17, 200, 300, 5000, 0}[rng() % 8], rng());
    random.push_back(p);
  }
  sets.push_back(random);
  for (const pictureOpts& o : {pictureOpts{}, pictureOpts{.TextJPEG = true}, pictureOpts{.Gray = true}})
    for (const auto& pictures : sets) {
      pixelRows::use(path::scalar);
      const auto plain = messages(pictures, o, 1);
      ASSERT_FALSE(plain.empty());
      for (path f : forms()) {
        pixelRows::use(f);
        EXPECT_EQ(messages(pictures, o, 1), plain) << pixelRows::name(f);
        EXPECT_EQ(messages(pictures, o, 4), plain) << pixelRows::name(f) << " on 4 threads";
      }
    }
}

}  // namespace
}  // namespace vlm
