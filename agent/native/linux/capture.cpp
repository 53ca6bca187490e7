// Displays from XRandR monitors and capture of the root window through MIT-SHM (XGetImage when the
// server or the connection has no shared memory), with the pointer from XFixes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VLM_X86 1
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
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
std::uint64_t pixelsRead = 0;  // taken from the server by captures, for the tests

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
// code: the usual BGRX memory of a 24-bit TrueColor visual is the whole cost of a frame. Plain
// stores: the framer reads the picture right after, from the cache.
template <int R, int G, int B>
void rowFixed(const std::uint32_t* __restrict in, std::uint32_t* __restrict out, int n) {
  for (int i = 0; i < n; i++) {
    std::uint32_t v = in[i];
    out[i] = ((v >> R) & 0xFF) | (((v >> G) & 0xFF) << 8) | (((v >> B) & 0xFF) << 16) | 0xFF000000u;
  }
}

#ifdef VLM_X86
// BGRX to RGBA with one byte shuffle per 8 pixels.
__attribute__((target("avx2"))) void rowBGRXAVX2(const std::uint32_t* in, std::uint32_t* out, int n) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                         2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_or_si256(_mm256_shuffle_epi8(v, order), alpha));
  }
  for (; i < n; i++) {
    std::uint32_t v = in[i];
    out[i] = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16) | 0xFF000000u;
  }
}

bool haveAVX2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

void row(const std::uint32_t* in, std::uint32_t* out, int n, const layout& l) {
  if (l.r == 16 && l.g == 8 && l.b == 0) {
#ifdef VLM_X86
    if (haveAVX2()) return rowBGRXAVX2(in, out, n);
#endif
    return rowFixed<16, 8, 0>(in, out, n);
  }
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

// The pointer's picture and place from XFixes; null without the extension.
XFixesCursorImage* cursorImage(Display* dpy) {
  int ev = 0, er = 0;
  if (!XFixesQueryExtension(dpy, &ev, &er)) return nullptr;
  return XFixesGetCursorImage(dpy);
}

// Where the pointer `c` lies in the picture of the area.
struct pictureRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const pictureRect&) const = default;
};
pictureRect cursorRect(const XFixesCursorImage* c, int ax, int ay, double sx, double sy) {
  const origin& o = mainOrigin();
  double gx = c->x - c->xhot - o.x - ax, gy = c->y - c->yhot - o.y - ay;
  return {static_cast<int>(std::lround(gx * sx)), static_cast<int>(std::lround(gy * sy)),
          std::max(1, static_cast<int>(std::lround(c->width * sx))), std::max(1, static_cast<int>(std::lround(c->height * sy)))};
}

// Draws the pointer (premultiplied ARGB from XFixes) at its place in the area.
void drawCursor(const XFixesCursorImage* c, std::uint8_t* pix, int pw, int ph, int ax, int ay, double sx, double sy) {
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


// The part of the root window a display shows and where it goes in the picture.
struct job {
  int slot, rx, ry, rw, rh, dx, dy, dw, dh;
};

// The displays of a capture that are there now and overlap the area; `covered` counts the picture
// pixels they fill. Empty when the root window cannot be read.
// `rootW` and `rootH` are the root window's size, asked for when rootW is 0.
std::vector<job> jobsOf(Display* dpy, const vlm_display* disp, int n, int ax, int ay, int aw, int ah, int pw, int ph,
                        long long& covered, int& rootW, int& rootH) {
  std::vector<job> jobs;
  covered = 0;
  double sx = static_cast<double>(pw) / aw, sy = static_cast<double>(ph) / ah;
  if (rootW <= 0 && !rootSize(dpy, rootW, rootH)) return jobs;
  // Displays unplugged since they were listed are not drawn.
  std::vector<std::uint32_t> present;
  bool randr = haveRandr(dpy);
  if (randr) {
    int count = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
    for (int i = 0; i < count; i++) present.push_back(static_cast<std::uint32_t>(mons[i].name));
    if (mons) XRRFreeMonitors(mons);
  }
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
  return jobs;
}

// Reads the root window's rectangle (x, y, w, h) of a display's slot into the picture at (dx, dy)
// with size dw x dh, through shared memory when it can; false when the server gave nothing. A
// whole slot's read passes the laser's scrub, which paints the laser dot over.
bool readInto(Display* dpy, bool shm, int slot, int slotW, int slotH, int x, int y, int w, int h, std::uint8_t* pix,
              int pw, int ph, int dx, int dy, int dw, int dh, bool& viaShm, laserScrub* laser = nullptr) {
  viaShm = false;
  XImage* img = shm ? shmFor(dpy, slot, slotW, slotH) : nullptr;
  XImage* part = nullptr;
  if (img && (w != slotW || h != slotH)) {
    // A smaller image over the start of the display's segment.
    shmImage& s = shmSlots[slot];
    int scr = DefaultScreen(dpy);
    part = XShmCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, s.info.shmaddr, &s.info, w, h);
    img = part;
  }
  // The request waits for its reply, which is an error when it failed: no further round trip.
  if (img) viaShm = XShmGetImage(dpy, DefaultRootWindow(dpy), img, x, y, AllPlanes);
  XImage* plain = nullptr;
  if (!viaShm) {
    errorTrap trap(dpy);
    plain = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, h, AllPlanes, ZPixmap);
    if (trap.failed() && plain) {
      XDestroyImage(plain);
      plain = nullptr;
    }
    if (!plain) {
      if (part) XDestroyImage(part);
      return false;
    }
    img = plain;
  }
  if (laser) laser->clean(slot, img, x, y);
  drawImage(img, w, h, pix, pw, ph, dx, dy, dw, dh);
  pixelsRead += static_cast<std::uint64_t>(w) * h;
  if (plain) XDestroyImage(plain);
  if (part) XDestroyImage(part);  // the record only: its data is the segment's
  return true;
}

