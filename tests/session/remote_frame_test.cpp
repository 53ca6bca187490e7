#include "agent/session/remote_frame.h"

#include <gtest/gtest.h>

#include <cstring>

#include <random>
#include <span>

#include "tests/session/picture_check.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using test::noise;
using test::solid;

struct tileMsg {
  pixelRect r;
  std::vector<std::uint8_t> bytes;
};

int le16(const std::vector<std::uint8_t>& b, int at) { return b[at] | b[at + 1] << 8; }

// A sink that keeps every message, and can fail the n-th.
struct recorder {
  std::vector<tileMsg> got;
  int failAt = -1;

  framer::sink sink() {
    return [this](std::span<const std::uint8_t> m) -> Error {
      if (int(got.size()) == failAt) {
        failAt = -1;
        return Error("link down");
      }
      std::vector<std::uint8_t> b(m.begin(), m.end());
      EXPECT_EQ(b.at(0), 1);
      int x = le16(b, 1), y = le16(b, 3);
      got.push_back({{x, y, x + le16(b, 5), y + le16(b, 7)}, std::move(b)});
      return {};
    };
  }
  std::vector<pixelRect> rects() const {
    std::vector<pixelRect> r;
    for (const tileMsg& m : got) r.push_back(m.r);
    return r;
  }
};

framer::result frameOf(framer& f, const rgbaPicture& p, recorder& rec, const pictureOpts& o = {}) {
  rec.got.clear();
  framer::result r = f.frame(p, o, rec.sink());
  EXPECT_FALSE(r.err) << r.err.message();
  return r;
}

TEST(Framer, FullHDGridAndFirstFrame) {
  framer f;
  f.setBudget(framing::budgetMax);
  rgbaPicture p = solid(1920, 1080, 0xEEEEEE);
  recorder rec;
  framer::result r = frameOf(f, p, rec);
  EXPECT_EQ(std::make_pair(f.cols(), f.rows()), std::make_pair(8, 5));
  // One colour everywhere: four tiles to a message, two messages to a row.
  ASSERT_EQ(r.tiles, 10);
  EXPECT_EQ(rec.got[8].r, (pixelRect{0, 1024, 1024, 1080}));
  EXPECT_EQ(rec.got[9].r, (pixelRect{1024, 1024, 1920, 1080}));
  std::int64_t bytes = 0;
  for (const tileMsg& m : rec.got) bytes += std::int64_t(m.bytes.size());
  EXPECT_EQ(r.bytes, bytes);
  EXPECT_FALSE(f.cut());

  EXPECT_EQ(frameOf(f, p, rec).tiles, 0);  // nothing changed
}

TEST(Framer, ChangedPixelGivesItsBoxOnTheEightPixelGrid) {
  rgbaPicture old = solid(1920, 1080, 0);
  rgbaPicture now = old;
  test::setPixel(now, 300, 10, 0xFFFFFF);
  EXPECT_EQ(diffBox(now, old, {256, 0, 512, 256}), (pixelRect{296, 8, 304, 16}));
  EXPECT_EQ(diffBox(now, old, {0, 0, 256, 256}), pixelRect{});
  // The box spans every changed row and byte, and stays in the tile.
  test::setPixel(now, 511, 255, 0xFFFFFF);
  test::setPixel(now, 257, 100, 0xFFFFFF);
  EXPECT_EQ(diffBox(now, old, {256, 0, 512, 256}), (pixelRect{256, 8, 512, 256}));
  // The bottom row of tiles is 56 pixels high: its box stops there.
  test::setPixel(now, 5, 1079, 0x010101);
  EXPECT_EQ(diffBox(now, old, {0, 1024, 256, 1080}), (pixelRect{0, 1072, 8, 1080}));

  framer f;
  f.setBudget(framing::budgetMax);
  recorder rec;
  frameOf(f, old, rec);
  frameOf(f, now, rec);
  ASSERT_EQ(rec.rects(), (std::vector<pixelRect>{{256, 8, 512, 256}, {0, 1072, 8, 1080}}));
  test::decodedPNG d = test::readPNG(std::span(rec.got[0].bytes).subspan(9));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(256, 248));
}

