#include "agent/session/mac_screen.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "agent/base/config.h"
#include "agent/lib/file.h"
#include "agent/lib/json.h"
#include "agent/lib/os.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// The longest side of a picture of several displays, in pixels.
constexpr double maxPictureSide = 8192;
// How often the display list is read again while pictures are taken.
constexpr auto displayListEvery = 3s;
// A capture that failed is tried again after this long; without any display for the whole of
// `noDisplayGone` the screen is taken to be gone for good (the display server ended).
constexpr auto captureRetry = 300ms;
constexpr auto noDisplayGone = 60s;
// The shortest wait after a refusal, in seconds.
constexpr double minScreenWait = 20;
constexpr int noticeW = 1280, noticeH = 720;

constexpr const char* notAllowedTitle = "This Mac has not allowed screen sharing yet";
constexpr const char* notAllowedText =
    "The person at the Mac opens System Settings \u203a Privacy & Security \u203a Screen & System Audio Recording "
    "(Screen Recording on older macOS), turns on Vellmor, and quits and reopens it when the Mac asks.\n\n"
    "Until then the screen cannot be seen from here. The mouse and keys still reach the Mac once "
    "Accessibility is allowed.";
constexpr const char* waitingTitle = "Waiting for the person at the Mac to click Allow";
constexpr const char* waitingText =
    "macOS is asking on the Mac whether Vellmor may see the screen (\"\u2026requesting to bypass the system "
    "private window picker\"). The person at the Mac clicks Allow once; the screen appears here right after.\n\n"
    "macOS asks this again about once a month.";

// Lists of different lengths are unequal, and so are the same displays in another order, since
// mon_ is an index into that order.
bool sameMons(const std::vector<monRect>& a, const std::vector<monRect>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const monRect& p, const monRect& q) {
    return p.x == q.x && p.y == q.y && p.w == q.w && p.h == q.h && p.primary == q.primary;
  });
}

}  // namespace

// Gives the shown area in points and the picture's size in pixels. No side is ever below 1, even
// without displays, so later arithmetic and buffers never meet a zero size.
macArea areaOf(std::span<const vlm_display> displays) {
  if (displays.empty()) return {0, 0, 1, 1, 1, 1};
  auto atLeast1 = [](std::int64_t v) { return std::max<std::int64_t>(v, 1); };
  if (displays.size() == 1) {
    const vlm_display& d = displays[0];
    return {d.x, d.y, atLeast1(d.w), atLeast1(d.h), atLeast1(d.pw), atLeast1(d.ph)};
  }
  std::int64_t x0 = displays[0].x, y0 = displays[0].y;
  std::int64_t x1 = x0 + displays[0].w, y1 = y0 + displays[0].h;
  double scale = 1;
  for (const vlm_display& d : displays) {
    x0 = std::min<std::int64_t>(x0, d.x);
    y0 = std::min<std::int64_t>(y0, d.y);
    x1 = std::max<std::int64_t>(x1, std::int64_t{d.x} + d.w);
    y1 = std::max<std::int64_t>(y1, std::int64_t{d.y} + d.h);
    // The sharpest display sets the scale for the whole picture. A 1440x900 display with 2880
    // pixels across, left of a 1920x1080 one at single scale and level at the top, gives 3360x1080
    // points and 6720x2160 pixels.
    if (d.w > 0) scale = std::max(scale, static_cast<double>(d.pw) / d.w);
  }
  macArea a{x0, y0, atLeast1(x1 - x0), atLeast1(y1 - y0), 0, 0};
  double longer = static_cast<double>(std::max(a.W, a.H));
  // Both sides shrink by the same factor, which keeps the shape: 5000 points at scale 2 would need
  // 10000 pixels, so the scale becomes 1.6384 and the side 8192.
  if (longer * scale > maxPictureSide) scale = maxPictureSide / longer;
  a.PW = atLeast1(std::llround(a.W * scale));
  a.PH = atLeast1(std::llround(a.H * scale));
  return a;
}

// ---- The wait file ----

std::string screenWaitPath() { return dataPath("screen-wait.json"); }

