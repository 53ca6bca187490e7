// The tile path on pictures, rectangles and options made from the input: encodeTile writes one PNG
// or JPEG after the header it was given, and the framer's messages stay inside the picture, cover
// every changed pixel, and leave nothing to send for a picture that did not change.
#include <algorithm>
#include <span>
#include <vector>

#include "agent/session/remote_frame.h"
#include "agent/session/remote_quality.h"
#include "fuzz/check.h"

namespace {

using namespace vlm;

// Reads numbers from the input; past its end everything is 0.
struct reader {
  const std::uint8_t* data;
  std::size_t size, at = 0;
  std::uint32_t byte() { return at < size ? data[at++] : 0; }
  std::uint32_t u16() { return byte() | byte() << 8; }
  int upTo(int n) { return int(u16() % std::uint32_t(n + 1)); }
};

pixelRect rectIn(reader& in, int w, int h) {
  int x = in.upTo(w - 1), y = in.upTo(h - 1);
  return {x, y, x + 1 + in.upTo(w - x - 1), y + 1 + in.upTo(h - y - 1)};
}

// Paints `r` from the input's bytes, drawn from `colours` colours (any colour when 0).
void paint(rgbaPicture& p, pixelRect r, int colours, reader& in) {
  std::uint32_t seed = in.u16() * 2654435761u + 1;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      seed = seed * 1103515245u + 12345u;
      std::uint32_t c = colours ? (seed >> 16) % colours * 0x9E3779u : seed >> 8;
      std::uint8_t* px = p.pix.data() + (std::size_t(y) * p.width + x) * 4;
      px[0] = std::uint8_t(c), px[1] = std::uint8_t(c >> 8), px[2] = std::uint8_t(c >> 16), px[3] = 255;
    }
}

bool isFile(std::span<const std::uint8_t> f) {
  return (f.size() > 8 && f[0] == 0x89 && f[1] == 'P' && f[2] == 'N' && f[3] == 'G') ||
         (f.size() > 3 && f[0] == 0xFF && f[1] == 0xD8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reader in{data, size};
  // Any side up to 8,192 pixels, small ones more often, at most a million pixels in all, so that
  // one run stays short under the fuzzer's instrumentation (tests/session covers 8192 x 8192).
  int w = 1 + in.upTo((1 << in.byte() % 14) - 1);
  int h = 1 + in.upTo((1 << in.byte() % 14) - 1);
  if (std::int64_t(w) * h > (1 << 20)) h = std::max(1, (1 << 20) / w);
  pictureOpts opts;
  std::uint32_t flags = in.byte();
  opts.Quality = 20 + int(in.byte() % 76);
  opts.TextJPEG = flags & 1;
  opts.Gray = flags & 2;
  static constexpr int palettes[] = {1, 2, 5, 200, 300, 5000, 0};

  rgbaPicture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  paint(p, {0, 0, w, h}, palettes[in.byte() % 7], in);
  for (int k = int(in.byte() % 4); k > 0; --k) paint(p, rectIn(in, w, h), palettes[in.byte() % 7], in);

  std::vector<std::uint8_t> buf(9, 0x5A);
  FUZZ_CHECK(!encodeTile(buf, p, rectIn(in, w, h), opts));
  FUZZ_CHECK(std::all_of(buf.begin(), buf.begin() + 9, [](std::uint8_t b) { return b == 0x5A; }));
  FUZZ_CHECK(isFile(std::span(buf).subspan(9)));

  framer f(flags & 4 ? 3 : 1);
  if (flags & 8) f.stuck();  // the smallest budget: frames are cut and resumed
  std::vector<pixelRect> sent;
  auto sink = [&](std::span<const std::uint8_t> m) -> Error {
    FUZZ_CHECK(m.size() > 9 && m[0] == 1 && isFile(m.subspan(9)));
    int x = m[1] | m[2] << 8, y = m[3] | m[4] << 8;
    pixelRect r{x, y, x + (m[5] | m[6] << 8), y + (m[7] | m[8] << 8)};
    FUZZ_CHECK(!r.empty() && r.right <= w && r.bottom <= h);
    sent.push_back(r);
    return {};
  };
  // Sends until a frame is not cut; a frame of the smallest budget sends at least one tile.
  auto settle = [&] {
    for (int i = 0; i < 100000; ++i) {
      framer::result r = f.frame(p, opts, sink);
      FUZZ_CHECK(!r.err);
      if (!f.cut()) return;
      FUZZ_CHECK(r.tiles >= 1);
    }
    FUZZ_CHECK(false);
  };
  settle();
  rgbaPicture before = p;
  sent.clear();
  for (int k = 1 + int(in.byte() % 3); k > 0; --k) paint(p, rectIn(in, w, h), palettes[in.byte() % 7], in);
  if (in.byte() & 1) f.blur(rectIn(in, w, h));
  settle();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::size_t i = (std::size_t(y) * w + x) * 4;
      if (std::equal(p.pix.begin() + i, p.pix.begin() + i + 4, before.pix.begin() + i)) continue;
      FUZZ_CHECK(std::any_of(sent.begin(), sent.end(), [&](const pixelRect& r) {
        return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
      }));
    }
  sent.clear();
  FUZZ_CHECK(f.frame(p, opts, sink).tiles == 0 && sent.empty());

  rgbaPicture small;
  int dw = 1 + in.upTo(std::min(w, 1024) - 1), dh = 1 + in.upTo(std::min(h, 1024) - 1);
  downscale(small, p, dw, dh);
  FUZZ_CHECK(small.width == dw && small.height == dh && small.pix.size() == std::size_t(dw) * dh * 4);
  return 0;
}
