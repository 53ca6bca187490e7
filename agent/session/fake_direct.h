// A direct link for tests: its two data channels are in-memory channel pairs whose far ends the test
// reads as the viewer; it opens, closes and counts generations as the test says, answers offers with
// what the test gives it, and its track records what is written to it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/lib/channel.h"
#include "agent/session/direct.h"

namespace vlm {

// A video track that keeps what it is given.
class fakeTrack final : public videoTrack {
 public:
  struct written {
    std::size_t bytes;
    std::uint32_t ts;
  };
  int targetKbps() const override { return target; }
  Error write(std::span<const std::uint8_t> frame, std::uint32_t ts) override {
    std::lock_guard lock(mu_);
    if (failWrites) return Error("the track is gone");
    frames_.push_back({frame.size(), ts});
    return {};
  }
  bool takeKeyRequest() override { return keyRequested.exchange(false); }
  std::vector<written> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

  std::atomic<int> target{0};
  std::atomic<bool> keyRequested{false};
  std::atomic<bool> failWrites{false};

 private:
  mutable std::mutex mu_;
  std::vector<written> frames_;
};

class fakeDirect final : public directLink {
 public:
  // Each channel holds `budget` bytes and takes more at or below `lowWater`.
  explicit fakeDirect(std::size_t budget = 1 << 20, std::size_t lowWater = 1 << 18) : budget_(budget), low_(lowWater) {
    open();
  }

  // Opens the link again with new channels; the viewer's ends are `viewerMain` and `viewerFast`.
  void open() {
    std::lock_guard lock(mu_);
    ChannelPair m = makeChannelPair(budget_, low_), f = makeChannelPair(budget_, low_);
    main_ = std::move(m.a);
    fast_ = std::move(f.a);
    viewerMain = std::shared_ptr<MessageChannel>(std::move(m.b));
    viewerFast = std::shared_ptr<MessageChannel>(std::move(f.b));
    open_ = true;
    gen_++;
  }
  // The link drops, as when the viewer closes its channel; true when it was open.
  bool lose() {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    open_ = false;
    gen_++;
    if (main_) main_->close();
    if (fast_) fast_->close();
    return true;
  }
  void setViewOnly(bool on) { viewOnly_ = on; }
  int closes() const { return closes_; }
  // The track of the open link; none to have no track.
  void setTrack(std::shared_ptr<videoTrack> t) {
    std::lock_guard lock(mu_);
    track_ = std::move(t);
  }
  // What offer() and probeOffer() answer: this SDP, or with `failWith` set that error.
  void answerWith(std::string sdp, std::string failWith = {}) {
    std::lock_guard lock(mu_);
    answer_ = std::move(sdp);
    failWith_ = std::move(failWith);
  }
  // The callbacks the session installed, to play the viewer's side of the link.
  directCallbacks callbacks() {
    std::lock_guard lock(mu_);
    return cb_;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool isShutDown() const { return shutDown_; }

  bool isOpen() const override { return open_; }
  std::uint64_t generation() const override { return gen_; }
  bool viewOnly() const override { return viewOnly_; }
  std::shared_ptr<MessageChannel> channel(bool fast) override {
    std::lock_guard lock(mu_);
    if (!open_) return nullptr;
    return fast ? fast_ : main_;
  }
  bool close() override {
    closes_++;
    return lose();
  }
  void setCallbacks(directCallbacks cb) override {
    std::lock_guard lock(mu_);
    cb_ = std::move(cb);
  }
  Result<std::string> offer(const Context&, const rtcMsg& m) override { return answer("offer", m); }
  Result<std::string> probeOffer(const Context&, const rtcMsg& m) override { return answer("probe", m); }
  void closeProbe() override {
    std::lock_guard lock(mu_);
    seen_.push_back("closeProbe");
  }
  std::shared_ptr<videoTrack> track() override {
    std::lock_guard lock(mu_);
    return open_ ? track_ : nullptr;
  }
  void shutdown() override {
    shutDown_ = true;
    close();
  }

  std::shared_ptr<MessageChannel> viewerMain, viewerFast;

 private:
  Result<std::string> answer(const char* what, const rtcMsg& m) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::string(what) + (m.view_only ? " view-only" : ""));
    if (!failWith_.empty()) return fail(failWith_);
    return answer_;
  }

  const std::size_t budget_, low_;
  std::mutex mu_;
  std::shared_ptr<MessageChannel> main_, fast_;
  std::shared_ptr<videoTrack> track_;
  directCallbacks cb_;
  std::string answer_ = "v=0\r\n", failWith_;
  std::vector<std::string> seen_;
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> gen_{0};
  std::atomic<bool> viewOnly_{false};
  std::atomic<int> closes_{0};
  std::atomic<bool> shutDown_{false};
};

}  // namespace vlm
