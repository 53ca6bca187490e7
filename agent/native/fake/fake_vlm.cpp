#include "agent/native/fake/fake_vlm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vlm::fake {

nativeState& state() {
  static nativeState s;
  return s;
}

// Assigns over the same object, so references taken from state() earlier stay valid and see the
// defaults, with no displays listed.
void reset() { state() = nativeState{}; }

namespace {

// UTF-16 units as UTF-8, so that recorded text reads plainly in test output; lone surrogates
// become U+FFFD.
std::string utf8Of(const std::uint16_t* u, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    std::uint32_t cp = u[i];
    // The i + 1 < n test keeps the look-ahead inside the buffer; a high surrogate in last place
    // falls to the next branch. For D83D DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      i++;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool overlaps(const vlm_display& d, int x, int y, int w, int h) {
  // Strict comparisons: a display ending at x = 100 does not overlap an area starting at 100.
  return d.x < x + w && x < d.x + d.w && d.y < y + h && y < d.y + d.h;
}

}  // namespace
}  // namespace vlm::fake

using vlm::fake::state;

extern "C" {

int vlm_displays(vlm_display* buf, int cap) {
  int n = std::min<int>(cap, static_cast<int>(state().displays.size()));
  for (int i = 0; i < n; i++) buf[i] = state().displays[i];
  return n;
}

int vlm_capture(const vlm_display* disp, int n, int x, int y, int w, int h, std::uint8_t* pix, int pw, int ph,
                int cursor, int* status) {
  auto& s = state();
  // Counted before the status is looked at, so refused and failed captures count too.
  s.captures++;
  s.captureW = pw;
  s.captureH = ph;
  s.lastCursorFlag = cursor;
  *status = s.captureStatus;
  if (s.captureStatus == VLM_CAPTURE_REFUSED && s.refuseAt > 0) {
    s.refusedUnix = s.refuseAt;
    // With refuseBackoff at 20, successive refusals give 20, 40, 60 and 60 seconds; the first
    // value is not capped.
    s.backoff = s.backoff == 0 ? s.refuseBackoff : std::min(s.backoff * 2, 60.0);
  }
  int drawn = s.captureDrawn;
  if (drawn < 0) {
    drawn = 0;
    for (int i = 0; i < n; i++) drawn += vlm::fake::overlaps(disp[i], x, y, w, h);
  }
  if (s.captureStatus == VLM_CAPTURE_STREAM || s.captureStatus == VLM_CAPTURE_IMAGE) {
    // Widened before multiplying, so that a large picture does not overflow int where long is 64
    // bits.
    for (long i = 0; i < static_cast<long>(pw) * ph; i++) {
      std::memcpy(pix + i * 4, s.fill, 3);
      pix[i * 4 + 3] = 255;
    }
  } else {
    // Without a picture, pix stays untouched and even a fixed captureDrawn is reported as 0.
    drawn = 0;
  }
  return drawn;
}

int vlm_changes_start(void (*changed)(void*), void* arg) {
  auto& s = state();
  s.onChange = changed;
  s.onChangeArg = arg;
  return s.tellsChanges ? 1 : 0;
}

int vlm_capture_changes(const vlm_display* disp, int n, int x, int y, int w, int h, std::uint8_t* pix, int pw, int ph,
                        int cursor, int keep, int* status, int* changed) {
  auto& s = state();
  if (s.tellsChanges && keep && !s.changedSince) {
    *status = s.captureStatus;
    *changed = 0;
    return s.captureDrawn < 0 ? n : s.captureDrawn;
  }
  s.changedSince = false;
  *changed = 2;
  return vlm_capture(disp, n, x, y, w, h, pix, pw, ph, cursor, status);
}

void vlm_notice(std::uint8_t* pix, int w, int h, const char* title, const char* text) {
  auto& s = state();
  s.notices++;
  s.noticeTitle = title;
  s.noticeText = text;
  s.noticeW = w;
  s.noticeH = h;
  // The notice's background colour, so that a test can tell a notice from a capture.
  for (long i = 0; i < static_cast<long>(w) * h; i++) {
    pix[i * 4] = 16, pix[i * 4 + 1] = 28, pix[i * 4 + 2] = 48, pix[i * 4 + 3] = 255;
  }
}

int vlm_can_capture(void) { return state().canCapture; }
void vlm_ask_capture(void) { state().askCapture++; }

void vlm_cursor_pos(double* x, double* y) {
  *x = state().cursorX;
  *y = state().cursorY;
}

void vlm_sck_set(double at, double wait) {
  // A time of zero or less clears both values, whatever the wait, so the next recorded refusal
  // starts from refuseBackoff again.
  state().refusedUnix = at > 0 ? at : 0;
  state().backoff = at > 0 ? wait : 0;
}
double vlm_sck_refused_unix(void) { return state().refusedUnix; }
double vlm_sck_backoff(void) { return state().backoff; }

int vlm_can_input(void) { return state().canInput; }
void vlm_ask_input(void) { state().askInput++; }

void vlm_mouse(int kind, int button, double x, double y, int clicks, std::uint64_t flags) {
  state().calls.push_back(fmt::format("mouse {} {} {} {} {} {:x}", kind, button, x, y, clicks, flags));
}

void vlm_key(int code, int down, std::uint64_t flags) {
  state().calls.push_back(fmt::format("key {} {} {:x}", code, down, flags));
}

void vlm_scroll(int lines, std::uint64_t flags) {
  state().calls.push_back(fmt::format("scroll {} {:x}", lines, flags));
}

void vlm_input_reset(void) { state().calls.push_back("input reset"); }

void vlm_type(const std::uint16_t* units, int count) {
  // The count is in UTF-16 units, so one character sent as a surrogate pair is recorded with 2.
  state().calls.push_back(fmt::format("type {} {}", count, vlm::fake::utf8Of(units, count)));
}

std::uint64_t vlm_clip_count(void) { return state().clipCount; }

std::uint8_t* vlm_clip_read(int* kind, size_t* len) {
  auto& s = state();
  *kind = VLM_CLIP_NONE;
  *len = 0;
  if (!s.clipFailure.empty() || s.clipKind == VLM_CLIP_NONE) return nullptr;
  *kind = s.clipKind;
  if (s.clipKind == VLM_CLIP_FILES || s.clipData.empty()) return nullptr;
  auto* buf = static_cast<std::uint8_t*>(std::malloc(s.clipData.size()));
  std::memcpy(buf, s.clipData.data(), s.clipData.size());
  *len = s.clipData.size();
  return buf;
}

std::uint64_t vlm_clip_set(const std::uint8_t* text, size_t text_len, const std::uint8_t* png, size_t png_len) {
  auto& s = state();
  if (!s.clipFailure.empty()) return 0;
  s.clipKind = png_len > 0 ? VLM_CLIP_PNG : text_len > 0 ? VLM_CLIP_TEXT : VLM_CLIP_NONE;
  s.clipData = png_len > 0 ? std::string(reinterpret_cast<const char*>(png), png_len)
                           : std::string(reinterpret_cast<const char*>(text), text_len);
  return ++s.clipCount;
}

void vlm_clip_clear(void) {
  auto& s = state();
  s.clipKind = VLM_CLIP_NONE;
  s.clipData.clear();
  ++s.clipCount;
}

char* vlm_clip_error(void) {
  auto& s = state();
  if (s.clipFailure.empty()) return nullptr;
  return strdup(s.clipFailure.c_str());
}

}  // extern "C"
