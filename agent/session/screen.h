// The session's view of a screen source, and the optional operations a source may offer; the
// dispatcher and the screen loop look those up at run time (dynamic_cast), so a source offers
// only what it can do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "agent/lib/error.h"
#include "agent/services/files.h"
#include "agent/session/protocol.h"

namespace vlm {

// width x height pixels, 4 bytes each in the order red, green, blue, alpha, rows from the top, a
// row stride of width x 4 bytes. Alpha is 255 in captured pictures.
struct rgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pix;
};

class screen {
 public:
  virtual ~screen() = default;
  // Releases what the source holds; later calls may fail.
  virtual void Close() = 0;
  // Captures the shown area. The picture is the source's own buffer, valid until the next Frame
  // or Close; it may be a rendered notice instead of the screen when capture is not allowed.
  virtual Result<const rgbaPicture*> Frame() = 0;
  // Plays one viewer message into the person's session; types the source does not know are ignored.
  virtual void Input(const inputEvent& ev) = 0;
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