Error screenWaitSave(double at, double wait, double now) {
  std::string path = screenWaitPath();
  // Zero for both values means "no wait": the file is removed, and one that is already missing
  // counts as success.
  if (at <= 0 && wait <= 0) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return errorf("remove {}: {}", path, os::errorText(errno));
    }
    return {};
  }
  if (at <= 0) at = now;
  if (wait < minScreenWait) wait = minScreenWait;
  screenWaitState old = screenWaitLoad();
  // A saved wait that ends later is kept. With 1000 + 60 on file, a new 1010 + 20 would end at
  // 1030 and is not written.
  if (old.at + old.wait > at + wait) return {};
  if (Error e = prepareDataDir()) return e;
  return replaceFile(path, json::encode(screenWaitState{at, wait}), 0600);
}

screenWaitState screenWaitLoad() {
  Result<std::string> text = readFile(screenWaitPath());
  screenWaitState s;
  // A missing or malformed file counts as no saved state. A fresh value is returned because a
  // failed decode may have filled part of s.
  if (!text || json::decode(*text, s)) return {};
  return s;
}

// ---- The screen source ----

macScreen::macScreen(Clock& clock) : clock_(clock) {}

macScreen::~macScreen() {
  // The native layer calls nothing of ours after this returns.
  if (watching_) vlm_changes_start(nullptr, nullptr);
}

void macScreen::Close() { vlm_input_reset(); }

// Wall time, because the moments in the wait file must mean the same to a later process.
double macScreen::unixNow() const {
  return std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
}

void macScreen::refresh(bool force) {
  std::lock_guard lock(mu_);
  refreshLocked(force);
}

void macScreen::refreshLocked(bool force) {
  Clock::time_point now = clock_.now();
  if (!force && monAt_ && now - *monAt_ < displayListEvery) return;
  monAt_ = now;
  vlm_display buf[VLM_MAX_DISPLAYS];
  // Keeps the count within buf whatever the call returns.
  int n = std::clamp(vlm_displays(buf, VLM_MAX_DISPLAYS), 0, VLM_MAX_DISPLAYS);
  disp_.assign(buf, buf + n);
  std::vector<monRect> mons;
  for (const vlm_display& d : disp_) mons.push_back({d.x, d.y, d.w, d.h, d.primary == 1});
  if (!sameMons(mons, mons_)) {
    mons_ = std::move(mons);
    // When the chosen display has gone, the first one is shown. -1, meaning all displays, is never
    // at or above n and so survives.
    if (mon_ >= n) mon_ = 0;
    monVer_++;
  }
  // The capture permission is read once per object, so a later grant shows up only in a new one;
  // the input permission is read at each refresh.
  if (!capChecked_) {
    canCapture_ = vlm_can_capture() != 0;
    capChecked_ = true;
  }
  canInput_ = vlm_can_input() != 0;
  area_ = areaOf(shownLocked());
}

Error macScreen::open() {
  wait_ = screenWaitLoad();
  watching_ = vlm_changes_start([](void* self) { static_cast<macScreen*>(self)->changed_.send(); }, this) == 1;
  std::lock_guard lock(mu_);
  refreshLocked(true);
  if (disp_.empty()) return Error("this Mac shows no display");
  if (!canInput_ && !askedInput_) {
    vlm_ask_input();
    askedInput_ = true;
  }
  return {};
}

// An index outside the list, -1 among them, selects all displays.
std::vector<vlm_display> macScreen::shownLocked() const {
  if (mon_ >= 0 && mon_ < static_cast<int>(disp_.size())) return {disp_[mon_]};
  return disp_;
}

void macScreen::ensure(std::int64_t w, std::int64_t h) {
  if (rgba_.width == w && rgba_.height == h) return;
  rgba_.width = static_cast<int>(w);
  rgba_.height = static_cast<int>(h);
  rgba_.pix.assign(static_cast<std::size_t>(w * h * 4), 0);
  // The new buffer is blank, so the remembered title no longer describes it; keeping it would make
  // notice() skip the drawing.
  noticeShown_.clear();
}

const rgbaPicture* macScreen::notice(std::string_view title, std::string_view text) {
  ensure(noticeW, noticeH);
  kept_.reset();
  // The same notice again is already in the buffer: text layout is the slow part.
  if (noticeShown_ != title) {
    vlm_notice(rgba_.pix.data(), rgba_.width, rgba_.height, std::string(title).c_str(), std::string(text).c_str());
    noticeShown_ = title;
  }
  return &rgba_;
}

frameResult macScreen::waitingNotice(double now) {
  // The notice stands until the back-off ends; a start that is under way gives no time.
  double left = wait_.at > 0 ? wait_.at + wait_.wait - now : 0;
  auto stands = left > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(left)) : Clock::duration{};
  return frameResult::picture(notice(waitingTitle, waitingText), std::min<Clock::duration>(stands, displayListEvery));
}

