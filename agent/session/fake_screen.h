// A screen source for tests of what runs on one: it shows a picture the test paints, answers as a
// test scripts (a failure, a picture that stands), offers monitors, pointer and drop lookups, and
// records every input and call. Safe to use from the loop's task and the test's at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/session/screen.h"

namespace vlm {

class fakeScreen final : public screen, public monitorScreen, public cursorScreen, public annAreaScreen,
                         public changeScreen {
 public:
  fakeScreen(int w = 64, int h = 48) { paint(w, h, 0x30); }

  // The next captures show a w x h picture of one grey shade (alpha 255).
  void paint(int w, int h, std::uint8_t shade) {
    std::lock_guard lock(mu_);
    pic_.width = w;
    pic_.height = h;
    pic_.pix.assign(std::size_t(w) * h * 4, shade);
    for (std::size_t i = 3; i < pic_.pix.size(); i += 4) pic_.pix[i] = 255;
    painted();
  }
  void show(const rgbaPicture& p) {
    std::lock_guard lock(mu_);
    pic_ = p;
    painted();
  }
  // From now on the source tells its changes: a paint sends its signal, and a capture with
  // nothing painted since the last answers that the picture is unchanged.
  void tellChanges() {
    std::lock_guard lock(mu_);
    tells_ = true;
  }
  Signal* changes() override { return tells_ ? &changed_ : nullptr; }
  // The next captures answer this failure instead of a picture (none: pictures again).
  void answer(std::optional<frameResult> r) {
    std::lock_guard lock(mu_);
    scripted_ = std::move(r);
  }
  // The next pictures say they stand this long (as a notice does); zero: the live screen.
  void stands(Clock::duration d) {
    std::lock_guard lock(mu_);
    scripted_.reset();
    stands_ = d;
  }
  void setMonitors(std::vector<monRect> list) {
    std::lock_guard lock(mu_);
    mons_ = std::move(list);
    ++monVer_;
  }

  // The area a drawing layer covers: the whole picture unless a test sets another.
  void setAnnArea(annRect r) {
    std::lock_guard lock(mu_);
    annArea_ = r;
  }

  void Close() override { closed->store(true); }
  frameResult Frame() override {
    std::lock_guard lock(mu_);
    ++frames;
    if (scripted_) return *scripted_;
    if (tells_ && !fresh_) return frameResult::unchanged(&shown_);
    fresh_ = false;
    shown_ = pic_;
    return frameResult::picture(&shown_, stands_);
  }
  void Input(const inputEvent& ev) override { record(ev.t + ":" + ev.c); }
  monitorList Monitors() override {
    std::lock_guard lock(mu_);
    return {mons_.empty() ? std::vector<monRect>{{0, 0, pic_.width, pic_.height, true}} : mons_, 0, monVer_};
  }
  void SetMonitor(int index) override { record("monitor:" + std::to_string(index)); }
  void ShowCursor(bool on) override { record(on ? "cursor:on" : "cursor:off"); }
  annRect annArea() override {
    std::lock_guard lock(mu_);
    return annArea_ ? *annArea_ : annRect{0, 0, pic_.width, pic_.height, true};
  }

  // Inputs and calls in order: "t:c" for inputs, "monitor:N", "cursor:on"/"cursor:off".
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::atomic<int> frames{0};
  // Outlives the source, which the session destroys at its end.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

 private:
  void painted() {
    fresh_ = true;
    if (tells_) changed_.send();
  }
  void record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }

  std::mutex mu_;
  rgbaPicture pic_, shown_;
  std::optional<frameResult> scripted_;
  std::optional<annRect> annArea_;
  Clock::duration stands_{};
  std::vector<monRect> mons_;
  std::uint64_t monVer_ = 7;
  std::vector<std::string> calls_;
  bool tells_ = false, fresh_ = true;
  Signal changed_;
};

}  // namespace vlm