// Where the screen changed, as the X server's damage reports tell a second connection watched by
// a thread of its own: root-window rectangles drawn since the last take.
struct changeWatch {
  std::mutex mu;
  std::vector<XRectangle> rects;
  bool all = false;  // more than `most` rectangles, or unknown: everything counts as changed
  static constexpr std::size_t most = 64;
  bool running = false;
  void (*changed)(void*) = nullptr;
  void* arg = nullptr;
  Display* dpy = nullptr;
  Damage damage = 0;
  int eventBase = 0;
  // Ends the thread at the process's exit, before the X libraries' own teardown runs under it.
  int wake[2] = {-1, -1};
  std::thread thread;

  void add(const XRectangle* r, int count) {
    std::lock_guard g(mu);
    for (int i = 0; i < count && !all; i++) rects.push_back(r[i]);
    if (rects.size() > most) {
      all = true;
      rects.clear();
    }
  }
  // The rectangles since the last take; false when everything must count as changed.
  bool take(std::vector<XRectangle>& out) {
    std::lock_guard g(mu);
    out.clear();
    out.swap(rects);
    bool known = running && !all;
    all = false;
    return known;
  }
  void loop() {
    XserverRegion region = XFixesCreateRegion(dpy, nullptr, 0);
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
    pollfd& fd = fds[0];
    while (true) {
      bool damaged = false;
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == eventBase + XDamageNotify) damaged = true;
      }
      if (damaged) {
        // Taking the damage empties it, so that the next drawing reports again.
        XDamageSubtract(dpy, damage, None, region);
        int count = 0;
        XRectangle* r = XFixesFetchRegion(dpy, region, &count);
        add(r, count);
        if (r) XFree(r);
        if (count > 0) {
          // Under the lock, so that a caller who takes the callback back is never called after.
          std::lock_guard g(mu);
          if (changed) changed(arg);
        }
        continue;
      }
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fd.revents & (POLLHUP | POLLERR)) {
        std::lock_guard g(mu);
        running = false;  // the server went away: captures redraw everything from now on
        return;
      }
    }
  }
};

// Lives as long as the process: its thread never ends while the display is there.
changeWatch& watcher() {
  static changeWatch* w = new changeWatch;
  return *w;
}

// What the last capture drew, so that the next one knows what to redraw: the displays it drew,
// its status, and the pointer's place and shape.
struct lastCapture {
  int drawn = 0, status = VLM_CAPTURE_FAILED;
  int rootW = 0, rootH = 0;
  bool cursorShown = false;
  pictureRect cursor;
  unsigned long cursorSerial = 0;
} last;

}  // namespace

void useShm(bool on) {
  auto guard = lock();
  shmWanted = on;
}

