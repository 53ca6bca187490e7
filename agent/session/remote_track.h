// The send-side bandwidth estimator of the video track, fed by the viewer's transport-wide
// congestion-control feedback, in the spirit of Google Congestion Control:
//
// Input. One report per feedback packet from the viewer: when it came, how many of our packets it
// covered and how many of those arrived, the bit rates we sent and the viewer received over it, and
// the mean delta of delta: for consecutive packets, the gap between their arrivals less the gap
// between their departures. While we send faster than the path carries, a queue builds up and every
// packet waits a little longer than the one before, so the delta of delta is positive; while the
// queue drains it is negative.
//
// Delay-based estimate. Each report adds the growth of the one-way delay over it (mean delta of
// delta times the packets that arrived: the stack counts each packet's delta from the one before,
// the last of the previous report included) to an accumulated delay. Its lowest value over the last
// quarter second is smoothed exponentially: the packets of one frame leave together and wait behind
// each other on a slow link, which says nothing of a queue that outlasts the frame.
// The slope of a least-squares line through the last points (smoothed delay against arrival time)
// is the delay trend; scaled by the number of reports since it started (capped) and a gain, it is compared with an
// adaptive threshold that follows the scaled trend, quickly upward and slowly downward, so that the
// estimator neither starves against a competing flow nor ignores a real queue. A trend above the
// threshold for long enough, and not falling, is overuse; below minus the threshold is underuse (the
// queue drains); anything else is normal.
//
// Rate control. Overuse cuts the target to a share of the rate the viewer received, then holds; the
// target rises again only after a normal report. Underuse holds (the draining queue would make any
// rise look free). Normal raises the target: multiplicatively by a share per second while far from
// the rate at the last cut, and additively (about one packet per round trip) near it; but never
// above twice the rate actually sent (smoothed over a second) plus 200 kbit/s, so that a still
// screen does not lift the target to a rate never tried. There is no probing with padding: the rise
// itself, with the delay watch behind it, finds the path's rate.
//
// Loss-based rule. Loss above 10 % of the packets of the last half second cuts the target by half
// the loss share; between 2 % and 10 % the target holds; below 2 % the delay-based estimate governs.
//
// The target stays between 150 kbit/s and 8 Mbit/s and starts from the screen loop's rate.
//
// Silence. The viewer sends feedback several times a second while our packets reach it; behind a
// queue of some seconds (a capped link we overran) no fresh reports come either. Frames written with no report for a second after the first of them halve the
// target, and again each further second, so that a queue the estimator no longer sees still drains.
// No report for three seconds means that nothing arrives (the path has collapsed, or the viewer
// has given the connection up without a word reaching us): the track is then no use, and the screen
// loop must move the picture elsewhere instead of sending into the void. A still screen writes
// nothing and so is never silent, and a pause of that length starts the count again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>

#include "agent/lib/clock.h"

namespace vlm {

// The filter's and the controller's constants, with their units.
namespace gccTuning {
using namespace std::chrono_literals;
inline constexpr double smoothing = 0.6;   // share of the old smoothed delay kept at each report
// The delay the trend follows is the lowest of the reports of this long: a frame's packets leave
// together and queue behind each other on a slow link even when nothing builds up between frames.
inline constexpr auto envelope = 250ms;
inline constexpr std::size_t window = 10;  // points of the delay trend's line
inline constexpr std::size_t minPoints = 5;  // before this many there is no trend
inline constexpr double trendGain = 4;
inline constexpr double trendPointsCap = 60;  // reports counted in the trend's scale, at most
inline constexpr double thresholdStart = 12.5, thresholdMin = 10, thresholdMax = 600;  // ms
inline constexpr double thresholdUp = 0.0087, thresholdDown = 0.039;  // per ms of report gap
inline constexpr double thresholdJump = 15;  // ms: a trend this far past the threshold does not move it
inline constexpr auto overuseTime = 100ms;   // over the threshold at least this long
inline constexpr double backOff = 0.85;       // share of the received rate (smoothed) after overuse
inline constexpr double increasePerSecond = 0.08;  // multiplicative rise
inline constexpr double nearLastCut = 0.15;  // within this share of the rate at the last cut: additive rise
inline constexpr double packetBits = 1'200 * 8;
inline constexpr auto additiveRound = 200ms;  // one packet more per this long
// The target rises to at most this times the rate sent (smoothed over a second) plus this much, so
// that a still screen does not lift it to a rate never tried, while a busy one can climb.
inline constexpr double sentHeadroom = 2;
inline constexpr double sentSlack = 200'000;  // bit/s
inline constexpr auto sentSmoothing = 1s;
inline constexpr auto decreaseGap = 200ms;    // at most one cut per this long
inline constexpr double lossHigh = 0.10, lossLow = 0.02;
inline constexpr double lossCut = 0.5;        // the cut is this times the loss share
inline constexpr auto lossWindow = 500ms;     // loss is judged over the reports of this long...
inline constexpr int lossMinPackets = 10;     // ...once they cover this many packets
inline constexpr auto maxGap = 2s;            // a longer silence restarts the trend
inline constexpr auto silenceCut = 1s;        // frames unanswered this long: half the target, each time
inline constexpr auto feedbackSilence = 3s;   // frames unanswered this long: the viewer gets none
}  // namespace gccTuning

// One transport-wide feedback report, as the stack sums it up.
struct twccReport {
  Clock::time_point at;
  double deltaOfDeltaMs = 0;  // mean, over consecutive packets that arrived
  int packetsSent = 0, packetsReceived = 0;
  double sentBps = 0, receivedBps = 0;
};

class bandwidthEstimator {
 public:
  enum class usage { normal, over, under };

  // Starts at `startBps`, held within the bounds.
  explicit bandwidthEstimator(int startBps);

  // Takes one report; safe to call from the stack's thread while another thread reads the target.
  void feedback(const twccReport& r);
  int targetBps() const { return target_.load(); }
  // A frame went out at `at`; frames unanswered for a while cut the target.
  void sent(Clock::time_point at);
  // Frames kept going out and no report has come for `feedbackSilence` since the first of them.
  bool silent(Clock::time_point now) const;
  // What the last report was judged, for tests and logs.
  usage lastUsage() const;

 private:
  void detect(const twccReport& r, double gapMs);
  void control(const twccReport& r, double gapMs);

  std::atomic<int> target_;
  mutable std::mutex mu_;  // guards the filter and controller state below
  double rate_;            // bit/s
  std::optional<Clock::time_point> last_, firstAt_, lastCut_;
  std::optional<Clock::time_point> unanswered_;  // the first frame sent since the last report
  std::optional<Clock::time_point> lastSent_, silenceCutAt_;
  double accumulated_ = 0, smoothed_ = 0;
  double reports_ = 0;  // since the trend restarted, at most trendPointsCap
  std::deque<std::pair<double, double>> points_;  // (ms since the first report, smoothed delay ms)
  std::deque<std::pair<Clock::time_point, double>> lows_;  // (when, accumulated delay) within the envelope
  double threshold_ = gccTuning::thresholdStart;
  double overMs_ = 0, prevTrend_ = 0;
  int overCount_ = 0;
  usage usage_ = usage::normal;
  bool holding_ = false;
  std::optional<double> rateAtCut_;
  double sentBps_ = 0, receivedBps_ = 0;  // smoothed
  std::deque<std::tuple<Clock::time_point, int, int>> recent_;  // (when, sent, received) for the loss
};

}  // namespace vlm
