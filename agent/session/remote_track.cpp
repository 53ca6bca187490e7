#include "agent/session/remote_track.h"

#include <algorithm>
#include <cmath>

#include "agent/session/remote_direct.h"

namespace vlm {

namespace {

using namespace gccTuning;

double bounded(double bps) { return std::clamp(bps, double(directLimits::minBps), double(directLimits::maxBps)); }

double msOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The slope of the least-squares line through the points.
double slope(const std::deque<std::pair<double, double>>& pts) {
  double n = double(pts.size()), sx = 0, sy = 0;
  for (auto [x, y] : pts) {
    sx += x;
    sy += y;
  }
  double mx = sx / n, my = sy / n, num = 0, den = 0;
  for (auto [x, y] : pts) {
    num += (x - mx) * (y - my);
    den += (x - mx) * (x - mx);
  }
  return den == 0 ? 0 : num / den;
}

}  // namespace

bandwidthEstimator::bandwidthEstimator(int startBps)
    : target_(int(bounded(startBps))), rate_(bounded(startBps)) {}

bandwidthEstimator::usage bandwidthEstimator::lastUsage() const {
  std::lock_guard lock(mu_);
  return usage_;
}

void bandwidthEstimator::sent(Clock::time_point at) {
  std::lock_guard lock(mu_);
  // After a pause of the screen as long as the silence, an old frame whose report was lost says
  // nothing: the count starts again.
  if (!unanswered_ || (lastSent_ && at - *lastSent_ >= feedbackSilence)) {
    unanswered_ = at;
    silenceCutAt_.reset();
  }
  lastSent_ = at;
  if (at - *unanswered_ >= silenceCut && (!silenceCutAt_ || at - *silenceCutAt_ >= silenceCut)) {
    rate_ = bounded(rate_ / 2);
    target_ = int(rate_);
    silenceCutAt_ = at;
    // The next report is judged against this rate, not held above it.
    lastCut_ = at;
    rateAtCut_ = rate_;
  }
}

bool bandwidthEstimator::silent(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return unanswered_ && lastSent_ && now - *unanswered_ >= feedbackSilence && now - *lastSent_ < feedbackSilence;
}

void bandwidthEstimator::feedback(const twccReport& r) {
  std::lock_guard lock(mu_);
  unanswered_.reset();
  silenceCutAt_.reset();
  double gapMs = last_ ? msOf(r.at - *last_) : 0;
  if (!last_) {
    sentBps_ = r.sentBps;
    receivedBps_ = r.receivedBps;
  }
  if (last_ && (gapMs < 0 || r.at - *last_ > maxGap)) {
    // After a silence the old points say nothing of the queue now.
    points_.clear();
    lows_.clear();
    accumulated_ = smoothed_ = 0;
    reports_ = 0;
    firstAt_.reset();
    gapMs = 0;
  }
  last_ = r.at;
  if (!firstAt_) firstAt_ = r.at;
  detect(r, gapMs);
  control(r, gapMs);
  target_ = int(rate_);
}

void bandwidthEstimator::detect(const twccReport& r, double gapMs) {
  accumulated_ += r.deltaOfDeltaMs * r.packetsReceived;
  lows_.emplace_back(r.at, accumulated_);
  while (r.at - lows_.front().first > envelope) lows_.pop_front();
  double low = accumulated_;
  for (const auto& [at, d] : lows_) low = std::min(low, d);
  smoothed_ = smoothing * smoothed_ + (1 - smoothing) * low;
  points_.emplace_back(msOf(r.at - *firstAt_), smoothed_);
  if (points_.size() > window) points_.pop_front();
  reports_ = std::min(reports_ + 1, trendPointsCap);
  if (points_.size() < minPoints) {
    usage_ = usage::normal;
    return;
  }
  double trend = slope(points_) * reports_ * trendGain;

  if (trend > threshold_) {
    overMs_ += gapMs;
    ++overCount_;
    if (overMs_ >= msOf(overuseTime) && overCount_ > 1 && trend >= prevTrend_) {
      usage_ = usage::over;
      overMs_ = 0;
      overCount_ = 0;
    }
  } else {
    overMs_ = 0;
    overCount_ = 0;
    usage_ = trend < -threshold_ ? usage::under : usage::normal;
  }
  prevTrend_ = trend;

  // The threshold follows the trend, unless the trend jumped far past it.
  double mag = std::abs(trend);
  if (mag <= threshold_ + thresholdJump) {
    double k = mag > threshold_ ? thresholdUp : thresholdDown;
    threshold_ = std::clamp(threshold_ + k * (mag - threshold_) * std::min(gapMs, 100.0), thresholdMin, thresholdMax);
  }
}

void bandwidthEstimator::control(const twccReport& r, double gapMs) {
  recent_.emplace_back(r.at, r.packetsSent, r.packetsReceived);
  while (!recent_.empty() && r.at - std::get<0>(recent_.front()) > lossWindow) recent_.pop_front();
  int sent = 0, received = 0;
  for (auto [at, s, rcv] : recent_) {
    sent += s;
    received += rcv;
  }
  const double loss = sent >= lossMinPackets ? std::max(0.0, 1.0 - double(received) / sent) : 0;
  sentBps_ += (r.sentBps - sentBps_) * std::min(1.0, gapMs / msOf(sentSmoothing));
  receivedBps_ += (r.receivedBps - receivedBps_) * std::min(1.0, gapMs / msOf(sentSmoothing));
  const bool mayCut = !lastCut_ || r.at - *lastCut_ >= decreaseGap;

  if (loss > lossHigh) {
    if (mayCut) {
      rate_ = bounded(rate_ * (1 - lossCut * loss));
      lastCut_ = r.at;
      rateAtCut_ = rate_;
    }
    holding_ = true;
    return;
  }
  if (usage_ == usage::over) {
    if (mayCut) {
      double base = receivedBps_ > 0 ? receivedBps_ : rate_;
      rate_ = bounded(std::min(rate_, backOff * base));
      lastCut_ = r.at;
      rateAtCut_ = rate_;
    }
    holding_ = true;
    return;
  }
  if (usage_ == usage::under) {
    holding_ = true;
    return;
  }
  if (holding_) {
    // The first normal report after a cut only ends the hold.
    holding_ = false;
    return;
  }
  if (loss >= lossLow) return;
  const double ceiling = sentHeadroom * sentBps_ + sentSlack;
  if (rate_ >= ceiling) return;

  double secs = std::min(gapMs, 1000.0) / 1000;
  double next;
  if (rateAtCut_ && std::abs(rate_ - *rateAtCut_) <= nearLastCut * *rateAtCut_)
    next = rate_ + packetBits * (secs * 1000 / msOf(additiveRound));
  else
    next = rate_ * std::pow(1 + increasePerSecond, secs);
  rate_ = bounded(std::min(next, ceiling));
}

}  // namespace vlm
