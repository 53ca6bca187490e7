#include "agent/native/linux/ui.h"

#include "agent/native/linux/x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <pango/pangocairo.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace vlm::ui {

namespace {

constexpr box fallbackArea{0, 0, 1280, 800};

// Reads a list of 32-bit values of `prop` on `win`; empty when absent.
std::vector<long> cardinals(Display* dpy, Window win, const char* prop) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(dpy, win, XInternAtom(dpy, prop, False), 0, 1024, False, XA_CARDINAL, &actual, &format,
                         &n, &after, &data) == Success &&
      data && format == 32) {
    auto* v = reinterpret_cast<long*>(data);  // format 32 comes as longs
    out.assign(v, v + n);
  }
  if (data) XFree(data);
  return out;
}

box intersect(const box& a, const box& b) {
  int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// The standard 32-bit TrueColor layout, which takes cairo's pixels as they are.
bool plainLayout(Display* dpy) {
  Visual* v = DefaultVisual(dpy, DefaultScreen(dpy));
  return DefaultDepth(dpy, DefaultScreen(dpy)) >= 24 && v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 &&
         v->blue_mask == 0xFF && ImageByteOrder(dpy) == LSBFirst;
}

unsigned long pixelOf(Visual* v, std::uint32_t rgb) {
  auto chan = [](unsigned long mask, std::uint32_t c) -> unsigned long {
    if (!mask) return 0;
    int shift = std::countr_zero(mask);
    unsigned long max = mask >> shift;
    return ((c * max + 127) / 255) << shift;
  };
  return chan(v->red_mask, (rgb >> 16) & 0xFF) | chan(v->green_mask, (rgb >> 8) & 0xFF) | chan(v->blue_mask, rgb & 0xFF);
}

// Text of one paragraph: control characters (line breaks among them) become blanks, so a text
// can never take more lines than its label allows.
std::string oneParagraph(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7F) ch = ' ';
  }
  return out;
}

}  // namespace

connection::connection() : dpy_(XOpenDisplay(nullptr)) {
  // A request that fails (a window gone, focus refused) is no reason for the dialog to end.
  if (dpy_) x11::catchErrors();
}
connection::~connection() {
  if (dpy_) XCloseDisplay(dpy_);
}

std::optional<box> mainMonitor(Display* dpy) {
  int ev = 0, er = 0;
  if (!XRRQueryExtension(dpy, &ev, &er)) return std::nullopt;
  int n = 0;
  XRRMonitorInfo* mons = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
  std::optional<box> out;
  for (int i = 0; i < n; i++)
    if (mons[i].primary || !out) {
      out = box{mons[i].x, mons[i].y, mons[i].width, mons[i].height};
      if (mons[i].primary) break;
    }
  if (mons) XRRFreeMonitors(mons);
  return out;
}

box placementArea(Display* dpy) {
  auto mon = mainMonitor(dpy);
  if (!mon || mon->w <= 0 || mon->h <= 0) return fallbackArea;
  Window root = DefaultRootWindow(dpy);
  std::vector<long> areas = cardinals(dpy, root, "_NET_WORKAREA");
  std::vector<long> desk = cardinals(dpy, root, "_NET_CURRENT_DESKTOP");
  std::size_t d = desk.empty() || desk[0] < 0 ? 0 : static_cast<std::size_t>(desk[0]);
  if (areas.size() < (d + 1) * 4) d = 0;
  if (areas.size() >= 4) {
    box work{static_cast<int>(areas[d * 4]), static_cast<int>(areas[d * 4 + 1]), static_cast<int>(areas[d * 4 + 2]),
             static_cast<int>(areas[d * 4 + 3])};
    box both = intersect(*mon, work);
    if (both.w > 0 && both.h > 0) return both;
  }
  return *mon;
}

// ---- panel ----

