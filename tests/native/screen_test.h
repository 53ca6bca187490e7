// The fixture of the tests that look at the windows the agent shows on the test display: a known
// monitor layout, a plain window under everything, pixels read back from the screen, clicks, and the
// built agent's `mac-ui` run as a child.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/lib/process.h"
#include "tests/native/x_client.h"

namespace vlm::testing {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The main monitor on the right: the windows go by it, not by the screen.
inline const std::vector<xMonitor> monitors = {{0, 0, 1440, 900, false}, {1440, 0, 1920, 1080, true}};
inline constexpr int mainX = 1440, mainW = 1920, mainH = 1080;
inline constexpr unsigned long desk = 0x205080;  // the window under everything

using rgb = std::array<int, 3>;
inline constexpr rgb navy{15, 28, 46}, red{204, 28, 33}, green{33, 178, 102}, lostRed{219, 51, 51}, alert{237, 237, 240};
inline constexpr rgb deskRGB{0x20, 0x50, 0x80};

inline bool near(const rgb& a, const rgb& b) {
  for (int i = 0; i < 3; i++)
    if (std::abs(a[i] - b[i]) > 2) return false;
  return true;
}

class screenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testDisplay().empty()) GTEST_SKIP() << "VELLMOR_TEST_DISPLAY is not set: scripts/test starts Xvfb and names it there";
    ::setenv("DISPLAY", testDisplay().c_str(), 1);
    x = std::make_unique<xClient>();
    ASSERT_NE(x->dpy(), nullptr);
    x->setMonitors(monitors);
    XDeleteProperty(x->dpy(), DefaultRootWindow(x->dpy()), XInternAtom(x->dpy(), "_NET_WORKAREA", False));
    x->window(0, 0, 3360, 1080, desk);
    x->warpPointer(10, 1070);
  }
  void TearDown() override {
    if (x) XDeleteProperty(x->dpy(), DefaultRootWindow(x->dpy()), XInternAtom(x->dpy(), "_NET_WORKAREA", False));
  }

  rgb pixel(int px, int py) {
    XImage* img = XGetImage(x->dpy(), DefaultRootWindow(x->dpy()), px, py, 1, 1, AllPlanes, ZPixmap);
    if (!img) return {-1, -1, -1};
    unsigned long v = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)};
  }
  // Waits until the screen shows `want` at the point, looking again every 20 ms, at most `limit`.
  bool shows(int px, int py, rgb want, std::chrono::milliseconds limit = 10s) {
    for (auto end = steady::now() + limit;; std::this_thread::sleep_for(20ms)) {
      if (near(pixel(px, py), want)) return true;
      if (steady::now() > end) return false;
    }
  }
  void click(int px, int py) {
    XTestFakeMotionEvent(x->dpy(), -1, px, py, CurrentTime);
    XTestFakeButtonEvent(x->dpy(), 1, True, CurrentTime);
    XTestFakeButtonEvent(x->dpy(), 1, False, CurrentTime);
    XSync(x->dpy(), False);
  }

  // `mac-ui` with `args`, its answer on a pipe.
  static Process dialog(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = VELLMOR_AGENT_PATH;
    args.insert(args.begin(), "mac-ui");
    spec.args = std::move(args);
    spec.out = Stdio::pipe;
    auto p = Process::start(spec);
    EXPECT_TRUE(p) << p.error().message();
    return std::move(*p);
  }
  // Everything the dialog printed, once it has ended (at most `limit`), and its exit status.
  static std::pair<std::string, int> answer(Process& p, std::chrono::milliseconds limit = 10s) {
    std::string out;
    char buf[256];
    for (auto end = steady::now() + limit; steady::now() < end;) {
      pollfd f{p.stdoutPipe().get(), POLLIN, 0};
      if (::poll(&f, 1, 100) <= 0) continue;
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    auto status = p.waitFor(limit);
    return {out, status ? status->code : -99};
  }

  std::unique_ptr<xClient> x;
};

}  // namespace vlm::testing
