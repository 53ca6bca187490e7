#include "agent/native/linux/laser.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/native/linux/x11.h"
#include "agent/native/vlm.h"

namespace vlm::x11 {
namespace {

// The last picture of each display slot, kept only while a laser exists.
struct copy {
  std::vector<char> data;
  int rx = 0, ry = 0, w = 0, h = 0, bpl = 0;
};
copy copies[VLM_MAX_DISPLAYS];

void dropCopies() {
  for (copy& c : copies) c = copy{};
}

// The window that `prop` of `win` names, or 0.
Window named(Display* dpy, Window win, Atom prop) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  Window out = 0;
  if (XGetWindowProperty(dpy, win, prop, 0, 1, False, XA_WINDOW, &actual, &format, &n, &after, &data) == Success &&
      data && format == 32 && n == 1)
    out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return out;
}

}  // namespace

void publishLaser(Display* dpy, Window laser) {
  Atom prop = XInternAtom(dpy, laserProperty, False);
  auto* id = reinterpret_cast<unsigned char*>(&laser);
  XChangeProperty(dpy, laser, prop, XA_WINDOW, 32, PropModeReplace, id, 1);
  XChangeProperty(dpy, DefaultRootWindow(dpy), prop, XA_WINDOW, 32, PropModeReplace, id, 1);
  XFlush(dpy);
}

void withdrawLaser(Display* dpy, Window laser) {
  Atom prop = XInternAtom(dpy, laserProperty, False);
  // Only our own name: a later overlay may have put its laser there.
  if (named(dpy, DefaultRootWindow(dpy), prop) == laser) XDeleteProperty(dpy, DefaultRootWindow(dpy), prop);
  XFlush(dpy);
}

laserScrub::laserScrub(Display* dpy) : dpy_(dpy) {
  Atom prop = XInternAtom(dpy, laserProperty, True);
  Window w = prop == None ? 0 : named(dpy, DefaultRootWindow(dpy), prop);
  if (w) {
    errorTrap trap(dpy);
    Window self = named(dpy, w, prop);
    if (!trap.failed() && self == w) laser_ = w;
  }
  if (!laser_) {
    dropCopies();
    return;
  }
  before_ = where();
}

std::optional<laserScrub::square> laserScrub::where() {
  XWindowAttributes a{};
  errorTrap trap(dpy_);
  Status ok = XGetWindowAttributes(dpy_, laser_, &a);
  if (trap.failed() || !ok || a.map_state != IsViewable) return std::nullopt;
  return square{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
}

void laserScrub::clean(int slot, XImage* img, int rx, int ry) {
  if (!laser_ || slot < 0 || slot >= VLM_MAX_DISPLAYS || !img || img->bits_per_pixel != 32) return;
  // The laser may have moved while the image was read: both places are painted over.
  std::optional<square> after = where();
  copy& last = copies[slot];
  bool same = last.w == img->width && last.h == img->height && last.rx == rx && last.ry == ry &&
              last.bpl == img->bytes_per_line;
  if (same) {
    for (const auto& sq : {before_, after}) {
      if (!sq) continue;
      int x0 = std::max(sq->x - rx, 0), x1 = std::min(sq->x + sq->w - rx, img->width);
      int y0 = std::max(sq->y - ry, 0), y1 = std::min(sq->y + sq->h - ry, img->height);
      for (int y = y0; y < y1; y++) {
        std::size_t at = static_cast<std::size_t>(y) * img->bytes_per_line + static_cast<std::size_t>(x0) * 4;
        if (x1 > x0) std::memcpy(img->data + at, last.data.data() + at, static_cast<std::size_t>(x1 - x0) * 4);
      }
    }
  }
  std::size_t bytes = static_cast<std::size_t>(img->bytes_per_line) * img->height;
  last.data.assign(img->data, img->data + bytes);
  last.rx = rx, last.ry = ry, last.w = img->width, last.h = img->height, last.bpl = img->bytes_per_line;
  before_ = after;
}

}  // namespace vlm::x11
