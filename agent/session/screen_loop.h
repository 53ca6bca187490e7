// The last stage of a screen session: capture once a step, tell the viewer about monitor and size
// changes, send what changed (tiles here, video through video_step.h), close the frame with a
// numbered frame end, keep the frames in flight within the window, report statistics and pace the
// steps.
#pragma once

#include <chrono>

#include "agent/lib/error.h"
#include "agent/session/remote_session.h"
#include "agent/session/video_step.h"

namespace vlm {

namespace screenLoopLimits {
using namespace std::chrono_literals;
inline constexpr auto firstOptionsWait = 1500ms;
inline constexpr auto captureRetry = 300ms;  // the shortest pause after a failed capture
inline constexpr auto stallDirect = 3s;
inline constexpr auto stallRelay = 10s;
inline constexpr int stallRearms = 6;
inline constexpr auto generationCheck = 250ms;
inline constexpr auto idleStep = 200ms;
inline constexpr auto statsPeriod = 2s;
inline constexpr int directStalled = 2;  // stalls in a row that close the direct link
inline constexpr int tileWindow = 1;      // tile frames in flight
}  // namespace screenLoopLimits

// The size at which a picture of fw x fh is sent at `scale`.
struct sentSize {
  int w = 0, h = 0;
};
sentSize scaledSize(int fw, int fh, double scale);

// Runs until the session context ends (nil), or a "monitors" or "screen" message cannot be written
// (nil), or a picture or frame end cannot be sent (that error, through endErr), or the screen is
// gone for good (its error). Encoders come from `makeVideo`; none: this computer's.
Error screenLoop(remoteSession& s, videoMaker makeVideo = {});

}  // namespace vlm