panel::panel(Display* dpy, box where, bool takesClicks) : dpy_(dpy), where_(where) {
  int scr = DefaultScreen(dpy);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = BlackPixel(dpy, scr);
  a.event_mask = takesClicks ? ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask |
                                   KeyPressMask | StructureNotifyMask
                             : StructureNotifyMask;
  win_ = XCreateWindow(dpy, DefaultRootWindow(dpy), where.x, where.y, static_cast<unsigned>(std::max(1, where.w)),
                       static_cast<unsigned>(std::max(1, where.h)), 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  // For window lists and tools that look at windows: what this one is, and that it wants no focus.
  XClassHint cls{const_cast<char*>("vellmor-ui"), const_cast<char*>("Vellmor")};
  XSetClassHint(dpy, win_, &cls);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(dpy, win_, &hints);
  Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  Atom notification = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
  XChangeProperty(dpy, win_, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&notification), 1);
  if (!takesClicks) XShapeCombineRectangles(dpy, win_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  picture_ = XCreatePixmap(dpy, win_, static_cast<unsigned>(std::max(1, where.w)), static_cast<unsigned>(std::max(1, where.h)),
                           static_cast<unsigned>(DefaultDepth(dpy, scr)));
  gc_ = XCreateGC(dpy, picture_, 0, nullptr);
  XSetWindowBackgroundPixmap(dpy, win_, picture_);
}

panel::~panel() {
  if (gc_) XFreeGC(dpy_, gc_);
  if (picture_) XFreePixmap(dpy_, picture_);
  if (win_) XDestroyWindow(dpy_, win_);
  XFlush(dpy_);
}

void panel::paint(const std::function<void(cairo_t*)>& draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, where_.w, where_.h);
  cairo_t* cr = cairo_create(s);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  putPixels(reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s)), cairo_image_surface_get_stride(s), 0,
            0, where_.w, where_.h);
  cairo_surface_destroy(s);
  refresh();
}

void panel::putPixels(const std::uint32_t* px, int stride, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  int scr = DefaultScreen(dpy_);
  Visual* vis = DefaultVisual(dpy_, scr);
  int depth = DefaultDepth(dpy_, scr);
  if (plainLayout(dpy_)) {
    XImage* img = XCreateImage(dpy_, vis, static_cast<unsigned>(depth), ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<std::uint32_t*>(px)), static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 32, stride);
    if (img && img->bits_per_pixel == 32) {
      XPutImage(dpy_, picture_, gc_, img, 0, 0, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
      img->data = nullptr;  // the pixels are the caller's
      XDestroyImage(img);
      return;
    }
    if (img) {
      img->data = nullptr;
      XDestroyImage(img);
    }
  }
  // Any other visual: pixel by pixel into an image of the server's own layout.
  XImage* img = XCreateImage(dpy_, vis, static_cast<unsigned>(depth), ZPixmap, 0, nullptr, static_cast<unsigned>(w),
                             static_cast<unsigned>(h), 32, 0);
  if (!img) return;
  img->data = static_cast<char*>(std::calloc(static_cast<std::size_t>(img->bytes_per_line) * h, 1));
  for (int row = 0; row < h; row++) {
    const std::uint32_t* in = reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const std::uint8_t*>(px) +
                                                                     static_cast<std::size_t>(row) * stride);
    for (int col = 0; col < w; col++) XPutPixel(img, col, row, pixelOf(vis, in[col] & 0xFFFFFF));
  }
  XPutImage(dpy_, picture_, gc_, img, 0, 0, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XDestroyImage(img);  // frees the data too
}

void panel::refresh() {
  XClearWindow(dpy_, win_);
  XFlush(dpy_);
}

void panel::roundCorners(int r) {
  // One rectangle per row where the corners curve, one for the straight middle.
  std::vector<XRectangle> rows;
  int w = where_.w, h = where_.h;
  r = std::clamp(r, 0, std::min(w, h) / 2);
  for (int row = 0; row < r; row++) {
    double dy = r - row - 0.5;
    int inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, double(r) * r - dy * dy))));
    auto width = static_cast<unsigned short>(std::max(0, w - 2 * inset));
    rows.push_back({static_cast<short>(inset), static_cast<short>(row), width, 1});
    rows.push_back({static_cast<short>(inset), static_cast<short>(h - 1 - row), width, 1});
  }
  rows.push_back({0, static_cast<short>(r), static_cast<unsigned short>(w), static_cast<unsigned short>(std::max(0, h - 2 * r))});
  XShapeCombineRectangles(dpy_, win_, ShapeBounding, 0, 0, rows.data(), static_cast<int>(rows.size()), ShapeSet, Unsorted);
}

