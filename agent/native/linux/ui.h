// What the dialog windows of `mac-ui` share on X11: a connection of their own, where they go (the
// work area of the main monitor), panels that stay above other windows without taking the focus,
// drawn with Cairo and Pango on the client and shaped with XShape (the test desktops have no
// compositing manager, so transparency is a window's shape, never an alpha channel), and the wait
// for the next event or timer.
//
// The layouts of the dialogs are given in the Mac's terms: points from a window's bottom-left
// corner. macBox turns them into X's top-left pixels (one point is one pixel here).
#pragma once

#include <X11/Xlib.h>
#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace vlm::ui {

struct box {
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

struct colour {
  double r = 0, g = 0, b = 0;
};

// A rectangle given from the bottom-left corner of a window `height` high, from its top left.
constexpr box macBox(int height, int x, int y, int w, int h) { return {x, height - y - h, w, h}; }

// A connection of the dialog's own to $DISPLAY, closed with it.
class connection {
 public:
  connection();
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  Display* dpy() const { return dpy_; }
  explicit operator bool() const { return dpy_ != nullptr; }

 private:
  Display* dpy_;
};

// The primary XRandR monitor, else the first one, in root coordinates; none when no monitor is
// known.
std::optional<box> mainMonitor(Display* dpy);

// Where the dialogs go: the main monitor's part of the work area (_NET_WORKAREA of the current
// desktop; the whole monitor when there is none or it misses the monitor); 0, 0, 1280, 800 when no
// monitor is known.
box placementArea(Display* dpy);

// A top-level window that stays above the others and never takes the focus (override-redirect, so
// no window manager handles it). Its picture is the window's background, so the server repaints it
// on its own.
class panel {
 public:
  // A panel at `where` (root coordinates). One that takes no clicks lets them through to the
  // windows below (an empty input shape).
  panel(Display* dpy, box where, bool takesClicks);
  ~panel();
  panel(const panel&) = delete;
  panel& operator=(const panel&) = delete;

  Window id() const { return win_; }
  const box& where() const { return where_; }

  // Draws the panel's picture with `draw` on a context of the panel's size (origin top left).
  void paint(const std::function<void(cairo_t*)>& draw);
  // Puts part of a picture (0x00RRGGBB pixels, `stride` bytes a row) at (x, y) of the panel.
  void putPixels(const std::uint32_t* px, int stride, int x, int y, int w, int h);
  // Shows the window again with its current picture.
  void refresh();
  // Makes the panel's shape a rounded rectangle of radius `r`.
  void roundCorners(int r);
  // Makes the panel's shape the set bits of a mask (cairo A1 rows, `stride` bytes each) of w x h
  // placed at (x, y); with `add` it is added to the current shape instead of replacing it.
  void shapeMask(const std::uint8_t* bits, int stride, int x, int y, int w, int h, bool add);
  // The panel's whole rectangle as its shape.
  void unshape();
  void move(int x, int y);
  void show();
  void hide();
  void raise();
  bool shown() const { return mapped_; }

 private:
  Display* dpy_;
  box where_;
  Window win_ = 0;
  Pixmap picture_ = 0;
  GC gc_ = nullptr;
  bool mapped_ = false;
};

// Panels that must stay above windows mapped or raised later: keep() raises them again whenever a
// managed window (one that is not override-redirect) is mapped or restacked.
class onTop {
 public:
  explicit onTop(Display* dpy);
  void add(panel* p) { panels_.push_back(p); }
  // Looks at one event; true when it was one of the root's.
  bool keep(const XEvent& ev);

 private:
  Display* dpy_;
  std::vector<panel*> panels_;
};

// ---- Drawing ----

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r);
void fillRounded(cairo_t* cr, const box& b, double r, colour c);

struct textStyle {
  double size = 13;  // pixels
  int weight = 400;  // as CSS: 400 regular, 500 medium, 600 semibold, 700 bold
  colour c{1, 1, 1};
  int lines = 2;     // at most this many lines; the rest is cut with an ellipsis
  bool centred = false;
};

// Draws `text` (UTF-8; line breaks and other control characters count as blanks) in the box, from
// its top: wrapped, cut at its end with an ellipsis, and clipped to the box whatever its length or
// script.
void label(cairo_t* cr, std::string_view text, const box& b, const textStyle& style);

// ---- Waiting ----

using steady = std::chrono::steady_clock;

enum class waited { event, timeout, fd, gone };

// The next event into `ev`, or the deadline, or `fd` (when given) readable, whichever is first;
// gone when the X connection broke.
waited next(Display* dpy, XEvent& ev, std::optional<steady::time_point> deadline, int fd = -1);

}  // namespace vlm::ui
