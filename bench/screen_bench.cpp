// One capture of a 1920x1080 display from an Xvfb server through the X11 layer: the whole frame
// through shared memory and through plain XGetImage, the pointer drawn, against one memcpy of the
// frame; and a frame in which one 256x256 area changed, which reads only that area. Needs
// VELLMOR_TEST_DISPLAY naming an Xvfb display whose screen is at least 1920x1080, for example:
//   Xvfb -displayfd 1 -nolisten tcp -screen 0 1920x1080x24 &   (prints the number N)
//   VELLMOR_TEST_DISPLAY=:N build/bench/vellmor-bench --benchmark_filter=Frame
// GB/s counts the RGBA picture written (8.3 MB a frame); the copy out of the server's image reads as
// much again. ms/frame is wall time: it includes the server's own copy into the shared segment.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/lib/clock.h"
#include "agent/native/linux/testing.h"
#include "agent/session/mac_screen.h"
#include "tests/native/x_client.h"

namespace {

// The test display with one 1920x1080 monitor, a window over all of it, and the pointer on it.
std::unique_ptr<vlm::testing::xClient> testScreen(benchmark::State& state, Window* win = nullptr) {
  std::string display = vlm::testing::testDisplay();
  if (display.empty()) {
    state.SkipWithError("VELLMOR_TEST_DISPLAY is not set: start Xvfb and name its display there");
    return nullptr;
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  auto x = std::make_unique<vlm::testing::xClient>();
  if (!x->dpy()) {
    state.SkipWithError("cannot open the display");
    return nullptr;
  }
  x->setMonitors({{0, 0, 1920, 1080, true}});
  Window w = x->window(0, 0, 1920, 1080, 0x336699);
  if (win) *win = w;
  x->warpPointer(960, 540);
  return x;
}

// The whole frame, as every capture was before the screen told its changes.
void BM_Frame(benchmark::State& state) {
  auto x = testScreen(state);
  if (!x) return;
  bool shm = state.range(0) != 0;
  vlm::x11::useShm(shm);
  vlm_display d[VLM_MAX_DISPLAYS];
  if (vlm_displays(d, VLM_MAX_DISPLAYS) < 1 || d[0].w != 1920 || d[0].h != 1080) {
    state.SkipWithError("no 1920x1080 display");
    return;
  }
  std::vector<std::uint8_t> pix(1920 * 1080 * 4);
  for (auto _ : state) {
    int status = 0;
    if (vlm_capture(d, 1, 0, 0, 1920, 1080, pix.data(), 1920, 1080, 1, &status) != 1 ||
        vlm::x11::lastCaptureUsedShm() != shm) {
      state.SkipWithError("no picture through the wanted path");
      break;
    }
    benchmark::DoNotOptimize(pix.data());
  }
  state.counters["GB/s"] = benchmark::Counter(1920.0 * 1080 * 4, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(shm ? "MIT-SHM" : "XGetImage");
}
BENCHMARK(BM_Frame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick of a capture: one copy of the frame (a capture needs two, the server's into the
// shared segment and ours out of it).
void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint8_t> from(1920 * 1080 * 4, 1), to(1920 * 1080 * 4);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.counters["GB/s"] = benchmark::Counter(1920.0 * 1080 * 4, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// One Frame of the screen source after a 256x256 square changed colour; the drawing and the wait
// for its report are not timed.
void BM_FrameOneChangedSquare(benchmark::State& state) {
  Window win = 0;
  auto x = testScreen(state, &win);
  if (!x) return;
  vlm::x11::useShm(true);
  auto opened = vlm::openScreen();
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto& s = dynamic_cast<vlm::macScreen&>(**opened);
  if (!s.changes()) {
    state.SkipWithError("the server does not report damage");
    return;
  }
  s.Frame();
  std::uint64_t pixels = vlm::x11::capturedPixels();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Whatever was reported before is taken first, so that the wait below is for this square.
    s.changes()->tryTake();
    while (!s.Frame().same) s.changes()->tryTake();
    x->fill(win, 400, 300, 256, 256, ++i % 2 ? 0xFF8800 : 0x0088FF);
    auto [ctx, cancel] = vlm::withTimeout(vlm::Context::background(), std::chrono::seconds(2));
    if (!s.changes()->take(ctx)) {
      state.SkipWithError("no damage reported");
      break;
    }
    state.ResumeTiming();
    auto pic = s.Frame();
    if (!pic.pic || pic.same) {
      state.SkipWithError("the change was not captured");
      break;
    }
    benchmark::DoNotOptimize(pic.pic->pix.data());
  }
  state.counters["pixels/frame"] = double(vlm::x11::capturedPixels() - pixels) / double(state.iterations());
  state.SetLabel("the pointer drawn, away from the square");
}
BENCHMARK(BM_FrameOneChangedSquare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
