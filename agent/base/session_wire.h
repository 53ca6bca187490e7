// The records of the session protocol that the session engine and its services both read: the
// viewer's text message as every handler sees it, decoded once by the session's reader, and the
// folder under a drop that the screen source finds for the file server.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "agent/lib/json.h"

namespace vlm {

// Every text message from the viewer, decoded once. Keys match without regard to case; a key of
// the wrong JSON type fails the whole decode.
struct inputEvent {
  std::string t;  // message type; missing means empty
  double x = 0, y = 0;  // pointer position as a share of the shown area, 0-1
  std::int64_t b = 0;   // mouse button 0, 1 or 2
  double dy = 0;        // wheel movement
  std::string c;        // key name, or codec name of "video"
  std::int64_t dirty = 0;
  std::string s;    // text to type, or clipboard text
  std::string img;  // base64 picture for the clipboard
  std::uint32_t n = 0;  // sequence or transfer number
  std::int64_t v = 0;   // monitor index, on/off as 1/other, picture quality
  std::int64_t tj = 0;
  double sc = 0;
  std::int64_t fps = 0;
  std::int64_t gray = 0;
  std::int64_t full = 0;
};
constexpr auto jsonFields(const inputEvent*) {
  using json::field;
  return std::tuple{field("t", &inputEvent::t),         field("x", &inputEvent::x),
                    field("y", &inputEvent::y),         field("b", &inputEvent::b),
                    field("dy", &inputEvent::dy),       field("c", &inputEvent::c),
                    field("dirty", &inputEvent::dirty), field("s", &inputEvent::s),
                    field("img", &inputEvent::img),     field("n", &inputEvent::n),
                    field("v", &inputEvent::v),         field("tj", &inputEvent::tj),
                    field("sc", &inputEvent::sc),       field("fps", &inputEvent::fps),
                    field("gray", &inputEvent::gray),   field("full", &inputEvent::full)};
}

// The folder under a screen position, for a drop of files from the viewer.
struct dropSpot {
  std::string path, where, kind, note;
};

// The path a viewer message came by.
enum class msgFrom : std::uint8_t { relay, direct };

}  // namespace vlm
