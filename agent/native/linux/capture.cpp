// Displays from XRandR monitors and capture of the root window through MIT-SHM (XGetImage when the
// server or the connection has no shared memory), with the pointer from XFixes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "agent/native/linux/laser.h"
#include "agent/native/linux/testing.h"
#include "agent/native/linux/x11.h"
#include "agent/native/vlm.h"

namespace vlm::x11 {
namespace {

bool shmWanted = true;
bool shmBroken = false;  // an attach failed once: this connection cannot share memory
bool usedShm = false;

// One shared-memory image per display slot, kept while its size stays.
struct shmImage {
  XImage* img = nullptr;
  XShmSegmentInfo info{};
  int w = 0, h = 0;
};
shmImage shmSlots[VLM_MAX_DISPLAYS];

void dropShm(Display* dpy, shmImage& s) {
  if (!s.img) return;
  XShmDetach(dpy, &s.info);
  XDestroyImage(s.img);  // frees the XImage record; data points into the segment
  shmdt(s.info.shmaddr);
  s = shmImage{};
}

// A shared image of w x h for this slot, or null when shared memory cannot be used.
XImage* shmFor(Display* dpy, int slot, int w, int h) {
  shmImage& s = shmSlots[slot];
  if (s.img && s.w == w && s.h == h) return s.img;
  dropShm(dpy, s);
  int scr = DefaultScreen(dpy);
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, nullptr, &s.info,
                                w, h);
  if (!img) return nullptr;
  s.info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
  if (s.info.shmid < 0) {
    XDestroyImage(img);
    return nullptr;
  }
  void* addr = shmat(s.info.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(s.info.shmid, IPC_RMID, nullptr);
    XDestroyImage(img);
    return nullptr;
  }
  s.info.shmaddr = img->data = static_cast<char*>(addr);
  s.info.readOnly = False;
  errorTrap trap(dpy);
  XShmAttach(dpy, &s.info);
  bool bad = trap.failed();
  // Marked for removal now, so that the segment goes with the last detach even if we crash.
  shmctl(s.info.shmid, IPC_RMID, nullptr);
  if (bad) {
    shmBroken = true;
    XDestroyImage(img);
    shmdt(addr);
    s = shmImage{};
    return nullptr;
  }
  s.img = img;
  s.w = w;
  s.h = h;
  return img;
}

// Channel positions of a 32-bit pixel in memory, from the visual's masks.
struct layout {
  int r, g, b;  // shifts
};

bool fastLayout(const XImage* img, layout& out) {
  if (img->bits_per_pixel != 32 || img->byte_order != LSBFirst) return false;
  auto shift = [](unsigned long mask) { return mask == 0 ? -1 : std::countr_zero(mask); };
  out = {shift(img->red_mask), shift(img->green_mask), shift(img->blue_mask)};
  bool bytes = img->red_mask == 0xFFul << out.r && img->green_mask == 0xFFul << out.g &&
               img->blue_mask == 0xFFul << out.b;
  return bytes && out.r >= 0 && out.g >= 0 && out.b >= 0;
}

inline std::uint32_t toRGBA(std::uint32_t v, const layout& l) {
  // Little-endian RGBA: red in the lowest byte, alpha in the highest.
  return ((v >> l.r) & 0xFF) | (((v >> l.g) & 0xFF) << 8) | (((v >> l.b) & 0xFF) << 16) | 0xFF000000u;
}

// One row with the channel positions known at compile time, which the compiler turns into vector
// code: the usual BGRX memory of a 24-bit TrueColor visual is the whole cost of a frame.
template <int R, int G, int B>
void rowFixed(const std::uint32_t* __restrict in, std::uint32_t* __restrict out, int n) {
  // Four pixels at a time in a vector register (plain SSE2 shifts and masks on x86-64), stored
  // past the cache: the picture is read next by another stage, not by this one.
  using quad = std::uint32_t __attribute__((vector_size(16)));
  int i = 0;
  for (; i < n && reinterpret_cast<std::uintptr_t>(out + i) % 16 != 0; i++) {
    std::uint32_t v = in[i];
    out[i] = ((v >> R) & 0xFF) | (((v >> G) & 0xFF) << 8) | (((v >> B) & 0xFF) << 16) | 0xFF000000u;
  }
  for (; i + 4 <= n; i += 4) {
    quad v;
    std::memcpy(&v, in + i, sizeof v);
    quad o = ((v >> R) & 0xFF) | (((v >> G) & 0xFF) << 8) | (((v >> B) & 0xFF) << 16) | 0xFF000000u;
#ifdef __SSE2__
    __m128i m;
    std::memcpy(&m, &o, sizeof m);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), m);
#else
    std::memcpy(out + i, &o, sizeof o);
#endif
  }
  for (; i < n; i++) {
    std::uint32_t v = in[i];
    out[i] = ((v >> R) & 0xFF) | (((v >> G) & 0xFF) << 8) | (((v >> B) & 0xFF) << 16) | 0xFF000000u;
  }
