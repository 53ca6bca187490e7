// The one X connection of the native layer, shared by capture and input. Every Xlib call holds
// `lock()`: the screen source serialises its own calls, but the seam's functions are process-wide
// and a second caller (a benchmark, a test) must not interleave requests with it.
#pragma once

#include <X11/Xlib.h>

#include <mutex>

namespace vlm::x11 {

// The connection to $DISPLAY, opened on first use and again after a failed open; null when no X
// server answers. Call with lock() held.
Display* display();
std::unique_lock<std::mutex> lock();

// Installs the layer's X error handler, which records errors for errorTrap instead of ending the
// process (Xlib's default); for connections of their own, such as the dialog windows'.
void catchErrors();

// Catches X protocol errors from the requests made while it lives (Xlib's default handler would
// end the process). failed() syncs first, so it sees the errors of every request made so far.
class errorTrap {
 public:
  explicit errorTrap(Display* dpy);
  ~errorTrap();
  bool failed();

 private:
  Display* dpy_;
  unsigned long firstSerial_;
};

// The offset of the main display in root coordinates: global points are root coordinates minus
// this. Set by vlm_displays.
struct origin {
  int x = 0, y = 0;
};
origin& mainOrigin();

}  // namespace vlm::x11
