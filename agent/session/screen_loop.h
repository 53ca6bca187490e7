// The last stage of a screen session: capture once a step, tell the viewer about monitor and size
// changes, send what changed, close the frame with a numbered frame end, keep the frames in flight
// within the window, report statistics and pace the steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/lib/error.h"
#include "agent/session/remote_session.h"
#include "agent/session/video.h"

namespace vlm {

namespace screenLoopLimits {
using namespace std::chrono_literals;
inline constexpr auto firstOptionsWait = 1500ms;
inline constexpr auto captureRetry = 300ms;
inline constexpr auto stallDirect = 3s;
inline constexpr auto stallRelay = 10s;
inline constexpr int stallRearms = 6;
inline constexpr auto generationCheck = 250ms;
inline constexpr auto idleStep = 200ms;
inline constexpr auto statsPeriod = 2s;
inline constexpr int directStalled = 2;  // stalls in a row that close the direct link
inline constexpr int tileWindow = 1;      // tile frames in flight
inline constexpr int sharpQualityMin = 75;  // JPEG quality of the tiles that sharpen a video picture
}  // namespace screenLoopLimits

// The encoder frame rate for the viewer's tile rate: twice it for 1-11, else 30.
int videoFPS(int maxFPS);

// The size at which a picture of fw x fh is sent at `scale`.
struct sentSize {
  int w = 0, h = 0;
};
sentSize scaledSize(int fw, int fh, double scale);

// Makes a video encoder: width x height (rounded down to even), the rate in kbit/s, the frame rate
// and the codec ("h264" or "h265").
using videoMaker = std::function<Result<std::unique_ptr<videoEncoder>>(int w, int h, int kbps, int fps,
                                                                       const std::string& codec)>;

// Runs until the session context ends (nil), or a "monitors" or "screen" message cannot be written
// (nil), or a picture or frame end cannot be sent (that error, through endErr). Encoders come from
// `makeVideo`; none: this computer's.
Error screenLoop(remoteSession& s, videoMaker makeVideo = {});

}  // namespace vlm