TEST(Framer, MergesUpToFourNeighboursOfOneKind) {
  rgbaPicture old = solid(2048, 256, 0);
  framer f;
  f.setBudget(framing::budgetMax);
  recorder rec;
  frameOf(f, old, rec);

  struct Case {
    const char* name;
    std::vector<int> changed;  // columns with a changed pixel
    int rich = -1;             // a column whose change has 300 colours
    std::vector<pixelRect> want;
  } cases[] = {
      {"five in a row",
       {0, 1, 2, 3, 4},
       -1,
       {{0, 0, 776, 8}, {1024, 0, 1032, 8}}},
      {"a kind in between",
       {0, 1, 2, 3, 4},
       2,
       {{0, 0, 264, 8}, {512, 0, 768, 32}, {768, 0, 1032, 8}}},
      {"a gap", {0, 2, 3}, -1, {{0, 0, 8, 8}, {512, 0, 776, 8}}},
  };
  for (const Case& c : cases) {
    rgbaPicture now = old;
    for (int col : c.changed) test::setPixel(now, col * 256 + (col == c.rich ? 0 : 3), 2, 0x00FF00 + col);
    if (c.rich >= 0) noise(now, c.rich * 256, 0, 256, 30, 300, 5);
    frameOf(f, now, rec);
    EXPECT_EQ(rec.rects(), c.want) << c.name;
    frameOf(f, old, rec);  // back to the start for the next case
  }
}

TEST(Framer, PalettedTilesMergeWhileOnePaletteHoldsThemAndFullColourOnesInPairs) {
  rgbaPicture old = solid(1024, 256, 0);
  framer f;
  f.setBudget(framing::budgetMax);
  recorder rec;
  frameOf(f, old, rec);
  // 200 colours in each of the first two tiles: the same ones, then two sets of 200 apart.
  auto fill = [](rgbaPicture& p, int col, std::uint32_t base) {
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) test::setPixel(p, col * 256 + x, y, base + std::uint32_t((x * 7 + y) % 200));
  };
  struct Case {
    const char* name;
    std::uint32_t second;
    std::vector<pixelRect> want;
  } cases[] = {
      {"one palette", 0x100000, {{0, 0, 512, 256}}},
      {"400 colours", 0x800000, {{0, 0, 256, 256}, {256, 0, 512, 256}}},
  };
  for (const Case& c : cases) {
    rgbaPicture now = old;
    fill(now, 0, 0x100000);
    fill(now, 1, c.second);
    frameOf(f, now, rec);
    EXPECT_EQ(rec.rects(), c.want) << c.name;
    for (const tileMsg& m : rec.got) {
      test::decodedPNG d = test::readPNG(std::span(m.bytes).subspan(9));
      ASSERT_TRUE(d.ok) << c.name;
      EXPECT_EQ(d.colourType, 3) << c.name;
    }
    frameOf(f, old, rec);
  }
  // Four full-colour tiles side by side go out two by two.
  rgbaPicture now = old;
  noise(now, 0, 0, 1024, 256, 300, 5);
  frameOf(f, now, rec);
  EXPECT_EQ(rec.rects(), (std::vector<pixelRect>{{0, 0, 512, 256}, {512, 0, 1024, 256}}));
}

