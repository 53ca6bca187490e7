// The drawing layer: an ink window over the shared area and a small laser window, fed drawing
// commands as JSON lines on standard input.
//
// Without a compositing manager a window cannot be see-through, so the ink window's shape is what
// is drawn (the whole area while the whiteboard is on), and nothing of it takes clicks. Being a
// plain window, the ink is in every capture of the screen, so the technician sees it in the picture.
// The laser must not be: the capture cannot leave a window out, so the laser window names itself
// on the root window (laserProperty) and the capture paints its square over with what was there
// before (laser.cpp).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "agent/native/linux/ink.h"
#include "agent/native/linux/laser.h"
#include "agent/native/linux/ui.h"
#include "agent/native/linux/x11.h"
#include "agent/native/vlm.h"

namespace vlm::ui {
namespace {

using namespace std::chrono_literals;

// Redraws of the ink are at most this often; the commands between them are drawn together.
constexpr auto redrawEvery = 16ms;
// The laser does not show before its window has been known this long, so that a capture running
// meanwhile has a picture without it to take the laser's square from.
constexpr auto laserSettle = 500ms;
constexpr int laserSize = 30, laserDot = 16;
constexpr colour laserRed{1, 0.19, 0.19};

struct dirtyRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool any = false;
  void add(int ax0, int ay0, int ax1, int ay1) {
    if (!any) {
      *this = {ax0, ay0, ax1, ay1, true};
      return;
    }
    x0 = std::min(x0, ax0), y0 = std::min(y0, ay0), x1 = std::max(x1, ax1), y1 = std::max(y1, ay1);
  }
};

class inkWindow {
 public:
  inkWindow(Display* dpy, box area)
      : win_(dpy, area, false),
        canvas_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, area.w, area.h)),
        w_(area.w),
        h_(area.h) {
    win_.shapeMask(nullptr, 0, 0, 0, 0, 0, false);  // nothing drawn yet: no window to see
    win_.show();
  }
  ~inkWindow() { cairo_surface_destroy(canvas_); }

  panel& window() { return win_; }

  // Notes what a command changed.
  void changed(const ink::layer& layer, const ink::change& c) {
    if (c.what == ink::change::all) {
      full_ = true;
    } else if (c.what == ink::change::grew && !full_) {
      const ink::stroke& s = layer.strokes()[c.stroke];
      std::size_t from = c.from - c.from % 2;
      from = from >= 2 ? from - 2 : 0;  // the line from the point before the new ones is new too
      double pad = width(s) / 2 + 2;
      double minX = 1e18, minY = 1e18, maxX = -1e18, maxY = -1e18;
      for (std::size_t i = from; i + 1 < s.p.size(); i += 2) {
        minX = std::min(minX, s.p[i] * w_), maxX = std::max(maxX, s.p[i] * w_);
        minY = std::min(minY, s.p[i + 1] * h_), maxY = std::max(maxY, s.p[i + 1] * h_);
      }
      if (minX > maxX || !std::isfinite(minX + maxX + minY + maxY)) return;
      dirty_.add(clampX(minX - pad), clampY(minY - pad), clampX(maxX + pad + 1), clampY(maxY + pad + 1));
    }
  }

  bool pending() const { return full_ || dirty_.any; }

  void redraw(const ink::layer& layer) {
    if (full_) {
      draw(layer, 0, 0, w_, h_, false);
    } else if (dirty_.any && dirty_.x1 > dirty_.x0 && dirty_.y1 > dirty_.y0) {
      draw(layer, dirty_.x0, dirty_.y0, dirty_.x1 - dirty_.x0, dirty_.y1 - dirty_.y0, true);
    }
    full_ = false;
    dirty_ = {};
  }

 private:
  double width(const ink::stroke& s) const { return std::max(s.w * h_, ink::minWidth); }
  int clampX(double v) const { return static_cast<int>(std::clamp(std::floor(v), 0.0, double(w_))); }
  int clampY(double v) const { return static_cast<int>(std::clamp(std::floor(v), 0.0, double(h_))); }

  // Draws the rectangle afresh from every stroke; its pixels and its part of the shape go to the
  // window. Only ink was added when `grew`, so its shape is added to the one there.
  void draw(const ink::layer& layer, int x, int y, int w, int h, bool grew) {
    cairo_t* cr = cairo_create(canvas_);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    if (layer.board()) {
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
    }
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (const ink::stroke& s : layer.strokes()) {
      const std::vector<double>& p = s.p;
      if (p.size() < 2) continue;
      double pad = width(s) / 2 + 1;
      if (s.maxX * w_ + pad < x || s.minX * w_ - pad > x + w || s.maxY * h_ + pad < y || s.minY * h_ - pad > y + h) continue;
      cairo_new_path(cr);
      cairo_set_line_width(cr, width(s));
      cairo_move_to(cr, p[0] * w_, p[1] * h_);
      if (p.size() == 2) cairo_line_to(cr, p[0] * w_ + 0.1, p[1] * h_);  // a single point shows as a dot
      for (std::size_t j = 3; j < p.size(); j += 2) cairo_line_to(cr, p[j - 1] * w_, p[j] * h_);
      cairo_set_source_rgb(cr, s.colour.r, s.colour.g, s.colour.b);
      cairo_stroke(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(canvas_);

    // A pixel belongs to the window where the ink covers at least half of it; its colour is the
    // ink's, taken back out of the premultiplied alpha.
    const auto* data = cairo_image_surface_get_data(canvas_);
    int stride = cairo_image_surface_get_stride(canvas_);
    int maskStride = cairo_format_stride_for_width(CAIRO_FORMAT_A1, w);
    std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(maskStride) * h);
    for (int row = 0; row < h; row++) {
      const auto* in = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(row + y) * stride) + x;
      auto* units = reinterpret_cast<std::uint32_t*>(mask.data() + static_cast<std::size_t>(row) * maskStride);
      for (int col = 0; col < w; col++) {
        std::uint32_t v = in[col];
        std::uint32_t a = v >> 24;
        if (a < 128) continue;
        auto un = [a](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a); };
        px[static_cast<std::size_t>(row) * w + col] = un((v >> 16) & 0xFF) << 16 | un((v >> 8) & 0xFF) << 8 | un(v & 0xFF);
        units[col / 32] |= 1u << (col % 32);
      }
    }
    win_.putPixels(px.data(), w * 4, x, y, w, h);
    if (layer.board()) {
      win_.unshape();
    } else {
      win_.shapeMask(mask.data(), maskStride, x, y, w, h, grew);
    }
    win_.refresh();
  }

  panel win_;
  cairo_surface_t* canvas_;
  int w_, h_;
  bool full_ = false;
  dirtyRect dirty_;
};

