// The video side of the screen loop: the encoder for the sent size and the wanted codec, its rate
// controller (kept across encoders for the rest of the session), what has failed for good, and the
// sharpening passes that lay crisp tiles over a video picture that stands still or changes little.
// Only the loop's task uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/lib/clock.h"
#include "agent/lib/error.h"
#include "agent/session/direct.h"
#include "agent/session/remote_frame.h"
#include "agent/session/remote_session.h"
#include "agent/session/video.h"

namespace vlm {

// Makes a video encoder: width x height (rounded down to even), the rate in kbit/s, the frame rate
// and the codec ("h264" or "h265").
using videoMaker = std::function<Result<std::unique_ptr<videoEncoder>>(int w, int h, int kbps, int fps,
                                                                       const std::string& codec)>;

// The encoder frame rate for the viewer's tile rate: twice it for 1-11, else 30.
int videoFPS(int maxFPS);

class videoStep {
 public:
  // What one step sent over the relay or the data channel: frames (a video frame or sharpening
  // tiles) and bytes; `again` when the next step starts at once, without a frame end or pacing.
  struct sent {
    int count = 0;
    std::int64_t bytes = 0;
    bool again = false;
    // A frame went over the video track (counted apart: it has no frame end), with its bytes; or
    // writing to the track failed, and the track is not to be used again on this link generation.
    bool track = false;
    std::int64_t trackBytes = 0;
    bool trackFailed = false;
  };

  // Sends through `s`; encoders come from `make`; times are the loop's, from `start`.
  videoStep(remoteSession& s, videoMaker make, Clock& clock, Clock::time_point start);

  // Makes or replaces the encoder for a sent picture of w x h and the codec the session wants;
  // nothing once video failed for good.
  void choose(int w, int h, const pictureOpts& opts);
  bool hasEncoder() const { return encoder_ != nullptr; }
  // The direct link's video track to send over from now on, or none; a change of path makes the
  // next frame a key frame.
  void useTrack(std::shared_ptr<videoTrack> track);
  bool trackInUse() const { return track_ != nullptr; }
  // Closes the encoder (video switched off, or the end of the loop).
  void close();

  // One video step for the sent picture `pic`: a video frame, or sharpening tiles, or nothing.
  // `main` is the tile framer, which takes a picture that went out as video as the viewer's copy.
  Result<sent> step(const rgbaPicture& pic, const pictureOpts& opts, framer& main, speedStats& stats);

  // The rate controller, made with the first encoder; none before.
  videoRate* rate() { return rate_ ? &*rate_ : nullptr; }
  const std::string& codec() const { return codec_; }
  std::string engine() const { return encoder_ ? videoEngineOf(*encoder_) : std::string(); }

 private:
  Result<sent> sharpening(const rgbaPicture& pic, const pictureOpts& opts, const framer& main, speedStats& stats);
  Clock::time_point now() const { return clock_.now(); }

  remoteSession& s_;
  videoMaker make_;
  Clock& clock_;
  Clock::time_point start_;

  std::unique_ptr<videoEncoder> encoder_;
  std::shared_ptr<videoTrack> track_;
  std::optional<videoRate> rate_;
  std::string codec_;
  bool needKey_ = false;
  bool h265Failed_ = false;
  bool noVideo_ = false;
  bool engineLogged_ = false;
  sharpener sharp_;
  dirtyTrail trail_;
};

}  // namespace vlm
