// The video track's bandwidth estimator on recorded feedback: it rises while the path keeps up,
// backs off when the delay grows and when more than a tenth of the packets are lost, and recovers;
// a still screen does not lift it. Frames that keep going out with no feedback halve the target each
// second and after three seconds make the track silent.
#include "agent/session/remote_track.h"

#include <gtest/gtest.h>

#include <vector>

namespace vlm {
namespace {

using namespace std::chrono_literals;

// Feedback as the stack sums it up, ten reports a second: `dodMs` mean delta of delta over
// `packets` packets, `lost` of them missing, at the rate the estimator asks for (`sentShare` of it).
struct Feed {
  bandwidthEstimator& e;
  Clock::time_point at{};
  void run(int reports, double dodMs, int packets = 20, int lost = 0, double sentShare = 1.0) {
    for (int i = 0; i < reports; ++i) {
      at += 100ms;
      double rate = e.targetBps() * sentShare;
      e.feedback({.at = at, .deltaOfDeltaMs = dodMs, .packetsSent = packets, .packetsReceived = packets - lost,
                  .sentBps = rate, .receivedBps = rate * (packets - lost) / packets});
    }
  }
};

TEST(Estimator, RisesWhileThePathKeepsUpAndStaysWithinItsBounds) {
  bandwidthEstimator e(1'000'000);
  Feed f{e};
  f.run(50, 0.0);  // five seconds of a path that keeps up
  EXPECT_GT(e.targetBps(), 1'300'000);
  EXPECT_LT(e.targetBps(), 1'600'000);  // about 8 % a second
  f.run(600, 0.0);
  EXPECT_EQ(e.targetBps(), 8'000'000);
  EXPECT_EQ(bandwidthEstimator(10).targetBps(), 150'000);
  EXPECT_EQ(bandwidthEstimator(90'000'000).targetBps(), 8'000'000);
}

TEST(Estimator, AStillScreenDoesNotLiftTheTarget) {
  bandwidthEstimator e(500'000);
  Feed f{e};
  f.run(100, 0.0, 2, 0, 0.05);
  EXPECT_EQ(e.targetBps(), 500'000);
}

TEST(Estimator, BacksOffOnGrowingDelayAndRecovers) {
  bandwidthEstimator e(2'000'000);
  Feed f{e};
  f.run(20, 0.0);
  int before = e.targetBps();
  // A queue builds: every packet waits half a millisecond longer than the one before.
  f.run(15, 0.5);
  EXPECT_EQ(e.lastUsage(), bandwidthEstimator::usage::over);
  EXPECT_LT(e.targetBps(), before * 0.9);
  int cut = e.targetBps();
  // The queue drains, then the path keeps up again: the target rises from where it was cut.
  f.run(10, -0.5);
  EXPECT_LT(e.targetBps(), before * 0.9);
  f.run(100, 0.0);
  EXPECT_GT(e.targetBps(), cut);
}

TEST(Estimator, BacksOffOnLossAboveTenPercentOnly) {
  bandwidthEstimator e(2'000'000);
  Feed f{e};
  f.run(5, 0.0, 20, 1);  // 5 %: held
  EXPECT_EQ(e.targetBps(), 2'000'000);
  f.run(5, 0.0, 20, 4);  // 20 % for half a second: cut by a tenth each 200 ms at most
  EXPECT_LT(e.targetBps(), 1'900'000);
  EXPECT_GT(e.targetBps(), 1'300'000);
  f.run(20, 0.0, 20, 6);  // 30 % for two seconds: cut again and again
  EXPECT_LT(e.targetBps(), 600'000);
  int low = e.targetBps();
  f.run(50, 0.0, 20, 0);  // recovers without loss
  EXPECT_GT(e.targetBps(), low);
}

// Frames at 15 a second from `from` for `length`; a report after each one when `answered`.
Clock::time_point sendFrames(bandwidthEstimator& e, Clock::time_point from, Clock::duration length, bool answered) {
  Clock::time_point at = from;
  for (; at < from + length; at += 66ms) {
    e.sent(at);
    if (answered) e.feedback({.at = at + 30ms, .packetsSent = 3, .packetsReceived = 3, .sentBps = 500'000, .receivedBps = 500'000});
  }
  return at;
}

TEST(Estimator, FramesNobodyAnswersHalveTheTargetThenMakeTheTrackSilent) {
  bandwidthEstimator e(2'000'000);
  Clock::time_point t{};
  EXPECT_FALSE(e.silent(t + 1h));  // nothing sent yet
  t = sendFrames(e, t, 10s, true);
  EXPECT_FALSE(e.silent(t));
  const int before = e.targetBps();
  // The reports stop: the target halves after a second, and again after each further one.
  t = sendFrames(e, t, 900ms, false);
  EXPECT_EQ(e.targetBps(), before);
  t = sendFrames(e, t, 200ms, false);
  EXPECT_EQ(e.targetBps(), before / 2);
  t = sendFrames(e, t, 1s, false);
  EXPECT_EQ(e.targetBps(), before / 4);
  EXPECT_FALSE(e.silent(t));
  // Silent three seconds after the first unanswered frame.
  t = sendFrames(e, t, 1s, false);
  EXPECT_TRUE(e.silent(t));
  t = sendFrames(e, t, 3s, false);
  EXPECT_EQ(e.targetBps(), 150'000);  // never below the minimum
  // One report ends it.
  e.feedback({.at = t, .packetsSent = 3, .packetsReceived = 3, .sentBps = 150'000, .receivedBps = 150'000});
  EXPECT_FALSE(e.silent(t));
}

TEST(Estimator, AStillScreenIsNotSilence) {
  bandwidthEstimator e(500'000);
  Clock::time_point t{};
  // One frame whose report was lost, then nothing changes for a minute.
  e.sent(t);
  EXPECT_FALSE(e.silent(t + 60s));
  // The next frames start the count again.
  t += 60s;
  t = sendFrames(e, t, 900ms, false);
  EXPECT_FALSE(e.silent(t));
  EXPECT_EQ(e.targetBps(), 500'000);
  t = sendFrames(e, t, 2200ms, false);
  EXPECT_TRUE(e.silent(t));
}

}  // namespace
}  // namespace vlm
