// The notices, the recording badge, the on-call box and the call question as X11 panels. Sizes,
// places, colours, radii and texts are the Mac's (points from the bottom left, turned into X's top
// left by macBox); the panels are opaque, since without a compositing manager nothing can show
// through a window.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "agent/native/linux/ui.h"
#include "agent/native/vlm.h"

namespace vlm::ui {
namespace {

using namespace std::chrono_literals;

constexpr colour white{1, 1, 1};
constexpr colour navy{0.06, 0.11, 0.18};  // notices and the on-call box
constexpr colour muted{0.84, 0.87, 0.92};
constexpr colour recordRed{0.8, 0.11, 0.13};
constexpr colour green{0.13, 0.7, 0.4};
constexpr colour accents[4] = {{0.13, 0.7, 0.4}, {0.86, 0.2, 0.2}, {0.96, 0.66, 0.15}, {0.2, 0.52, 0.95}};

std::string textOr(const char* text, const char* fallback) {
  return text && *text ? std::string(text) : std::string(fallback);
}

void dot(cairo_t* cr, const box& b, colour c) { fillRounded(cr, b, b.w / 2.0, c); }

// A panel's ground: the whole picture, whose corners the panel's shape rounds.
void ground(cairo_t* cr, colour c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_paint(cr);
}

// A press and release over the same button: the button pressed, or -1.
class buttons {
 public:
  explicit buttons(std::vector<box> all) : all_(std::move(all)) {}
  // Looks at one event of the panel; the button clicked, or -1.
  int click(const XEvent& ev) {
    if (ev.type == ButtonPress && ev.xbutton.button == Button1) {
      pressed_ = at(ev.xbutton.x, ev.xbutton.y);
      return -1;
    }
    if (ev.type == ButtonRelease && ev.xbutton.button == Button1) {
      int hit = at(ev.xbutton.x, ev.xbutton.y);
      int was = pressed_;
      pressed_ = -1;
      return hit >= 0 && hit == was ? hit : -1;
    }
    return -1;
  }
  int pressed() const { return pressed_; }

 private:
  int at(int x, int y) const {
    for (std::size_t i = 0; i < all_.size(); i++)
      if (all_[i].contains(x, y)) return static_cast<int>(i);
    return -1;
  }
  std::vector<box> all_;
  int pressed_ = -1;
};

// ---- The notice ----

constexpr int toastW = 360, toastH = 78, toastMargin = 16;
constexpr box toastClose = macBox(toastH, 326, 46, 22, 22);

void drawToast(cairo_t* cr, const std::string& text, int kind, bool closePressed) {
  ground(cr, navy);
  label(cr, "VelloRemote", macBox(toastH, 16, 46, 304, 20), {.size = 13.5, .weight = 600, .c = white, .lines = 1});
  dot(cr, macBox(toastH, 16, 20, 12, 12), accents[std::clamp(kind, 0, 3)]);
  label(cr, text, macBox(toastH, 36, 12, 310, 30), {.size = 12.5, .weight = 400, .c = muted, .lines = 2});
  double tint = closePressed ? 0.55 : 0.8;
  label(cr, "✕", toastClose, {.size = 13, .weight = 400, .c = {tint, tint, tint}, .lines = 1, .centred = true});
}

// ---- The badge ----

constexpr int badgeW = 190, badgeH = 30, badgeTop = 8;

void drawBadge(cairo_t* cr) {
  ground(cr, recordRed);
  dot(cr, macBox(badgeH, 14, 10, 10, 10), white);
  label(cr, "Recording · Vellmor", macBox(badgeH, 32, 6, 150, 18), {.size = 12.5, .weight = 600, .c = white, .lines = 1});
}

// ---- The on-call box ----

constexpr int callW = 330, callH = 64, callMargin = 16;
constexpr box hangUp = macBox(callH, 232, 17, 84, 30);

void drawOnCall(cairo_t* cr, const std::string& who, bool pressed) {
  ground(cr, navy);
  dot(cr, macBox(callH, 16, 26, 12, 12), green);
  label(cr, "On a call with " + who + " from Vellmor", macBox(callH, 36, 15, 190, 34),
        {.size = 12.5, .weight = 500, .c = white, .lines = 2});
  colour bezel = pressed ? colour{0.62, 0.08, 0.1} : recordRed;
  fillRounded(cr, hangUp, 7, bezel);
  label(cr, "Hang up", hangUp, {.size = 13, .weight = 500, .c = white, .lines = 1, .centred = true});
}

// ---- The call question ----

constexpr int askW = 420, askH = 152;
constexpr colour alertBack{0.93, 0.93, 0.94};
constexpr colour ink{0.1, 0.1, 0.12};
constexpr colour grayText{0.3, 0.3, 0.33};
constexpr colour blue{0.2, 0.48, 0.96};
// Buttons at the bottom right, the first one (the default) rightmost, as alerts have them.
constexpr box answerButton{askW - 20 - 96, askH - 20 - 28, 96, 28};
constexpr box declineButton{askW - 20 - 96 - 12 - 96, askH - 20 - 28, 96, 28};

void drawAsk(cairo_t* cr, const std::string& who, int pressed) {
  ground(cr, alertBack);
  // The app's mark: a green disc with a handset.
  dot(cr, {20, 20, 48, 48}, green);
  label(cr, "☎", {20, 28, 48, 32}, {.size = 26, .weight = 400, .c = white, .lines = 1, .centred = true});
  label(cr, who + " from Vellmor is calling you", {84, 20, askW - 84 - 20, 36}, {.size = 13, .weight = 700, .c = ink, .lines = 2});
  label(cr, "The call goes through this remote session. Answer uses your microphone and speakers.", {84, 58, askW - 84 - 20, 32},
        {.size = 11, .weight = 400, .c = grayText, .lines = 2});
  colour declineFill = pressed == 1 ? colour{0.8, 0.8, 0.82} : colour{1, 1, 1};
  fillRounded(cr, declineButton, 6, {0.75, 0.75, 0.78});
  fillRounded(cr, {declineButton.x + 1, declineButton.y + 1, declineButton.w - 2, declineButton.h - 2}, 5, declineFill);
  label(cr, "Decline", declineButton, {.size = 13, .weight = 400, .c = ink, .lines = 1, .centred = true});
  fillRounded(cr, answerButton, 6, pressed == 0 ? colour{0.14, 0.38, 0.82} : blue);
  label(cr, "Answer", answerButton, {.size = 13, .weight = 500, .c = white, .lines = 1, .centred = true});
}

}  // namespace
}  // namespace vlm::ui

