// The video encoder on 1920x1080 pictures at the real-time settings, pinned to one core: a desktop
// sequence (a page of text that scrolls) and a video-like one (moving gradients with grain); and
// the RGBA to 4:2:0 conversion that runs before every frame, beside libswscale's.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "agent/native/linux/yuv.h"
#include "agent/session/video.h"

namespace {

constexpr int W = 1920, H = 1080;
constexpr int scrollPerFrame = 12;  // pixel rows the page moves per frame

// A page of text lines twice the screen's height: dark glyphs on white with a coloured margin.
std::vector<std::uint8_t> textPage() {
  constexpr int pageH = 2 * H;
  std::vector<std::uint8_t> page(static_cast<std::size_t>(W) * pageH * 4, 255);
  std::mt19937 rnd(3);
  std::vector<std::uint16_t> glyphs(64 * 12);  // 64 glyphs of 8 x 12 bits
  for (auto& g : glyphs) g = static_cast<std::uint16_t>(rnd() & 0x7e);
  for (int line = 0; line * 18 + 12 < pageH; ++line) {
    int length = 40 + static_cast<int>(rnd() % 180);
    for (int c = 0; c < length && 120 + c * 8 + 8 < W; ++c) {
      int g = static_cast<int>(rnd() % 64);
      if (g < 10) continue;  // spaces
      for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 8; ++x) {
          if (((glyphs[g * 12 + y] >> x) & 1) == 0) continue;
          std::uint8_t* p = &page[(static_cast<std::size_t>(line * 18 + 3 + y) * W + 120 + c * 8 + x) * 4];
          p[0] = p[1] = p[2] = 30;
        }
      }
    }
  }
  for (int y = 0; y < pageH; ++y) {
    for (int x = 0; x < 100; ++x) {
      std::uint8_t* p = &page[(static_cast<std::size_t>(y) * W + x) * 4];
      p[0] = 40, p[1] = 60, p[2] = 90;
    }
  }
  return page;
}

void desktopFrame(const std::vector<std::uint8_t>& page, int i, vlm::rgbaPicture& pic) {
  int top = (i * scrollPerFrame) % H;
  std::memcpy(pic.pix.data(), page.data() + static_cast<std::size_t>(top) * W * 4, pic.pix.size());
}

void videoFrame(int i, std::mt19937& grain, vlm::rgbaPicture& pic) {
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      std::uint8_t* p = &pic.pix[(static_cast<std::size_t>(y) * W + x) * 4];
      int n = static_cast<int>(grain() & 15);
      p[0] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + 3 * i) * 0.01) + n);
      p[1] = static_cast<std::uint8_t>(128 + 100 * std::sin((y - 2 * i) * 0.013) + n);
      p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + y + 5 * i) * 0.007));
      p[3] = 255;
    }
  }
}

// Runs the encoder on one core when `on`: the software encoders take as many threads as the
// process may use.
struct oneCore {
  cpu_set_t before;
  bool on;
  explicit oneCore(bool on) : on(on) {
    sched_getaffinity(0, sizeof before, &before);
    if (!on) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &before)) {
        CPU_SET(c, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~oneCore() {
    if (on) sched_setaffinity(0, sizeof before, &before);
  }
};

template <bool desktop>
void BM_Encode1080p(benchmark::State& state) {
  oneCore pin(state.range(1) == 1);
  auto enc = vlm::newVideoEncoder(W, H, static_cast<int>(state.range(0)), 30, "h264");
  if (!enc) {
    state.SkipWithError(enc.error().message().c_str());
    return;
  }
  state.SetLabel(vlm::videoEngineOf(**enc));
  std::vector<std::uint8_t> page = desktop ? textPage() : std::vector<std::uint8_t>{};
  std::mt19937 grain(5);
  vlm::rgbaPicture pic{W, H, std::vector<std::uint8_t>(static_cast<std::size_t>(W) * H * 4)};
  std::size_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (desktop) desktopFrame(page, i, pic);
    else videoFrame(i, grain, pic);
    state.ResumeTiming();
    auto f = (*enc)->Encode(pic, false);
    if (!f) {
      state.SkipWithError(f.error().message().c_str());
      break;
    }
    bytes += f->bytes.size();
    ++i;
  }
  state.counters["bytes/frame"] = i > 0 ? static_cast<double>(bytes) / i : 0;
}
// Arguments: kbit/s (1,500 is where the rate controller starts), and 1 for one core (0: every
// core the process may use).
BENCHMARK(BM_Encode1080p<true>)
    ->Name("Encode1080p/desktop")
    ->ArgNames({"kbps", "onecore"})
    ->Args({1500, 1})
    ->Args({4000, 1})
    ->Args({4000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(120);
BENCHMARK(BM_Encode1080p<false>)
    ->Name("Encode1080p/video")
    ->ArgNames({"kbps", "onecore"})
    ->Args({1500, 1})
    ->Args({4000, 1})
    ->Args({4000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(120);

vlm::rgbaPicture convertInput() {
  std::vector<std::uint8_t> page = textPage();
  vlm::rgbaPicture pic{W, H, std::vector<std::uint8_t>(static_cast<std::size_t>(W) * H * 4)};
  desktopFrame(page, 0, pic);
  return pic;
}

void BM_RgbaToI420(benchmark::State& state) {
  vlm::rgbaPicture pic = convertInput();
  std::vector<std::uint8_t> y(W * H), u(W * H / 4), v(W * H / 4);
  for (auto _ : state) {
    vlm::rgbaToI420(pic.pix.data(), W * 4, W, H, y.data(), W, u.data(), W / 2, v.data(), W / 2);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_RgbaToI420)->Unit(benchmark::kMillisecond);

void BM_RgbaToI420Swscale(benchmark::State& state) {
  vlm::rgbaPicture pic = convertInput();
  SwsContext* sws = sws_getContext(W, H, AV_PIX_FMT_RGBA, W, H, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  std::vector<std::uint8_t> y(W * H), u(W * H / 4), v(W * H / 4);
  const std::uint8_t* src[1] = {pic.pix.data()};
  int srcStride[1] = {W * 4};
  std::uint8_t* dst[3] = {y.data(), u.data(), v.data()};
  int dstStride[3] = {W, W / 2, W / 2};
  for (auto _ : state) {
    sws_scale(sws, src, srcStride, 0, H, dst, dstStride);
    benchmark::DoNotOptimize(y.data());
  }
  sws_freeContext(sws);
}
BENCHMARK(BM_RgbaToI420Swscale)->Unit(benchmark::kMillisecond);

}  // namespace