bool lastCaptureUsedShm() {
  auto guard = lock();
  return usedShm;
}

std::uint64_t capturedPixels() {
  auto guard = lock();
  return pixelsRead;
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

}  // extern "C"

namespace {

// Everything drawn afresh; the lock is held.
int captureAll(Display* dpy, const vlm_display* disp, int n, int ax, int ay, int aw, int ah, std::uint8_t* pix, int pw,
               int ph, int cursor, int* status) {
  double sx = static_cast<double>(pw) / aw, sy = static_cast<double>(ph) / ah;
  long long covered = 0;
  last.rootW = last.rootH = 0;
  std::vector<job> jobs = jobsOf(dpy, disp, n, ax, ay, aw, ah, pw, ph, covered, last.rootW, last.rootH);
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
    bool viaShm = false;
    if (!readInto(dpy, shm, j.slot, j.rw, j.rh, j.rx, j.ry, j.rw, j.rh, pix, pw, ph, j.dx, j.dy, j.dw, j.dh, viaShm,
                  &laser))
      continue;
    allShm = allShm && viaShm;
    drawn++;
  }
  if (drawn == 0) return 0;
  last.cursorShown = false;
  if (cursor) {
    if (XFixesCursorImage* c = cursorImage(dpy)) {
      drawCursor(c, pix, pw, ph, ax, ay, sx, sy);
      last.cursorShown = true;
      last.cursor = cursorRect(c, ax, ay, sx, sy);
      last.cursorSerial = c->cursor_serial;
      XFree(c);
    }
  }
  usedShm = allShm;
  *status = allShm ? VLM_CAPTURE_STREAM : VLM_CAPTURE_IMAGE;
  last.drawn = drawn;
  last.status = *status;
  return drawn;
}

