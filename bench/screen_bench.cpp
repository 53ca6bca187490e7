// One Frame of a 1920x1080 display from an Xvfb server through the X11 layer: through shared
// memory and through plain XGetImage, the pointer drawn. Needs VELLMOR_TEST_DISPLAY naming an Xvfb
// display whose screen is at least 1920x1080, for example:
//   Xvfb -displayfd 1 -nolisten tcp -screen 0 1920x1080x24 &   (prints the number N)
//   VELLMOR_TEST_DISPLAY=:N build/bench/vellmor-bench --benchmark_filter=Frame
// GB/s counts the RGBA picture written (8.3 MB a frame); the copy out of the server's image reads as
// much again. ms/frame is wall time: it includes the server's own copy into the shared segment.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "agent/lib/clock.h"
#include "agent/native/linux/testing.h"
#include "agent/session/mac_screen.h"
#include "tests/native/x_client.h"

namespace {

void BM_Frame(benchmark::State& state) {
  std::string display = vlm::testing::testDisplay();
  if (display.empty()) {
    state.SkipWithError("VELLMOR_TEST_DISPLAY is not set: start Xvfb and name its display there");
    return;
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  vlm::testing::xClient x;
  if (!x.dpy()) {
    state.SkipWithError("cannot open the display");
    return;
  }
  x.setMonitors({{0, 0, 1920, 1080, true}});
  x.window(0, 0, 1920, 1080, 0x336699);
  x.warpPointer(960, 540);
  bool shm = state.range(0) != 0;
  vlm::x11::useShm(shm);
  auto opened = vlm::openScreen();
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  vlm::screen& s = **opened;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto pic = s.Frame();
    if (!pic.pic || pic.pic->width != 1920 || pic.pic->height != 1080 || vlm::x11::lastCaptureUsedShm() != shm) {
      state.SkipWithError("no 1920x1080 picture through the wanted path");
      break;
    }
    benchmark::DoNotOptimize(pic.pic->pix.data());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double frames = static_cast<double>(state.iterations());
  state.counters["ms/frame"] = seconds * 1000 / frames;
  state.counters["GB/s"] = frames * 1920 * 1080 * 4 / seconds / 1e9;
  state.SetLabel(shm ? "MIT-SHM" : "XGetImage");
}
BENCHMARK(BM_Frame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
