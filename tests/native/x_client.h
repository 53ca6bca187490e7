// A second X client for the tests of the X11 layer: it lays out XRandR monitors, draws coloured
// windows and records the pointer, button and key events that reach its window.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vlm::testing {

// The display that scripts/test started for these tests; empty when there is none.
inline std::string testDisplay() {
  const char* d = std::getenv("VELLMOR_TEST_DISPLAY");
  return d ? d : "";
}

struct xMonitor {
  int x, y, w, h;
  bool primary;
};

struct xEvent {
  int type;        // ButtonPress, KeyPress, ...
  unsigned detail; // the button
  char32_t ch;     // the character of a key press, 0 for keys without one
  KeySym sym;
};

class xClient {
 public:
  xClient() : dpy_(XOpenDisplay(testDisplay().c_str())) {}
  ~xClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  xClient(const xClient&) = delete;
  xClient& operator=(const xClient&) = delete;

  Display* dpy() const { return dpy_; }

  // Replaces the monitors that tests made with these; the first one takes over the server's
  // single output, so that its automatic monitor goes away.
  void setMonitors(const std::vector<xMonitor>& mons) {
    Window root = DefaultRootWindow(dpy_);
    int n = 0;
    XRRMonitorInfo* have = XRRGetMonitors(dpy_, root, False, &n);
    for (int i = 0; i < n; i++)
      if (!have[i].automatic) XRRDeleteMonitor(dpy_, root, have[i].name);
    if (have) XRRFreeMonitors(have);
    XRRScreenResources* res = XRRGetScreenResources(dpy_, root);
    for (std::size_t i = 0; i < mons.size(); i++) {
      XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, i == 0 && res && res->noutput > 0 ? 1 : 0);
      m->name = XInternAtom(dpy_, ("VLM-TEST-" + std::to_string(i)).c_str(), False);
      m->primary = mons[i].primary;
      m->automatic = False;
      m->x = mons[i].x;
      m->y = mons[i].y;
      m->width = mons[i].w;
      m->height = mons[i].h;
      m->mwidth = mons[i].w / 4;
      m->mheight = mons[i].h / 4;
      if (m->noutput > 0) m->outputs[0] = res->outputs[0];
      XRRSetMonitor(dpy_, root, m);
      XRRFreeMonitors(m);
    }
    if (res) XRRFreeScreenResources(res);
    XSync(dpy_, False);
  }

  void deleteMonitor(int index) {
    XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_),
                     XInternAtom(dpy_, ("VLM-TEST-" + std::to_string(index)).c_str(), False));
    XSync(dpy_, False);
  }

  // A mapped window of one colour (0xRRGGBB) that records input events and has the keyboard focus.
  Window window(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask |
                   StructureNotifyMask;
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(dpy_, win);
    XEvent ev;
    XWindowEvent(dpy_, win, StructureNotifyMask, &ev);  // blocks until MapNotify
    while (ev.type != MapNotify) XWindowEvent(dpy_, win, StructureNotifyMask, &ev);
    XSetInputFocus(dpy_, win, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    windows_.push_back(win);
    return win;
  }

  // Paints a rectangle of a window in one colour.
  void fill(Window win, int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(dpy_, win, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, win, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  void warpPointer(int x, int y) {
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

  void pointer(int& x, int& y) {
    Window root = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
  }

  // The input events that reached this client's windows so far. The caller first makes sure the
  // sender's requests were handled (a round trip on the sender's connection); this client's own
  // round trip then brings every event they caused.
  std::vector<xEvent> events() {
    XSync(dpy_, False);
    std::vector<xEvent> out;
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
      } else if (ev.type == KeyPress) {
        KeySym sym = NoSymbol;
        char buf[16];
        XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        out.push_back({KeyPress, ev.xkey.keycode, charOf(sym), sym});
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        out.push_back({ev.type, ev.xbutton.button, 0, NoSymbol});
      } else if (ev.type == MotionNotify) {
        out.push_back({MotionNotify, 0, 0, NoSymbol});
      }
    }
    return out;
  }

  // The characters of the key presses among the events.
  static std::u32string typed(const std::vector<xEvent>& evs) {
    std::u32string s;
    for (const xEvent& e : evs)
      if (e.type == KeyPress && e.ch) s += e.ch;
    return s;
  }

 private:
  static char32_t charOf(KeySym sym) {
    if (sym == XK_Return) return U'\n';
    if ((sym >= 0x20 && sym < 0x7F) || (sym >= 0xA0 && sym < 0x100)) return static_cast<char32_t>(sym);
    if ((sym & 0xFF000000) == 0x01000000) return static_cast<char32_t>(sym & 0x00FFFFFF);
    return 0;
  }

  Display* dpy_;
  std::vector<Window> windows_;
};

}  // namespace vlm::testing