using namespace vlm::ui;

extern "C" {

int vlm_ui_toast(const char* text, int kind, int seconds) {
  connection c;
  if (!c) return 1;
  Display* dpy = c.dpy();
  box area = placementArea(dpy);
  panel p(dpy, {area.x + area.w - toastMargin - toastW, area.y + toastMargin, toastW, toastH}, true);
  std::string message = text ? text : "";
  p.roundCorners(12);
  p.paint([&](cairo_t* cr) { drawToast(cr, message, kind, false); });
  onTop top(dpy);
  top.add(&p);
  p.show();
  buttons close({toastClose});
  auto end = steady::now() + std::chrono::seconds(std::max(0, seconds));
  for (;;) {
    XEvent ev;
    waited w = next(dpy, ev, end);
    if (w != waited::event) return w == waited::gone ? 1 : 0;
    if (top.keep(ev) || ev.xany.window != p.id()) continue;
    int was = close.pressed();
    if (close.click(ev) == 0) return 0;
    if (close.pressed() != was) p.paint([&](cairo_t* cr) { drawToast(cr, message, kind, close.pressed() == 0); });
  }
}

int vlm_ui_badge(void) {
  connection c;
  if (!c) return 1;
  Display* dpy = c.dpy();
  box area = placementArea(dpy);
  panel p(dpy, {area.x + area.w / 2 - badgeW / 2, area.y + badgeTop, badgeW, badgeH}, false);
  p.roundCorners(15);
  p.paint(drawBadge);
  onTop top(dpy);
  top.add(&p);
  p.show();
  for (;;) {
    XEvent ev;
    if (next(dpy, ev, std::nullopt) == waited::gone) return 1;
    top.keep(ev);
  }
}

int vlm_ui_oncall(const char* who) {
  connection c;
  if (!c) return 0;
  Display* dpy = c.dpy();
  box area = placementArea(dpy);
  panel p(dpy, {area.x + area.w - callMargin - callW, area.y + area.h - callMargin - callH, callW, callH}, true);
  std::string name = textOr(who, "your technician");
  p.roundCorners(12);
  p.paint([&](cairo_t* cr) { drawOnCall(cr, name, false); });
  onTop top(dpy);
  top.add(&p);
  p.show();
  buttons hang({hangUp});
  for (;;) {
    XEvent ev;
    if (next(dpy, ev, std::nullopt) == waited::gone) return 0;
    if (top.keep(ev) || ev.xany.window != p.id()) continue;
    int was = hang.pressed();
    if (hang.click(ev) == 0) return 1;
    if (hang.pressed() != was) p.paint([&](cairo_t* cr) { drawOnCall(cr, name, hang.pressed() == 0); });
  }
}

int vlm_ui_ask(const char* who, int seconds) {
  connection c;
  if (!c) return 0;
  Display* dpy = c.dpy();
  box area = placementArea(dpy);
  // Centred, a third of the way down, where alerts come up.
  panel p(dpy, {area.x + (area.w - askW) / 2, area.y + std::max(0, (area.h - askH) / 3), askW, askH}, true);
  std::string name = textOr(who, "Your technician");
  p.roundCorners(10);
  p.paint([&](cairo_t* cr) { drawAsk(cr, name, -1); });
  onTop top(dpy);
  top.add(&p);
  p.show();
  // The question comes to the front with the keyboard, so Return answers as in an alert.
  XSync(dpy, False);
  XSetInputFocus(dpy, p.id(), RevertToPointerRoot, CurrentTime);
  buttons choice({answerButton, declineButton});
  auto end = steady::now() + std::chrono::seconds(std::max(0, seconds));
  for (;;) {
    XEvent ev;
    waited w = next(dpy, ev, end);
    if (w == waited::timeout) return 2;
    if (w != waited::event) return 0;
    if (top.keep(ev) || ev.xany.window != p.id()) continue;
    if (ev.type == KeyPress) {
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      if (sym == XK_Return || sym == XK_KP_Enter) return 1;
      continue;
    }
    int was = choice.pressed();
    int hit = choice.click(ev);
    if (hit == 0) return 1;
    if (hit == 1) return 0;
    if (choice.pressed() != was) p.paint([&](cairo_t* cr) { drawAsk(cr, name, choice.pressed()); });
  }
}

}  // extern "C"
