// What the drawing layer holds, apart from how it is shown: the technician's strokes, the
// whiteboard and the laser, changed by one drawing command at a time, with the layer's limits. The
// overlay window (ui_overlay.cpp) draws it; nothing here knows about X.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::ink {

inline constexpr std::size_t maxStrokes = 2'000;
// Points are appended to a stroke while it holds fewer numbers than this (the last message taken
// may carry it past).
inline constexpr std::size_t maxNumbers = 40'000;
// The longest input line; longer ones are skipped whole.
inline constexpr std::size_t lineLimit = 65'536;  // bytes
inline constexpr double minWidth = 1.5;  // pixels, whatever the stroke's width says

struct rgb {
  double r = 0, g = 0, b = 0;
  bool operator==(const rgb&) const = default;
};
// #E11D48
inline constexpr rgb defaultColour{225 / 255.0, 29 / 255.0, 72 / 255.0};

// "#" and six hexadecimal digits; anything else (a colour name, five digits) is the default colour.
rgb parseColour(std::string_view c);

struct stroke {
  double id = 0;
  rgb colour;
  double w = 0;            // share of the area's height
  std::vector<double> p;   // x0, y0, x1, y1, ... as shares of the area
  // The points' bounds (shares), so that a redraw of one place passes over strokes elsewhere.
  double minX = 1, minY = 1, maxX = 0, maxY = 0;
};

// What one command changed, so that the window redraws no more than that.
struct change {
  enum kind { none, grew, all, laser };
  kind what = none;
  // grew: the stroke, and the first number that is new (the line from the point before it is new too).
  std::size_t stroke = 0, from = 0;
  // laser: shown at (x, y), shares of the area; hidden when shown is false.
  bool shown = false;
  double x = 0, y = 0;
};

class layer {
 public:
  // Applies one input line: a JSON object with an `op`. Lines that are not JSON objects, and ops
  // that are not known, change nothing.
  change apply(std::string_view line);

  const std::vector<stroke>& strokes() const { return strokes_; }
  bool board() const { return board_; }

 private:
  std::vector<stroke> strokes_;
  bool board_ = false;
};

// Cuts standard input into lines. A line longer than lineLimit is dropped whole, and reading goes
// on with the line after it.
class lineReader {
 public:
  void feed(std::string_view bytes, const std::function<void(std::string_view line)>& take);

 private:
  std::string buf_;
  bool skipping_ = false;
};

}  // namespace vlm::ink