frameResult macScreen::Frame() {
  std::vector<vlm_display> shown;
  macArea area;
  bool cursor = true, canCapture = false, askNow = false;
  {
    std::lock_guard lock(mu_);
    refreshLocked(false);
    if (!disp_.empty()) {
      shown = shownLocked();
      area_ = areaOf(shown);
      area = area_;
      cursor = cursor_;
      canCapture = canCapture_;
      askNow = !canCapture_ && !asked_;
      if (askNow) asked_ = true;
    }
  }
  if (shown.empty()) {
    Clock::time_point now = clock_.now();
    if (!noDisplaySince_) noDisplaySince_ = now;
    if (now - *noDisplaySince_ >= noDisplayGone) return frameResult::gone(Error("this Mac shows no display any more"));
    return frameResult::retry(Error("no display"), captureRetry);
  }
  noDisplaySince_.reset();
  if (!canCapture) {
    if (askNow) vlm_ask_capture();
    // Permission is tested once per process: this stays until the display list is read again.
    return frameResult::picture(notice(notAllowedTitle, notAllowedText), displayListEvery);
  }
  ensure(area.PW, area.PH);
  double now = unixNow();
  if (wait_.at > 0 && now < wait_.at + wait_.wait) {
    vlm_sck_set(wait_.at, wait_.wait);
    return waitingNotice(now);
  }
  int status = VLM_CAPTURE_FAILED, changed = 2;
  noticeShown_.clear();
  const bool keep = kept_ && kept_->area == area && kept_->cursor == cursor && rgba_.width == area.PW &&
                    rgba_.height == area.PH &&
                    std::equal(shown.begin(), shown.end(), kept_->shown.begin(), kept_->shown.end(),
                               [](const vlm_display& a, const vlm_display& b) { return std::memcmp(&a, &b, sizeof a) == 0; });
  int drawn = vlm_capture_changes(shown.data(), static_cast<int>(shown.size()), static_cast<int>(area.X),
                                  static_cast<int>(area.Y), static_cast<int>(area.W), static_cast<int>(area.H),
                                  rgba_.pix.data(), rgba_.width, rgba_.height, cursor ? 1 : 0, keep ? 1 : 0, &status,
                                  &changed);
  if (drawn > 0) {
    // A failure to tidy the wait file away costs only one more waiting notice in a later session.
    if (status == VLM_CAPTURE_STREAM && (wait_.at > 0 || wait_.wait > 0)) {
      (void)screenWaitSave(0, 0, now);
      wait_ = {};
    }
    kept_ = kept{shown, area, cursor};
    return changed == 0 ? frameResult::unchanged(&rgba_) : frameResult::picture(&rgba_);
  }
  kept_.reset();
  switch (status) {
    case VLM_CAPTURE_REFUSED:
      (void)screenWaitSave(vlm_sck_refused_unix(), vlm_sck_backoff(), now);
      wait_ = screenWaitLoad();
      return waitingNotice(now);
    case VLM_CAPTURE_STARTING:
      return waitingNotice(now);
    default:
      return frameResult::retry(Error("the screen could not be captured"), captureRetry);
  }
}

monitorList macScreen::Monitors() {
  std::lock_guard lock(mu_);
  return {mons_, mon_, monVer_};
}

void macScreen::SetMonitor(int index) {
  std::lock_guard lock(mu_);
  // -1 is valid and shows all displays; other indexes outside the list change nothing.
  if (index != -1 && (index < 0 || index >= static_cast<int>(disp_.size()))) return;
  mon_ = index;
  monVer_++;
  // Updated at once, so mouse events that arrive before the next frame already land on the new
  // choice.
  area_ = areaOf(shownLocked());
}

void macScreen::ShowCursor(bool on) {
  std::lock_guard lock(mu_);
  cursor_ = on;
}

annRect macScreen::annArea() {
  std::lock_guard lock(mu_);
  return {static_cast<int>(area_.X), static_cast<int>(area_.Y), static_cast<int>(area_.W),
          static_cast<int>(area_.H), area_.W > 0 && area_.H > 0};
}

Result<std::unique_ptr<screen>> openScreen(Clock& clock) {
  auto s = std::make_unique<macScreen>(clock);
  if (Error e = s->open()) return fail(e);
  return std::unique_ptr<screen>(std::move(s));
}

}  // namespace vlm
