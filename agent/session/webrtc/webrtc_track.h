// The video track of one connection on webrtcbin: an application source of H.264 access units, the
// RTP payloader and the caps that ask for the transport-wide sequence numbers and the feedback, linked
// to the connection's video m-line; our bandwidth estimator fed from the session's TWCC statistics;
// the viewer's key-frame requests caught on the payloader.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/session/direct.h"
#include "agent/session/remote_direct.h"
#include "agent/session/remote_track.h"
#include "agent/session/webrtc/gst_common.h"

namespace vlm::gstlink {

class gstTrack final : public videoTrack {
 public:
  // Adds the video branch to `pipeline` and links it to the request pad of `video`'s m-line of
  // `webrtc` (after the offer was set as the remote description), sending only. The estimator starts
  // at `startBps`.
  static Result<std::shared_ptr<gstTrack>> add(GstElement* pipeline, GstElement* webrtc, const offeredVideo& video,
                                               int startBps, Clock& clock);
  ~gstTrack() override;

  int targetKbps() const override { return estimator_.targetBps() / 1000; }
  // Fails once the track has ended, and once the viewer, which agreed to send feedback, has answered
  // none of the frames of the last seconds (see bandwidthEstimator): the picture must go elsewhere.
  Error write(std::span<const std::uint8_t> frame, std::uint32_t ts) override;
  bool takeKeyRequest() override { return keyRequested_.exchange(false); }

  // The offer's m-line this track answers.
  int mline() const { return mline_; }
  // Looks at the connection's TWCC statistics and feeds the estimator when they changed; true while
  // the track lives. Called on the link's loop.
  bool poll(GstElement* webrtc);
  // Ends the track: nothing is written after it.
  void stop();

  gstTrack(Clock& clock, int startBps) : clock_(clock), estimator_(startBps) {}

 private:
  Clock& clock_;
  bandwidthEstimator estimator_;
  int mline_ = -1;
  bool feedbackExpected_ = false;  // the viewer agreed to transport-wide feedback
  std::atomic<bool> keyRequested_{false};
  std::atomic<bool> stopped_{false};
  ref<GstElement> src_;
  ref<GstWebRTCRTPTransceiver> transceiver_;
  std::mutex mu_;  // serialises writes; guards the fields below
  std::uint64_t base_ = 0;  // 90 kHz time of the first frame, for unwrapping
  std::optional<std::uint32_t> lastTs_;
  std::uint64_t wrapped_ = 0;
  // The last statistics given to the estimator, to feed only new ones.
  std::optional<std::tuple<double, double, double, double>> lastStats_;
};

}  // namespace vlm::gstlink