pictureRect clip(pictureRect r, int pw, int ph) {
  int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  int x1 = std::min(r.x + r.w, pw), y1 = std::min(r.y + r.h, ph);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

extern "C" {

int vlm_capture(const vlm_display* disp, int n, int ax, int ay, int aw, int ah, std::uint8_t* pix, int pw, int ph,
                int cursor, int* status) {
  int changed = 0;
  return vlm_capture_changes(disp, n, ax, ay, aw, ah, pix, pw, ph, cursor, 0, status, &changed);
}

int vlm_changes_start(void (*changed)(void*), void* arg) {
  changeWatch& w = watcher();
  {
    std::lock_guard g(w.mu);
    w.changed = changed;
    w.arg = arg;
    if (w.running || !changed) return w.running ? 1 : 0;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 0;
  int eventBase = 0, errorBase = 0, fixesEvent = 0, fixesError = 0;
  if (!XDamageQueryExtension(dpy, &eventBase, &errorBase) || !XFixesQueryExtension(dpy, &fixesEvent, &fixesError)) {
    XCloseDisplay(dpy);
    return 0;
  }
  int major = 0, minor = 0;
  XDamageQueryVersion(dpy, &major, &minor);
  XFixesQueryVersion(dpy, &major, &minor);
  Damage damage = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
  XSync(dpy, False);
  {
    std::lock_guard g(w.mu);
    w.dpy = dpy;
    w.damage = damage;
    w.eventBase = eventBase;
    w.running = true;
    w.all = true;  // what was drawn before is not known: the first capture draws everything
  }
  // A thread that ended with its server is gone, or about to be.
  if (w.thread.joinable()) w.thread.join();
  for (int& fd : w.wake)
    if (fd >= 0) close(std::exchange(fd, -1));
  if (pipe2(w.wake, O_CLOEXEC) != 0) {
    XCloseDisplay(dpy);
    std::lock_guard g(w.mu);
    w.running = false;
    w.dpy = nullptr;
    return 0;
  }
  w.thread = std::thread([&w] { w.loop(); });
  static bool once = [] {
    return std::atexit([] {
      changeWatch& w = watcher();
      char b = 0;
      if (w.thread.joinable() && write(w.wake[1], &b, 1) == 1) w.thread.join();
    }) == 0;
  }();
  (void)once;
  return 1;
}

int vlm_capture_changes(const vlm_display* disp, int n, int ax, int ay, int aw, int ah, std::uint8_t* pix, int pw,
                        int ph, int cursor, int keep, int* status, int* changed) {
  *status = VLM_CAPTURE_FAILED;
  *changed = 2;
  auto guard = lock();
  Display* dpy = display();
  if (!dpy || aw <= 0 || ah <= 0 || pw <= 0 || ph <= 0 || n <= 0) return 0;
  n = std::min(n, VLM_MAX_DISPLAYS);
  // Taken before anything is read: what is drawn from here on goes to the next capture.
  std::vector<XRectangle> damaged;
  bool known = watcher().take(damaged);
  // Damage is in root pixels: only a picture at the area's own size can be redrawn in parts.
  // The laser's scrub works on whole displays: while the drawing layer shows one, so does the capture.
  if (!keep || !known || pw != aw || ph != ah || last.drawn == 0 || laserScrub(dpy).active())
    return captureAll(dpy, disp, n, ax, ay, aw, ah, pix, pw, ph, cursor, status);

  // Displays unplugged since the last capture, or a root window that changed, change the picture's
  // frame: everything again.
  // (A root window that grew or shrank fails a read below, which draws everything again.)
  long long covered = 0;
  std::vector<job> jobs = jobsOf(dpy, disp, n, ax, ay, aw, ah, pw, ph, covered, last.rootW, last.rootH);
  if (int(jobs.size()) != last.drawn) return captureAll(dpy, disp, n, ax, ay, aw, ah, pix, pw, ph, cursor, status);
  const origin& o = mainOrigin();
  std::vector<pictureRect> parts;
  for (const XRectangle& r : damaged)
    if (pictureRect c = clip({r.x - o.x - ax, r.y - o.y - ay, r.width, r.height}, pw, ph); c.w > 0) parts.push_back(c);
  XFixesCursorImage* c = cursor ? cursorImage(dpy) : nullptr;
  pictureRect now = c ? cursorRect(c, ax, ay, 1, 1) : pictureRect{};
  bool moved = (c != nullptr) != last.cursorShown || (c && (now != last.cursor || c->cursor_serial != last.cursorSerial));
  // A pointer that moved leaves pixels to restore and covers others; one that stayed is drawn
  // again only where the screen under it changed.
  auto meets = [](const pictureRect& a, const pictureRect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
  };
  bool under = c && std::any_of(parts.begin(), parts.end(), [&](const pictureRect& r) { return meets(r, now); });
  if (moved && last.cursorShown) parts.push_back(clip(last.cursor, pw, ph));
  if (c && (moved || under)) parts.push_back(clip(now, pw, ph));
  parts.erase(std::remove_if(parts.begin(), parts.end(), [](const pictureRect& r) { return r.w == 0; }), parts.end());
  if (parts.empty()) {
    if (c) XFree(c);
    *status = last.status;
    *changed = 0;
    return last.drawn;
  }
  bool shm = shmWanted && !shmBroken && XShmQueryExtension(dpy);
  bool allShm = true;
  for (const job& j : jobs) {
    for (const pictureRect& r : parts) {
      // The part of r this display shows, in its root pixels (the picture is at 1:1).
      int x0 = std::max(r.x, j.dx), y0 = std::max(r.y, j.dy);
      int x1 = std::min(r.x + r.w, j.dx + j.dw), y1 = std::min(r.y + r.h, j.dy + j.dh);
      if (x1 <= x0 || y1 <= y0) continue;
      bool viaShm = false;
      if (!readInto(dpy, shm, j.slot, j.rw, j.rh, j.rx + (x0 - j.dx), j.ry + (y0 - j.dy), x1 - x0, y1 - y0, pix, pw, ph,
                    x0, y0, x1 - x0, y1 - y0, viaShm)) {
        // A part that cannot be read leaves the picture unsure: everything again.
        if (c) XFree(c);
        return captureAll(dpy, disp, n, ax, ay, aw, ah, pix, pw, ph, cursor, status);
      }
      allShm = allShm && viaShm;
    }
  }
  last.cursorShown = c != nullptr;
  if (c) {
    if (moved || under) drawCursor(c, pix, pw, ph, ax, ay, 1, 1);
    last.cursor = now;
    last.cursorSerial = c->cursor_serial;
    XFree(c);
  }
  usedShm = allShm;
  *status = last.status = allShm ? VLM_CAPTURE_STREAM : VLM_CAPTURE_IMAGE;
  *changed = 1;
  return last.drawn;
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