#ifdef __SSE2__
  _mm_sfence();  // the streamed stores are seen by every thread before the picture is handed on
#endif
}

void row(const std::uint32_t* in, std::uint32_t* out, int n, const layout& l) {
  if (l.r == 16 && l.g == 8 && l.b == 0) return rowFixed<16, 8, 0>(in, out, n);
  if (l.r == 0 && l.g == 8 && l.b == 16) return rowFixed<0, 8, 16>(in, out, n);
  for (int i = 0; i < n; i++) out[i] = toRGBA(in[i], l);
}

inline std::uint32_t slowPixel(XImage* img, int x, int y) {
  unsigned long p = XGetPixel(img, x, y);
  auto chan = [&](unsigned long mask) -> std::uint32_t {
    if (!mask) return 0;
    unsigned long v = (p & mask) >> std::countr_zero(mask);
    unsigned long max = mask >> std::countr_zero(mask);
    return static_cast<std::uint32_t>(v * 255 / max);
  };
  return chan(img->red_mask) | chan(img->green_mask) << 8 | chan(img->blue_mask) << 16 | 0xFF000000u;
}

// Copies `img` (sw x sh) into the destination rectangle (dx, dy, dw, dh) of the picture, scaling
// by nearest pixel when the sizes differ; parts outside the picture are left out.
void drawImage(XImage* img, int sw, int sh, std::uint8_t* pix, int pw, int ph, int dx, int dy, int dw, int dh) {
  int x0 = std::max(dx, 0), x1 = std::min(dx + dw, pw);
  int y0 = std::max(dy, 0), y1 = std::min(dy + dh, ph);
  if (x0 >= x1 || y0 >= y1) return;
  layout l{};
  bool fast = fastLayout(img, l);
  std::vector<int> xs(x1 - x0);
  for (int x = x0; x < x1; x++) xs[x - x0] = std::min(sw - 1, static_cast<int>((x - dx) * std::int64_t{sw} / dw));
  bool straight = sw == dw;
  for (int y = y0; y < y1; y++) {
    int sy = std::min(sh - 1, static_cast<int>((y - dy) * std::int64_t{sh} / dh));
    auto* out = reinterpret_cast<std::uint32_t*>(pix + (static_cast<std::size_t>(y) * pw + x0) * 4);
    if (fast) {
      auto* src = reinterpret_cast<const std::uint32_t*>(img->data + static_cast<std::size_t>(sy) * img->bytes_per_line);
      if (straight) {
        vlm::x11::row(src + (x0 - dx), out, x1 - x0, l);
      } else {
        for (int i = 0, n = x1 - x0; i < n; i++) out[i] = toRGBA(src[xs[i]], l);
      }
    } else {
      for (int i = 0, n = x1 - x0; i < n; i++) out[i] = slowPixel(img, xs[i], sy);
    }
  }
}

// Draws the pointer (premultiplied ARGB from XFixes) at its place in the area.
void drawCursor(Display* dpy, std::uint8_t* pix, int pw, int ph, int ax, int ay, double sx, double sy) {
  int ev = 0, er = 0;
  if (!XFixesQueryExtension(dpy, &ev, &er)) return;
  XFixesCursorImage* c = XFixesGetCursorImage(dpy);
  if (!c) return;
  const origin& o = mainOrigin();
  double gx = c->x - c->xhot - o.x - ax, gy = c->y - c->yhot - o.y - ay;
  int dx = static_cast<int>(std::lround(gx * sx)), dy = static_cast<int>(std::lround(gy * sy));
  int dw = std::max(1, static_cast<int>(std::lround(c->width * sx)));
  int dh = std::max(1, static_cast<int>(std::lround(c->height * sy)));
  for (int y = std::max(dy, 0); y < std::min(dy + dh, ph); y++) {
    int cy = std::min<int>(c->height - 1, (y - dy) * c->height / dh);
    for (int x = std::max(dx, 0); x < std::min(dx + dw, pw); x++) {
      int cx = std::min<int>(c->width - 1, (x - dx) * c->width / dw);
      auto argb = static_cast<std::uint32_t>(c->pixels[static_cast<std::size_t>(cy) * c->width + cx]);
      std::uint32_t a = argb >> 24;
      if (a == 0) continue;
      std::uint8_t* p = pix + (static_cast<std::size_t>(y) * pw + x) * 4;
      std::uint32_t src[3] = {(argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF};
      for (int k = 0; k < 3; k++) p[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src[k] + p[k] * (255 - a) / 255));
    }
  }
  XFree(c);
}

