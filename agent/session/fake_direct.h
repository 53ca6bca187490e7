// A direct link for tests: its two data channels are in-memory channel pairs whose far ends the test
// reads as the viewer; it opens, closes and counts generations as the test says.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "agent/lib/channel.h"
#include "agent/session/direct.h"

namespace vlm {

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
  // The link drops, as when the viewer closes its channel.
  void lose() {
    std::lock_guard lock(mu_);
    if (!open_) return;
    open_ = false;
    gen_++;
    if (main_) main_->close();
    if (fast_) fast_->close();
  }
  void setViewOnly(bool on) { viewOnly_ = on; }
  int closes() const { return closes_; }

  bool isOpen() const override { return open_; }
  std::uint64_t generation() const override { return gen_; }
  bool viewOnly() const override { return viewOnly_; }
  std::shared_ptr<MessageChannel> channel(bool fast) override {
    std::lock_guard lock(mu_);
    if (!open_) return nullptr;
    return fast ? fast_ : main_;
  }
  void close() override {
    closes_++;
    lose();
  }

  std::shared_ptr<MessageChannel> viewerMain, viewerFast;

 private:
  const std::size_t budget_, low_;
  std::mutex mu_;
  std::shared_ptr<MessageChannel> main_, fast_;
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> gen_{0};
  std::atomic<bool> viewOnly_{false};
  std::atomic<int> closes_{0};
};

}  // namespace vlm