void panel::shapeMask(const std::uint8_t* bits, int stride, int x, int y, int w, int h, bool add) {
  if (w <= 0 || h <= 0) {
    if (!add) XShapeCombineRectangles(dpy_, win_, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    return;
  }
  Pixmap mask = XCreatePixmap(dpy_, win_, static_cast<unsigned>(w), static_cast<unsigned>(h), 1);
  GC gc = XCreateGC(dpy_, mask, 0, nullptr);
  // Cairo's A1 rows: 32-bit units of the machine's byte order, the first pixel in the lowest bit.
  XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 1, XYBitmap, 0,
                             reinterpret_cast<char*>(const_cast<std::uint8_t*>(bits)), static_cast<unsigned>(w),
                             static_cast<unsigned>(h), 32, stride);
  img->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
  img->bitmap_bit_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
  img->bitmap_unit = 32;
  XSetForeground(dpy_, gc, 1);
  XSetBackground(dpy_, gc, 0);
  XPutImage(dpy_, mask, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  img->data = nullptr;
  XDestroyImage(img);
  XFreeGC(dpy_, gc);
  XShapeCombineMask(dpy_, win_, ShapeBounding, x, y, mask, add ? ShapeUnion : ShapeSet);
  XFreePixmap(dpy_, mask);
}

void panel::unshape() { XShapeCombineMask(dpy_, win_, ShapeBounding, 0, 0, None, ShapeSet); }

void panel::move(int x, int y) {
  where_.x = x;
  where_.y = y;
  XMoveWindow(dpy_, win_, x, y);
}

void panel::show() {
  XMapRaised(dpy_, win_);
  mapped_ = true;
  XFlush(dpy_);
}

void panel::hide() {
  XUnmapWindow(dpy_, win_);
  mapped_ = false;
  XFlush(dpy_);
}

void panel::raise() {
  XRaiseWindow(dpy_, win_);
  XFlush(dpy_);
}

onTop::onTop(Display* dpy) : dpy_(dpy) {
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask | PropertyChangeMask);
}

bool onTop::keep(const XEvent& ev) {
  Window w = 0;
  bool managed = false;
  if (ev.type == MapNotify && ev.xmap.event == DefaultRootWindow(dpy_)) {
    w = ev.xmap.window;
    managed = !ev.xmap.override_redirect;
  } else if (ev.type == ConfigureNotify && ev.xconfigure.event == DefaultRootWindow(dpy_)) {
    w = ev.xconfigure.window;
    managed = !ev.xconfigure.override_redirect;
  } else {
    return false;
  }
  // Other panels are override-redirect too, so two of them never take turns raising themselves.
  if (managed && std::none_of(panels_.begin(), panels_.end(), [&](panel* p) { return p->id() == w; }))
    for (panel* p : panels_)
      if (p->shown()) p->raise();
  return true;
}

// ---- Drawing ----

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void fillRounded(cairo_t* cr, const box& b, double r, colour c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  roundedRect(cr, b.x, b.y, b.w, b.h, r);
  cairo_fill(cr);
}

void label(cairo_t* cr, std::string_view text, const box& b, const textStyle& style) {
  if (b.w <= 0 || b.h <= 0) return;
  std::string para = oneParagraph(text);
  cairo_save(cr);
  cairo_rectangle(cr, b.x, b.y, b.w, b.h);
  cairo_clip(cr);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_text(layout, para.c_str(), static_cast<int>(para.size()));
  pango_layout_set_width(layout, b.w * PANGO_SCALE);
  pango_layout_set_height(layout, -std::max(1, style.lines));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  if (style.centred) pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  pango_font_description_set_absolute_size(font, style.size * PANGO_SCALE);
  pango_font_description_set_weight(font, static_cast<PangoWeight>(style.weight));
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  double top = style.centred ? b.y + std::max(0, b.h - th) / 2.0 : b.y;
  cairo_set_source_rgb(cr, style.c.r, style.c.g, style.c.b);
  cairo_move_to(cr, b.x, top);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_restore(cr);
}

// ---- Waiting ----

waited next(Display* dpy, XEvent& ev, std::optional<steady::time_point> deadline, int fd) {
  for (;;) {
    if (XPending(dpy) > 0) {
      XNextEvent(dpy, &ev);
      return waited::event;
    }
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady::now()).count();
      if (left <= 0) return waited::timeout;
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {fd, POLLIN, 0}};
    int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return waited::gone;
    if (fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return waited::fd;
    if (fds[0].revents & (POLLHUP | POLLERR)) return waited::gone;
    // Reads what came; a broken connection ends inside Xlib's own I/O error handler.
    if (fds[0].revents & POLLIN) XEventsQueued(dpy, QueuedAfterReading);
  }
}

}  // namespace vlm::ui