TEST(Framer, AFullColourTileGoesOutInStripsThatAPaletteHoldsAndTheRestTogether) {
  rgbaPicture old = solid(256, 256, 0);
  framer f;
  f.setBudget(framing::budgetMax);
  recorder rec;
  frameOf(f, old, rec);
  // 300 colours in rows 0-95, 100 others in rows 96-159, 300 again below: three messages, the
  // middle one paletted, each decoding to its pixels.
  // (Two rows that repeat: small as PNG, where noise would go out as JPEG.)
  rgbaPicture now = old;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      test::setPixel(now, x, y, y >= 96 && y < 160 ? 0x400000 + std::uint32_t((x + 3 * y) % 100)
                                                   : 0x100000 + std::uint32_t((x + 256 * (y % 2)) % 300));
  frameOf(f, now, rec);
  ASSERT_EQ(rec.rects(), (std::vector<pixelRect>{{0, 0, 256, 96}, {0, 96, 256, 160}, {0, 160, 256, 256}}));
  const int types[] = {2, 3, 2};
  for (std::size_t i = 0; i < rec.got.size(); ++i) {
    test::decodedPNG d = test::readPNG(std::span(rec.got[i].bytes).subspan(9));
    ASSERT_TRUE(d.ok) << i;
    EXPECT_EQ(d.colourType, types[i]) << i;
    const pixelRect r = rec.got[i].r;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x)
        ASSERT_EQ(0, std::memcmp(&d.rgba[(std::size_t(y - r.top) * r.width() + (x - r.left)) * 4],
                                 &now.pix[(std::size_t(y) * 256 + x) * 4], 3)) << x << "," << y;
  }
  EXPECT_EQ(frameOf(f, now, rec).tiles, 0);  // all of it is the viewer's

  // The smallest budget cuts a frame after its tile's strips, never between them: a forced tile
  // cut there would start from its first strip again at every frame.
  rgbaPicture wide = solid(512, 256, 0x123456);
  for (int y = 0; y < 256; ++y) std::memcpy(&wide.pix[std::size_t(y) * 512 * 4], &now.pix[std::size_t(y) * 256 * 4], 256 * 4);
  framer small;
  small.setBudget(1);
  EXPECT_EQ(frameOf(small, wide, rec).tiles, 3);
  EXPECT_TRUE(small.cut());
  EXPECT_EQ(rec.rects(), (std::vector<pixelRect>{{0, 0, 256, 96}, {0, 96, 256, 160}, {0, 160, 256, 256}}));
}

// A rectangle of noise whose tile message takes 8,192 to 12,288 bytes: after two of them a frame is
// still under 24,576 bytes, after three it is over.
int tenThousandByteHeight() {
  for (int h = 8; h <= 256; h += 8) {
    rgbaPicture p = solid(256, 256, 0);
    noise(p, 0, 0, 256, h, 0, 11);
    std::vector<std::uint8_t> buf(9);
    if (encodeTile(buf, p, {0, 0, 256, h}, pictureOpts{})) return 0;
    if (buf.size() >= 9000 && buf.size() <= 11000) return h;
  }
  return 0;
}

