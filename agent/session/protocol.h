// The records of the session protocol that more than one part of the session engine reads: the
// viewer's message and the folder under a drop (agent/base/session_wire.h, which the services read
// too), and the picture options of the screen loop.
#pragma once

#include <string>

#include "agent/base/session_wire.h"

namespace vlm {

// The viewer's choice of picture quality.
struct pictureOpts {
  int Quality = 80;  // JPEG quality, 20-95
  bool TextJPEG = false;  // try harder to keep text sharp
  double Scale = 1.0;     // share of the full size at which the picture is sent, (0, 1]
  int MaxFPS = 12;        // picture rate for tiles, 1-15
  bool Gray = false;
};

// One "q" message for the screen loop: the options, and whether to redraw everything even when
// they did not change.
struct levelMsg {
  pictureOpts opts;
  bool full = false;
};

}  // namespace vlm
