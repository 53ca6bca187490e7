// Video for the screen loop: the encoder interface and the native encoder behind it, the binary
// video message, and `videoRate`, which sets the bit rate from acknowledgement round trips and
// bounds the frames and bytes in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/lib/clock.h"
#include "agent/lib/error.h"
#include "agent/session/screen.h"

namespace vlm {

// One encoded picture: an Annex B stream, every unit after 00 00 00 01; a key frame begins with
// the codec's parameter sets (H.264: SPS, PPS; H.265: VPS, SPS, PPS).
struct encodedFrame {
  std::vector<std::uint8_t> bytes;
  bool key = false;
};

class videoEncoder {
 public:
  virtual ~videoEncoder() = default;
  // Encodes the top-left Size() part of `pic`, as a key frame when `forceKey`. Empty bytes and no
  // error when the encoder has nothing to give for this picture yet.
  virtual Result<encodedFrame> Encode(const rgbaPicture& pic, bool forceKey) = 0;
  // Sets the average bit rate in kbit/s from the next frame on.
  virtual void SetBitrate(int kbps) = 0;
  // The encoded width and height, both even.
  virtual std::pair<int, int> Size() const = 0;
  // Releases the encoder; a second call does nothing, and Encode fails afterwards.
  virtual void Close() = 0;
};

// Optional: the codec an encoder produces, "h264" or "h265".
class codecEncoder {
 public:
  virtual ~codecEncoder() = default;
  virtual std::string Codec() const = 0;
};

// Optional: which encoder runs underneath, for the log and the statistics.
class engineEncoder {
 public:
  virtual ~engineEncoder() = default;
  virtual std::string Engine() const = 0;
};

// The codec of `e`: "h264" for an encoder that does not say.
std::string videoCodecOf(const videoEncoder& e);
// The engine of `e`, empty when it does not say.
std::string videoEngineOf(const videoEncoder& e);

// The error of an encoder of `codec` that could not be started.
Error videoStartError(const std::string& codec);

// An encoder of width x height rounded down to even numbers, H.265 for the codec "h265" and H.264
// for anything else. Frame time stamps count from its creation on `clock`.
Result<std::unique_ptr<videoEncoder>> newVideoEncoder(int width, int height, int kbps, int fps,
                                                      const std::string& codec,
                                                      const Clock& clock = Clock::real());

// Whether this machine can encode H.265; tried once per process.
bool hevcAvailable();

// The changed area of a video frame, in pixels.
struct videoArea {
  int x = 0, y = 0, w = 0, h = 0;
};

// The binary video message (kind 8) of one encoded frame. The caller sets the H.265 bit.
std::vector<std::uint8_t> videoFrameMsg(std::span<const std::uint8_t> bytes, bool key, int width,
                                        int height, std::uint32_t ms, std::optional<videoArea> area);

// The highest video bit rate, kbit/s, for a picture quality.
int videoKbps(int quality);

// The video rate controller: made with the first encoder, kept for the session.
struct videoRate {
  using time_point = Clock::time_point;
  using duration = Clock::duration;

  int kbps = 0;     // current target, kbit/s; never below 150 after a change
  int ceiling = 0;  // highest allowed rate, kbit/s
  duration base{};  // smallest recent round trip; zero while unknown
  std::optional<time_point> lastDown;  // last decrease
  std::optional<time_point> lastUp;    // last change of any kind

  void setCeiling(int c);
  // The encoder frame rate for a wanted rate of `f`: lower at low bit rates.
  int fps(int f) const;
  // How many frames may be unacknowledged at frame rate `f`.
  int inFlight(int f) const;
  // How many bytes may be unacknowledged; 0 means no limit.
  std::int64_t inFlightBytes() const;
  // A stall: halves the rate.
  void stuck(time_point now);
  // A frame of `bytes` was acknowledged after `roundTrip`.
  void acked(std::size_t bytes, duration roundTrip, time_point now);
};

videoRate newVideoRate(int quality);

}  // namespace vlm