TEST(Framer, BudgetCutsTheFrameAndTheNextResumesInThatRow) {
  const int h = tenThousandByteHeight();
  ASSERT_GT(h, 0);
  rgbaPicture old = solid(2048, 1024, 0);
  framer f;
  f.setBudget(framing::budgetMax);
  recorder rec;
  frameOf(f, old, rec);
  ASSERT_FALSE(f.cut());

  // Columns 0, 2, 4 and 6 of every row change, so no two changed tiles are neighbours.
  rgbaPicture now = old;
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 8; col += 2) noise(now, col * 256, row * 256, 256, h, 0, 100 + row * 8 + col);
  f.stuck();
  ASSERT_EQ(f.budget(), 24'576);

  std::vector<std::vector<std::pair<int, int>>> want = {
      {{0, 0}, {512, 0}, {1024, 0}}, {{1536, 0}, {0, 256}, {512, 256}}, {{1024, 256}, {1536, 256}, {0, 512}}};
  for (std::size_t step = 0; step < want.size(); ++step) {
    framer::result r = frameOf(f, now, rec);
    std::vector<std::pair<int, int>> at;
    for (const tileMsg& m : rec.got) at.push_back({m.r.left, m.r.top});
    EXPECT_EQ(at, want[step]) << step;
    EXPECT_EQ(r.tiles, 3);
    EXPECT_GE(r.bytes, 24'576);
    EXPECT_TRUE(f.cut());
    EXPECT_EQ(f.startRow(), int(step));
  }
}

TEST(Framer, SendErrorStopsTheFrameAndKeepsWhatWentOut) {
  rgbaPicture p = solid(768, 256, 0);
  for (int col = 0; col < 3; ++col) noise(p, col * 256, 0, 256, 256, col == 1 ? 300 : 0, col);  // kinds 2, 1, 2
  framer f;
  f.setBudget(framing::budgetMax);
  recorder rec;
  rec.failAt = 1;
  framer::result r = f.frame(p, pictureOpts{}, rec.sink());
  EXPECT_EQ(r.err.message(), "link down");
  EXPECT_EQ(r.tiles, 1);
  EXPECT_EQ(rec.rects(), (std::vector<pixelRect>{{0, 0, 256, 256}}));
  frameOf(f, p, rec);
  EXPECT_EQ(rec.rects(), (std::vector<pixelRect>{{256, 0, 512, 256}, {512, 0, 768, 256}}));
}

TEST(Framer, AckedMeasuresTheRateFromLargeFrames) {
  framer f;
  f.acked(10'000, 80ms);
  EXPECT_EQ(f.base(), 80ms);
  EXPECT_EQ(f.budget(), framing::budgetStart);
  EXPECT_EQ(f.rate(), 0);
  f.acked(10'000, 100ms);  // not below the base: it drifts up by a fiftieth
  EXPECT_EQ(f.base(), 81600us);
  f.acked(10'000, 50ms);
  EXPECT_EQ(f.base(), 50ms);

  f.acked(100'000, 150ms);  // base 51 ms, queueing 99 ms
  EXPECT_NEAR(f.rate(), 100'000 / 0.099, 1);
  EXPECT_EQ(f.budget(), std::int64_t(0.8 * f.rate()));
  double before = f.rate();
  f.acked(20'000, 51ms);  // queueing below 20 ms counts as 20 ms: sample 1,000,000
  EXPECT_NEAR(f.rate(), 0.6 * before + 0.4 * 1e6, 1);

  struct Case {
    std::int64_t bytes;
    frameDuration rtt;
    std::int64_t budget;
  } clamps[] = {{20'000, 10s, framing::budgetMin}, {400'000'000, 1ms, framing::budgetMax}};
  for (const Case& c : clamps) {
    framer g;
    g.acked(1'000, 1ms);
    g.acked(c.bytes, c.rtt);
    EXPECT_EQ(g.budget(), c.budget);
  }

  f.stuck();
  EXPECT_EQ(f.rate(), 0);
  EXPECT_EQ(f.budget(), framing::budgetMin);
  f.reset();
  EXPECT_EQ(f.base(), frameDuration::zero());
  EXPECT_EQ(f.budget(), framing::budgetStart);
  EXPECT_TRUE(f.wantsAll());
}

TEST(Framer, BlurForgetAndVideoPictures) {
  rgbaPicture p = solid(1000, 600, 0x202020);
  framer f;
  f.setBudget(framing::budgetMax);
  recorder rec;
  f.blur({0, 0, 100, 100});  // nothing to blur before a picture
  EXPECT_TRUE(f.wantsAll());
  frameOf(f, p, rec);
  EXPECT_FALSE(f.wantsAll());

  f.blur({300, 10, 600, 300});  // columns 1-2, rows 0-1
  frameOf(f, p, rec);
  EXPECT_EQ(rec.rects(), (std::vector<pixelRect>{{256, 0, 768, 256}, {256, 256, 768, 512}}));
  f.blur({900, 500, 5000, 5000});  // clipped to the grid
  frameOf(f, p, rec);
  EXPECT_EQ(rec.rects(), (std::vector<pixelRect>{{768, 256, 1000, 512}, {768, 512, 1000, 600}}));

  f.forget();
  EXPECT_TRUE(f.wantsAll());
  EXPECT_EQ(frameOf(f, p, rec).tiles, 3);  // a row of four tiles is one message

  // A picture that went out as video is the viewer's: only what differs from it is sent.
  rgbaPicture video = solid(1000, 600, 0x202020);
  test::setPixel(video, 40, 40, 0xFFFFFF);
  f.sentAsVideo(video);
  frameOf(f, p, rec);
  EXPECT_EQ(rec.rects(), (std::vector<pixelRect>{{40, 40, 48, 48}}));
}

// Several frames of changing pictures under a small budget: the threaded framer sends the same
// messages in the same order and cuts where one thread does.
TEST(Framer, ThreadsChangeNothingButTheTime) {
  std::mt19937 rng(42);
  framer one(1), four(4);
  for (framer* f : {&one, &four}) f->stuck();
  rgbaPicture p = solid(1500, 900, 0xF0F0F0);
  int cuts = 0;
  for (int step = 0; step < 12; ++step) {
    for (int k = 0; k < 6; ++k) {
      int x = int(rng() % 1400), y = int(rng() % 800), w = 1 + int(rng() % 100), h = 1 + int(rng() % 100);
      int colours = std::vector<int>{1, 3, 300, 0}[rng() % 4];
      noise(p, x, y, w, h, colours, rng());
    }
    recorder a, b;
    frameOf(one, p, a);
    frameOf(four, p, b);
    ASSERT_EQ(a.got.size(), b.got.size()) << step;
    for (std::size_t i = 0; i < a.got.size(); ++i) EXPECT_EQ(a.got[i].bytes, b.got[i].bytes) << step << " " << i;
    EXPECT_EQ(one.cut(), four.cut());
    EXPECT_EQ(one.startRow(), four.startRow());
    cuts += one.cut();
  }
  EXPECT_GT(cuts, 0);  // the budget did cut frames
  EXPECT_LT(cuts, 12);
}

TEST(Sharpener, ChangedRowsAndTiming) {
  sharpener s;
  rgbaPicture p = solid(100, 50, 0);
  EXPECT_EQ(s.changed(p), (pixelRect{0, 0, 100, 50}));
  frameTime t0{};
  s.moved(p, t0 + 1s);
  EXPECT_EQ(s.changed(p), pixelRect{});
  rgbaPicture q = p;
  test::setPixel(q, 10, 5, 0x000001);  // only the blue byte differs
  test::setPixel(q, 30, 7, 0x010000);
  EXPECT_EQ(s.changed(q), (pixelRect{10, 5, 31, 8}));
  EXPECT_EQ(s.changed(solid(10, 10, 0)), (pixelRect{0, 0, 10, 10}));

  EXPECT_FALSE(s.due(t0 + 1249ms));
  EXPECT_TRUE(s.due(t0 + 1250ms));
  s.sent(true);  // cut: still due
  EXPECT_TRUE(s.due(t0 + 2s));
  s.sent(false);
  EXPECT_FALSE(s.due(t0 + 2s));
  s.moved(q, t0 + 2s);
  EXPECT_TRUE(s.due(t0 + 2250ms));

  pixelRect whole{0, 0, 1000, 1000};
  EXPECT_TRUE(sharpener::small({0, 0, 300, 100}, whole));  // 30,000 is 3 %
  EXPECT_FALSE(sharpener::small({0, 0, 301, 100}, whole));
}

TEST(DirtyTrail, BoundingBoxOfTheLastFrames) {
  dirtyTrail t;
  pixelRect whole{0, 0, 1000, 1000};
  EXPECT_TRUE(t.sent(whole).empty());
  t.add({10, 10, 20, 20});
  t.add({100, 50, 120, 60});
  EXPECT_EQ(t.sent(whole), (pixelRect{10, 10, 120, 60}));
  t.add({900, 900, 1100, 1001});
  t.add({0, 0, 1, 1});
  EXPECT_EQ(t.sent(whole), whole);  // over a quarter of the whole; four in the trail: three stay
  t.add({200, 200, 201, 201});
  EXPECT_EQ(t.sent(whole), whole);
  t.add({2, 2, 3, 3});
  EXPECT_EQ(t.sent(whole), whole);  // the large one is still among the four
  t.add({2, 2, 3, 3});
  EXPECT_EQ(t.sent(whole), (pixelRect{0, 0, 201, 201}));
  EXPECT_EQ(t.sent(whole), (pixelRect{2, 2, 201, 201}));  // three left: none dropped now
  EXPECT_EQ(t.sent(whole), (pixelRect{2, 2, 201, 201}));

  dirtyTrail edge;
  edge.add({995, 995, 1010, 1010});
  EXPECT_EQ(edge.sent(whole), (pixelRect{995, 995, 1000, 1000}));
}

TEST(SpeedStats, Report) {
  frameTime t0{};
  speedStats s;
  s.restart(t0);
  s.looks = 4;
  s.capture = 10ms;
  s.encoding = 3ms + 1us;
  pstatsMsg m = s.report(t0 + 2s, false, 0, 1, 1920, 1080);
  EXPECT_EQ(m.fps, 0);
  EXPECT_EQ(m.wait_ms, 0);
  EXPECT_EQ(m.cap_ms, 2.5);
  EXPECT_DOUBLE_EQ(m.enc_ms, 0.75);
  EXPECT_EQ(m.mode, "tiles");

  s.frames = 3;
  s.bytes = 3 * 1024;
  s.waiting = 30ms;
  s.inflightMax = 2;
  m = s.report(t0, true, 900, 1, 8, 6);  // no time passed: counted as a millisecond
  EXPECT_EQ(m.fps, 3000);
  EXPECT_EQ(m.kbs, 3000);
  EXPECT_EQ(m.wait_ms, 10);
  EXPECT_EQ(json::encode(m),
            R"({"type":"pstats","secs":0,"looks":4,"frames":3,"fps":3000,"kbs":3000,"cap_ms":2.5,)"
            R"("scale_ms":0,"enc_ms":0.75,"wait_ms":10,"inflight":1,"inflight_max":2,"kbps":900,)"
            R"("mode":"h264","w":8,"h":6})");
}

}  // namespace
}  // namespace vlm

namespace vlm {
namespace {

// A group's colours are taken from its tiles' counts where they tell them; each message must be
// exactly what encoding its rectangle from the picture alone gives, for merged groups of every kind,
// boxes side by side and boxes of different heights.
TEST(Framer, GroupsCountedFromTheirTilesEncodeAsTheirRectangles) {
  std::mt19937 rng(99);
  rgbaPicture p = solid(1280, 520, 0xFFFFFF);
  framer f;
  f.setBudget(std::int64_t(1) << 40);
  int merged = 0;
  for (int step = 0; step < 6; ++step) {
    if (step == 0) {
      // Rows of four tiles: few colours each but many together, many colours each, photographic.
      for (int c = 0; c < 5; ++c) noise(p, c * 256, 0, 256, 256, 40 + c * 60, rng());
      for (int c = 0; c < 5; ++c) noise(p, c * 256, 256, 256, 264, c < 3 ? 900 : 0, rng());
    } else {
      for (int k = 0; k < 5; ++k)
        noise(p, int(rng() % 1200), int(rng() % 480), 1 + int(rng() % 300), 1 + int(rng() % 60),
              std::vector<int>{2, 90, 250, 700, 0}[rng() % 5], rng());
    }
    for (const pictureOpts& o : {pictureOpts{}, pictureOpts{.Gray = true}}) {
      if (o.Gray) f.forget();
      recorder rec;
      frameOf(f, p, rec, o);
      for (const tileMsg& m : rec.got) {
        merged += m.r.width() > 256;
        std::vector<std::uint8_t> alone(m.bytes.begin(), m.bytes.begin() + 9);
        ASSERT_FALSE(encodeTile(alone, p, m.r, o));
        EXPECT_EQ(m.bytes, alone) << step << " at " << m.r.left << "," << m.r.top << " " << m.r.width() << "x"
                                  << m.r.height();
      }
    }
  }
  EXPECT_GT(merged, 4);

  // Two boxes of 2,048 colours each side by side: 4,096 together, exactly the limit of their
  // 65,536 pixels, one colour more and the group is photographic.
  for (int extra : {0, 1}) {
    rgbaPicture q = solid(512, 256, 0);
    framer g;
    g.setBudget(std::int64_t(1) << 40);
    recorder rec;
    frameOf(g, q, rec);
    for (int y = 0; y < 256; ++y)
      for (int x = 128; x < 384; ++x) {
        int i = (y * 128 + (x - 128) % 128) % 2048 + (x >= 256 ? 2048 : 0);
        if (extra && x == 383 && y == 255) i = 4096;
        test::setPixel(q, x, y, std::uint32_t(i) * 0x9E3779u & 0xFFFFFF);
      }
    frameOf(g, q, rec);
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].r, (pixelRect{128, 0, 384, 256}));
    std::vector<std::uint8_t> alone(rec.got[0].bytes.begin(), rec.got[0].bytes.begin() + 9);
    ASSERT_FALSE(encodeTile(alone, q, rec.got[0].r, pictureOpts{}));
    EXPECT_EQ(rec.got[0].bytes, alone) << extra;
  }
}

}  // namespace
}  // namespace vlm
