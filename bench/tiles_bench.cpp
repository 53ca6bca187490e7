// The tile path: finding nothing in an unchanged frame, whole desktop-like and photograph-like
// frames through the framer on one and more threads, the plain per-tile PNG they are measured
// against, the colour count's early stop, and a scrolling text window.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "agent/session/remote_frame.h"
#include "agent/session/remote_quality.h"
#include "bench/tile_pictures.h"

namespace {

using namespace vlm;

const rgbaPicture& desktop() {
  static const rgbaPicture p = bench::desktopPicture();
  return p;
}
const rgbaPicture& photo() {
  static const rgbaPicture p = bench::photoPicture();
  return p;
}

framer::sink discard() {
  return [](std::span<const std::uint8_t>) { return Error(); };
}

void BM_UnchangedFrame(benchmark::State& state) {
  rgbaPicture p = desktop();
  framer f;
  f.setBudget(framing::budgetMax);
  f.frame(p, pictureOpts{}, discard());
  for (auto _ : state) {
    framer::result r = f.frame(p, pictureOpts{}, discard());
    if (r.tiles != 0) state.SkipWithError("tiles in an unchanged frame");
  }
  // Both pictures are read once.
  state.SetBytesProcessed(state.iterations() * std::int64_t(p.pix.size()) * 2);
}
BENCHMARK(BM_UnchangedFrame)->Unit(benchmark::kMillisecond);

void BM_MemcmpTwoFrames(benchmark::State& state) {
  rgbaPicture a = desktop(), b = desktop();
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(a.pix.data(), b.pix.data(), a.pix.size()));
  state.SetBytesProcessed(state.iterations() * std::int64_t(a.pix.size()) * 2);
}
BENCHMARK(BM_MemcmpTwoFrames)->Unit(benchmark::kMillisecond);

// Every tile of the picture, budget unlimited, on state.range(0) threads.
void wholeFrame(benchmark::State& state, const rgbaPicture& p) {
  framer f(int(state.range(0)));
  framer::result r;
  for (auto _ : state) {
    f.forget();
    f.setBudget(std::int64_t(1) << 40);
    r = f.frame(p, pictureOpts{}, discard());
  }
  state.counters["bytes"] = double(r.bytes);
  state.counters["messages"] = r.tiles;
}
void BM_DesktopFrame(benchmark::State& state) { wholeFrame(state, desktop()); }
void BM_PhotoFrame(benchmark::State& state) { wholeFrame(state, photo()); }
BENCHMARK(BM_DesktopFrame)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PhotoFrame)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: each 256 x 256 grid tile as its own RGB PNG through libspng, zlib level 1.
void BM_PlainPNGPerTile(benchmark::State& state, const rgbaPicture& p) {
  std::int64_t bytes = 0;
  std::vector<std::uint8_t> rgb;
  for (auto _ : state) {
    bytes = 0;
    for (int ty = 0; ty < p.height; ty += 256)
      for (int tx = 0; tx < p.width; tx += 256) {
        int w = std::min(256, p.width - tx), h = std::min(256, p.height - ty);
        rgb.resize(std::size_t(w) * h * 3);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            std::memcpy(&rgb[(std::size_t(y) * w + x) * 3], &p.pix[((std::size_t(ty + y)) * p.width + tx + x) * 4], 3);
        spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
        spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
        spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
        spng_ihdr ihdr{std::uint32_t(w), std::uint32_t(h), 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
        spng_set_ihdr(ctx, &ihdr);
        int err = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
        std::size_t size = 0;
        void* out = err ? nullptr : spng_get_png_buffer(ctx, &size, &err);
        if (!out) state.SkipWithError("libspng failed");
        std::free(out);
        spng_ctx_free(ctx);
        bytes += std::int64_t(size) + 9;
      }
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK_CAPTURE(BM_PlainPNGPerTile, desktop, desktop())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainPNGPerTile, photo, photo())->Unit(benchmark::kMillisecond);

// The colour count of one 256 x 256 tile: photographic (stops at colour 4,097) against a tile of
// 4,000 colours, which is walked to its end.
void BM_ColourCount(benchmark::State& state, bool photographic) {
  rgbaPicture p = photographic ? bench::photoPicture(256, 256) : rgbaPicture{256, 256, {}};
  if (!photographic) {
    p.pix.resize(256 * 256 * 4);
    std::uint32_t s = 1;
    for (std::size_t i = 0; i < p.pix.size(); i += 4) {
      s = s * 1103515245u + 12345u;
      std::uint32_t c = (s >> 8) % 4000 * 0x9E3779u;
      p.pix[i] = std::uint8_t(c), p.pix[i + 1] = std::uint8_t(c >> 8), p.pix[i + 2] = std::uint8_t(c >> 16);
      p.pix[i + 3] = 255;
    }
  }
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = colourCount(p, {0, 0, 256, 256}, 4096, nullptr));
  state.counters["count"] = n;
}
BENCHMARK_CAPTURE(BM_ColourCount, photographic, true)->Unit(benchmark::kMicrosecond);

// Tiles of the desktop: text (short runs) and the flat background.
void BM_ColourCountDesktop(benchmark::State& state, pixelRect r) {
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = colourCount(desktop(), r, 4096, nullptr));
  state.counters["count"] = n;
}
BENCHMARK_CAPTURE(BM_ColourCountDesktop, text, pixelRect{768, 512, 1024, 768})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ColourCountDesktop, flat, pixelRect{1792, 26, 1920, 282})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ColourCount, full_4000_colours, false)->Unit(benchmark::kMicrosecond);

// 60 frames of a text window scrolling by a line each, after a first whole frame; budget unlimited.
void BM_ScrollingText(benchmark::State& state) {
  std::vector<rgbaPicture> frames(60, desktop());
  for (int i = 0; i < 60; ++i) bench::scrolledDesktop(frames[i], i + 1);
  framer f(int(state.range(0)));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.forget();
    f.setBudget(std::int64_t(1) << 40);
    f.frame(desktop(), pictureOpts{}, discard());
    state.ResumeTiming();
    bytes = 0;
    for (const rgbaPicture& p : frames) bytes += f.frame(p, pictureOpts{}, discard()).bytes;
  }
  state.counters["bytes_per_frame"] = double(bytes) / 60;
  state.counters["sec_per_frame"] =
      benchmark::Counter(double(state.iterations()) * 60, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScrollingText)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