bool haveRandr(Display* dpy) {
  int ev = 0, er = 0, major = 0, minor = 0;
  return XRRQueryExtension(dpy, &ev, &er) && XRRQueryVersion(dpy, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 5));
}

// The root window's size now (it changes with the monitor layout).
bool rootSize(Display* dpy, int& w, int& h) {
  Window root = 0;
  int x = 0, y = 0;
  unsigned int rw = 0, rh = 0, border = 0, depth = 0;
  if (!XGetGeometry(dpy, DefaultRootWindow(dpy), &root, &x, &y, &rw, &rh, &border, &depth)) return false;
  w = static_cast<int>(rw);
  h = static_cast<int>(rh);
  return true;
}

std::mutex backoffMu;
double refusedAt = 0, backoffSeconds = 0;

}  // namespace

void useShm(bool on) {
  auto guard = lock();
  shmWanted = on;
}

bool lastCaptureUsedShm() {
  auto guard = lock();
  return usedShm;
}

}  // namespace vlm::x11

using namespace vlm::x11;

extern "C" {

int vlm_displays(vlm_display* buf, int cap) {
  auto guard = lock();
  Display* dpy = display();
  if (!dpy || cap <= 0) return 0;
  cap = std::min(cap, VLM_MAX_DISPLAYS);
  std::vector<vlm_display> all;
  if (haveRandr(dpy)) {
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
    for (int i = 0; i < n; i++) {
      const XRRMonitorInfo& m = mons[i];
      all.push_back({m.x, m.y, m.width, m.height, m.width, m.height, static_cast<std::uint32_t>(m.name),
                     m.primary ? 1 : 0});
    }
    if (mons) XRRFreeMonitors(mons);
  } else {
    int scr = DefaultScreen(dpy);
    int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
    all.push_back({0, 0, w, h, w, h, 0, 1});
  }
  if (all.empty()) return 0;
  // The main display is the primary monitor, else the first one.
  auto mainIt = std::find_if(all.begin(), all.end(), [](const vlm_display& d) { return d.primary; });
  if (mainIt == all.end()) mainIt = all.begin();
  std::rotate(all.begin(), mainIt, mainIt + 1);
  for (auto& d : all) d.primary = 0;
  all[0].primary = 1;
  mainOrigin() = {all[0].x, all[0].y};
  int count = 0;
  for (std::size_t i = 0; i < all.size() && count < cap; i++) {
    const vlm_display& d = all[i];
    // A monitor that shows the same part of the screen as one already listed mirrors it.
    bool mirror = std::any_of(all.begin(), all.begin() + static_cast<long>(i), [&](const vlm_display& e) {
      return e.x == d.x && e.y == d.y && e.w == d.w && e.h == d.h;
    });
    if (mirror) continue;
    vlm_display out = d;
    out.x -= mainOrigin().x;
    out.y -= mainOrigin().y;
    buf[count++] = out;
  }
  return count;
}

int vlm_capture(const vlm_display* disp, int n, int ax, int ay, int aw, int ah, std::uint8_t* pix, int pw, int ph,
                int cursor, int* status) {
  *status = VLM_CAPTURE_FAILED;
  auto guard = lock();
  Display* dpy = display();
  if (!dpy || aw <= 0 || ah <= 0 || pw <= 0 || ph <= 0 || n <= 0) return 0;
  n = std::min(n, VLM_MAX_DISPLAYS);
  double sx = static_cast<double>(pw) / aw, sy = static_cast<double>(ph) / ah;
  int rootW = 0, rootH = 0;
  if (!rootSize(dpy, rootW, rootH)) return 0;

  // Displays unplugged since they were listed are not drawn.
  std::vector<std::uint32_t> present;
  bool randr = haveRandr(dpy);
  if (randr) {
    int count = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
    for (int i = 0; i < count; i++) present.push_back(static_cast<std::uint32_t>(mons[i].name));
    if (mons) XRRFreeMonitors(mons);
  }

  struct job {
    int slot, rx, ry, rw, rh, dx, dy, dw, dh;
  };
  std::vector<job> jobs;
  long long covered = 0;
  const origin& o = mainOrigin();
  for (int i = 0; i < n; i++) {
    const vlm_display& d = disp[i];
    if (!(d.x < ax + aw && ax < d.x + d.w && d.y < ay + ah && ay < d.y + d.h)) continue;
    if (randr && std::find(present.begin(), present.end(), d.id) == present.end()) continue;
    // The display's part of the root window.
    int rx = d.x + o.x, ry = d.y + o.y;
    int rx0 = std::max(rx, 0), ry0 = std::max(ry, 0);
    int rx1 = std::min(rx + d.w, rootW), ry1 = std::min(ry + d.h, rootH);
    if (rx0 >= rx1 || ry0 >= ry1) continue;
    job j{i, rx0, ry0, rx1 - rx0, ry1 - ry0, 0, 0, 0, 0};
    j.dx = static_cast<int>(std::lround((rx0 - o.x - ax) * sx));
    j.dy = static_cast<int>(std::lround((ry0 - o.y - ay) * sy));
    j.dw = std::max(1, static_cast<int>(std::lround(j.rw * sx)));
    j.dh = std::max(1, static_cast<int>(std::lround(j.rh * sy)));
    int cx0 = std::max(j.dx, 0), cx1 = std::min(j.dx + j.dw, pw);
    int cy0 = std::max(j.dy, 0), cy1 = std::min(j.dy + j.dh, ph);
    if (cx1 > cx0 && cy1 > cy0) covered += static_cast<long long>(cx1 - cx0) * (cy1 - cy0);
    jobs.push_back(j);
  }
  if (jobs.empty()) return 0;
  // Black where no display shows (the displays do not overlap: mirrors are not listed).
  if (covered < static_cast<long long>(pw) * ph) {
    auto* px = reinterpret_cast<std::uint32_t*>(pix);
    std::fill(px, px + static_cast<std::size_t>(pw) * ph, 0xFF000000u);
  }

  bool shm = shmWanted && !shmBroken && XShmQueryExtension(dpy);
  usedShm = false;
  int drawn = 0;
  bool allShm = true;
  laserScrub laser(dpy);  // the drawing layer's laser dot stays out of the picture
  for (const job& j : jobs) {
    XImage* img = shm ? shmFor(dpy, j.slot, j.rw, j.rh) : nullptr;
    bool viaShm = false;
    if (img) {
      errorTrap trap(dpy);
      viaShm = XShmGetImage(dpy, DefaultRootWindow(dpy), img, j.rx, j.ry, AllPlanes) && !trap.failed();
    }
    XImage* plain = nullptr;
    if (!viaShm) {
      errorTrap trap(dpy);
      plain = XGetImage(dpy, DefaultRootWindow(dpy), j.rx, j.ry, j.rw, j.rh, AllPlanes, ZPixmap);
      if (trap.failed() && plain) {
        XDestroyImage(plain);
        plain = nullptr;
      }
      if (!plain) continue;
      img = plain;
      allShm = false;
    }
    laser.clean(j.slot, img, j.rx, j.ry);
    drawImage(img, j.rw, j.rh, pix, pw, ph, j.dx, j.dy, j.dw, j.dh);
    if (plain) XDestroyImage(plain);
    drawn++;
  }
  if (drawn == 0) return 0;
  if (cursor) drawCursor(dpy, pix, pw, ph, ax, ay, sx, sy);
  usedShm = allShm;
  *status = allShm ? VLM_CAPTURE_STREAM : VLM_CAPTURE_IMAGE;
  return drawn;
}

int vlm_can_capture(void) {
  auto guard = lock();
  return display() != nullptr;
}

// The X server grants capture to every client that may connect; there is nobody to ask.
void vlm_ask_capture(void) {}

void vlm_sck_set(double at, double wait) {
  std::lock_guard g(backoffMu);
  refusedAt = at > 0 ? at : 0;
  backoffSeconds = at > 0 ? wait : 0;
}

double vlm_sck_refused_unix(void) {
  std::lock_guard g(backoffMu);
  return refusedAt;
}

double vlm_sck_backoff(void) {
  std::lock_guard g(backoffMu);
  return backoffSeconds;
}

}  // extern "C"