class laserWindow {
 public:
  explicit laserWindow(Display* dpy) : dpy_(dpy), win_(dpy, {0, 0, laserSize, laserSize}, false) {
    // The dot, and around it a ring of every fourth pixel, which reads as a faint glow.
    std::vector<XRectangle> dots;
    const double c = laserSize / 2.0;
    for (int y = 0; y < laserSize; y++)
      for (int x = 0; x < laserSize; x++) {
        double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
        if (d <= laserDot / 2.0 || (d <= c && x % 2 == 0 && y % 2 == 0))
          dots.push_back({static_cast<short>(x), static_cast<short>(y), 1, 1});
      }
    XShapeCombineRectangles(dpy, win_.id(), ShapeBounding, 0, 0, dots.data(), static_cast<int>(dots.size()), ShapeSet,
                            Unsorted);
    win_.paint([](cairo_t* cr) {
      cairo_set_source_rgb(cr, laserRed.r, laserRed.g, laserRed.b);
      cairo_paint(cr);
    });
    x11::publishLaser(dpy, win_.id());
    known_ = steady::now();
  }
  ~laserWindow() { x11::withdrawLaser(dpy_, win_.id()); }

  panel& window() { return win_; }

  void place(bool shown, int x, int y) {
    if (!shown) {
      wanted_ = false;
      if (win_.shown()) win_.hide();
      return;
    }
    win_.move(x - laserSize / 2, y - laserSize / 2);
    wanted_ = true;
    showIfSettled();
  }

  // When the laser waits for its window to settle: the moment it may show.
  std::optional<steady::time_point> waitingUntil() const {
    if (wanted_ && !win_.shown()) return known_ + laserSettle;
    return std::nullopt;
  }

  void showIfSettled() {
    if (wanted_ && !win_.shown() && steady::now() >= known_ + laserSettle) win_.show();
    if (wanted_ && win_.shown()) win_.raise();
  }

 private:
  Display* dpy_;
  panel win_;
  steady::time_point known_;
  bool wanted_ = false;
};

}  // namespace
}  // namespace vlm::ui

using namespace vlm::ui;

extern "C" int vlm_ui_overlay(int x, int y, int w, int h) {
  connection c;
  if (!c || w <= 0 || h <= 0) return 1;
  Display* dpy = c.dpy();
  // The area is in points from the main display's top left.
  box mon = mainMonitor(dpy).value_or(box{});
  box area{mon.x + x, mon.y + y, w, h};
  vlm::ink::layer layer;
  inkWindow inkWin(dpy, area);
  laserWindow laser(dpy);
  onTop top(dpy);
  top.add(&inkWin.window());
  top.add(&laser.window());

  vlm::ink::lineReader lines;
  std::vector<char> buf(vlm::ink::lineLimit);
  steady::time_point lastDraw{};
  auto take = [&](std::string_view line) {
    vlm::ink::change ch = layer.apply(line);
    if (ch.what == vlm::ink::change::laser) {
      laser.place(ch.shown, static_cast<int>(std::lround(area.x + ch.x * area.w)),
                  static_cast<int>(std::lround(area.y + ch.y * area.h)));
    } else {
      inkWin.changed(layer, ch);
    }
  };
  for (;;) {
    std::optional<steady::time_point> deadline = laser.waitingUntil();
    if (inkWin.pending()) {
      auto at = lastDraw + redrawEvery;
      deadline = deadline ? std::min(*deadline, at) : at;
    }
    XEvent ev;
    waited got = next(dpy, ev, deadline, STDIN_FILENO);
    if (got == waited::gone) return 1;
    if (got == waited::fd) {
      ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // the end of the input
      if (n > 0) lines.feed({buf.data(), static_cast<std::size_t>(n)}, take);
    } else if (got == waited::event) {
      top.keep(ev);
    }
    laser.showIfSettled();
    if (inkWin.pending() && steady::now() >= lastDraw + redrawEvery) {
      inkWin.redraw(layer);
      lastDraw = steady::now();
    }
  }
  return 0;
}
