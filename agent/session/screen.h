// The session's view of a screen source, and the optional operations a source may offer; the
// dispatcher and the screen loop look those up at run time (dynamic_cast), so a source offers
// only what it can do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "agent/lib/chan.h"
#include "agent/lib/clock.h"
#include "agent/lib/error.h"
#include "agent/session/protocol.h"

namespace vlm {

// width x height pixels, 4 bytes each in the order red, green, blue, alpha, rows from the top, a
// row stride of width x 4 bytes. Alpha is 255 in captured pictures.
struct rgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pix;
};

// What one capture gives: a picture, or why there is none and whether trying again can help.
struct frameResult {
  // The picture, the source's own buffer, valid until the next Frame or Close; none on failure. It
  // may be a rendered notice instead of the screen when capture is not allowed or not ready.
  const rgbaPicture* pic = nullptr;
  // With a picture: how long it stands at least (a notice that cannot change before then); zero
  // for the live screen. Without: how long to wait before trying again.
  Clock::duration again{};
  Error err;               // without a picture: why
  bool permanent = false;  // without a picture: trying again cannot help, the session ends
  bool same = false;       // with a picture: the last call's, in which nothing changed since

  static frameResult picture(const rgbaPicture* p, Clock::duration stands = {}) { return {p, stands, {}, false}; }
  static frameResult unchanged(const rgbaPicture* p) { return {p, {}, {}, false, true}; }
  static frameResult retry(Error why, Clock::duration after) { return {nullptr, after, std::move(why), false}; }
  static frameResult gone(Error why) { return {nullptr, {}, std::move(why), true}; }
};

class screen {
 public:
  virtual ~screen() = default;
  // Releases what the source holds (and gives back what input borrowed); later calls may fail.
  virtual void Close() = 0;
  // Captures the shown area.
  virtual frameResult Frame() = 0;
  // Plays one viewer message into the person's session; types the source does not know are ignored.
  virtual void Input(const inputEvent& ev) = 0;
};

// A source that knows when the screen changes, so that the loop waits for a change instead of
// looking again after a fixed time.
class changeScreen {
 public:
  virtual ~changeScreen() = default;
  // Sent when something was drawn after the last Frame; null when this source cannot tell.
  virtual Signal* changes() = 0;
};

// One display as the viewer is told about it, in points.
struct monRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
};
constexpr auto jsonFields(const monRect*) {
  using json::field;
  return std::tuple{field("x", &monRect::x), field("y", &monRect::y), field("w", &monRect::w), field("h", &monRect::h),
                    field("primary", &monRect::primary)};
}

struct monitorList {
  std::vector<monRect> list;
  int current = 0;          // chosen index, -1 for all displays
  std::uint64_t version = 0;  // raised on every change of the set or the choice
};

class monitorScreen {
 public:
  virtual ~monitorScreen() = default;
  virtual monitorList Monitors() = 0;
  virtual void SetMonitor(int index) = 0;
};

class cursorScreen {
 public:
  virtual ~cursorScreen() = default;
  virtual void ShowCursor(bool on) = 0;
};

class dropScreen {
 public:
  virtual ~dropScreen() = default;
  virtual dropSpot FolderAt(double x, double y) = 0;
};

// The area the annotation layer draws over, in points; ok false when unknown.
struct annRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool ok = false;
};

class annAreaScreen {
 public:
  virtual ~annAreaScreen() = default;
  virtual annRect annArea() = 0;
};

}  // namespace vlm
