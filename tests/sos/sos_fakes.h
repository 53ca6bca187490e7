// Fakes for the support-mode engine: an interface that records what the person was shown, and a
// session engine that runs until released or cancelled.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/base/helper_spec.h"
#include "agent/lib/chan.h"
#include "agent/sos/sos_ui.h"

namespace vlm::testing {

using namespace std::chrono_literals;

class FakeUI final : public sosUI {
 public:
  // Answers of Ask and Confirm, in order; without one, Ask allows and Confirm refuses.
  void answer(bool yes) {
    std::lock_guard lock(mu_);
    answers_.push_back(yes);
  }

  bool Ask(const sosTrust& t) override {
    std::unique_lock lock(mu_);
    eventsLocked("ask " + t.Name + "|" + (t.Verified ? "verified" : "unverified") + "|" + t.Phone);
    if (answers_.empty()) return true;
    bool a = answers_.front();
    answers_.pop_front();
    return a;
  }
  void Code(const std::string& shown, bool invited) override { event("code " + shown + (invited ? " invited" : "")); }
  bool Confirm(const std::string& title, const std::string& body) override {
    std::unique_lock lock(mu_);
    eventsLocked("confirm " + title);
    bodies_.push_back(body);
    if (answers_.empty()) return false;
    bool a = answers_.front();
    answers_.pop_front();
    return a;
  }
  Waitable& Done() override { return done_; }
  void Elevated(bool on, bool notStaged) override { event(std::string("elevated ") + (on ? "on" : "off") + (notStaged ? "" : " staged")); }
  Waitable& Ended() override { return ended_; }
  bool Keep() override { return true; }
  void Session(bool on, const std::string& name) override { event(std::string("session ") + (on ? "on " : "off") + name); }
  void Status(const std::string& text) override { event("status " + text); }
  void close() override { endInput(); }

  // How many things were shown; outlives the interface.
  std::shared_ptr<std::atomic<int>> shown = std::make_shared<std::atomic<int>>(0);

  // The person's input ends, as Ctrl+D or a closed pipe would end it.
  void endInput() {
    isDone_ = true;
    done_.changed();
  }
  // The person asks to end the session.
  void askEnd() { ended_.send(); }

  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // How often `e` was shown.
  std::size_t count(const std::string& e) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), e));
  }
  // Waits until `e` has been shown `n` times; false after 10 s.
  bool await(const std::string& e, std::size_t n = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return std::count(events_.begin(), events_.end(), e) >= static_cast<long>(n); });
  }

 private:
  void event(std::string e) {
    std::lock_guard lock(mu_);
    eventsLocked(std::move(e));
  }
  void eventsLocked(std::string e) {
    ++*shown;
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_, bodies_;
  std::deque<bool> answers_;
  std::atomic<bool> isDone_{false};
  LevelSignal done_{[this] { return isDone_.load(); }};
  Signal ended_;
};

// Hands a run the test's own interface, which outlives the run.
class UIRef final : public sosUI {
 public:
  explicit UIRef(sosUI& ui) : ui_(ui) {}
  bool Ask(const sosTrust& t) override { return ui_.Ask(t); }
  void Code(const std::string& s, bool i) override { ui_.Code(s, i); }
  bool Confirm(const std::string& t, const std::string& b) override { return ui_.Confirm(t, b); }
  Waitable& Done() override { return ui_.Done(); }
  void Elevated(bool a, bool b) override { ui_.Elevated(a, b); }
  Waitable& Ended() override { return ui_.Ended(); }
  bool Keep() override { return ui_.Keep(); }
  void Session(bool on, const std::string& n) override { ui_.Session(on, n); }
  void Status(const std::string& t) override { ui_.Status(t); }
  void close() override { ui_.close(); }

 private:
  sosUI& ui_;
};

// Sessions that run until released (one release ends the oldest running one) or cancelled.
class FakeSessions {
 public:
  std::function<Error(const Context&, const helperSpec&)> runner() {
    return [this](const Context& ctx, const helperSpec& spec) { return run(ctx, spec); };
  }

  void release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  bool awaitStarted(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return specs_.size() >= n; });
  }
  bool awaitEnded(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ends_.size() >= n; });
  }
  std::vector<helperSpec> specs() {
    std::lock_guard lock(mu_);
    return specs_;
  }
  // How each ended session ended: "released" or "cancelled".
  std::vector<std::string> ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  Error run(const Context& ctx, const helperSpec& spec) {
    // Registered before the lock is taken and dropped after it is let go: the callback takes the
    // lock itself.
    OnDone wake = ctx.onDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    specs_.push_back(spec);
    std::size_t mine = specs_.size();
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= mine || ctx.done(); });
    ends_.push_back(ctx.done() ? "cancelled" : "released");
    cv_.notify_all();
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<helperSpec> specs_;
  std::vector<std::string> ends_;
  std::size_t released_ = 0;
};

}  // namespace vlm::testing
