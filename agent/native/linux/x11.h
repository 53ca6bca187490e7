// The X connections of the native layer. Capture and input share one connection, and every Xlib
// call on it holds `lock()`: the screen source serialises its own calls, but the seam's functions
// are process-wide and a second caller (a benchmark, a test) must not interleave requests with it.
// A facility that needs a connection of its own (the clipboard's selection thread) opens it with
// openOwn(): the process has one X error handler, which keeps each connection's errors apart, and
// the loss of the server ends such a connection instead of the process.
#pragma once

#include <X11/Xlib.h>

#include <mutex>

namespace vlm::x11 {

// The shared connection to $DISPLAY, opened on first use and again after a failed open; null when
// no X server answers. Call with lock() held.
Display* display();
std::unique_lock<std::mutex> lock();

// Installs the layer's X error handler, which records errors for errorTrap instead of ending the
// process (Xlib's default); for connections of their own, such as the dialog windows'.
void catchErrors();

// A connection to $DISPLAY for one thread alone; null when no X server answers. When the server
// goes away, Xlib's calls on it return at once, lost() turns true and the process goes on; the
// owner then closes it with closeOwn().
Display* openOwn();
bool lost(Display* dpy);
void closeOwn(Display* dpy);

// Catches X protocol errors from the requests made on `dpy` while it lives (Xlib's default handler
// would end the process). failed() syncs first, so it sees the errors of every request made so far;
// errors of other connections never count.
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
