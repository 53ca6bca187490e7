// Call dialogs for tests, acting as the person's: the question waits for the test to answer it
// (answer()), answers "timeout" by itself after 40 s on the context's clock, and "decline" when
// endCallBoxes ends it; the on-call box stays until closed or ended, and hangUp() presses its
// button. Everything shown and done is recorded in order ("ask <who>", "oncall <who>", "box closed",
// "boxes ended").
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/lib/chan.h"
#include "agent/lib/tasks.h"
#include "agent/services/call_dialogs.h"

namespace vlm {

class fakeCallDialogs final : public callDialogs {
 public:
  // The question's own timer.
  static constexpr std::chrono::seconds questionTime{40};

  explicit fakeCallDialogs(const Context& ctx) : tasks_(ctx) {}

  std::string askCall(const Context& ctx, const std::string& who) override {
    {
      std::lock_guard lock(mu_);
      log_.push_back("ask " + who);
      asking_ = true;
      answer_.reset();
      (void)answered_.tryTake();  // an answer left from an earlier question
    }
    asked_.send();
    Woken w = waitFirst(ctx, {&answered_}, questionTime);
    std::lock_guard lock(mu_);
    asking_ = false;
    if (w.kind == Woken::timeout) return "timeout";
    return answer_.value_or("decline");
  }

  std::function<void()> showOnCall(const std::string& who, std::function<void()> onHangUp) override {
    std::lock_guard lock(mu_);
    log_.push_back("oncall " + who);
    const int box = ++boxes_;
    showing_ = box;
    onHangUp_ = std::move(onHangUp);
    return [this, box] {
      std::lock_guard lock(mu_);
      if (showing_ != box) return;
      showing_ = 0;
      log_.push_back("box closed");
    };
  }

  void endCallBoxes() override {
    std::lock_guard lock(mu_);
    log_.push_back("boxes ended");
    showing_ = 0;
    if (asking_) {
      answer_ = "decline";
      answered_.send();
    }
  }

  // ---- The person ----

  // Waits until a question shows (at most `limit` of real time); false when none came.
  bool waitAsked(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitFirst(Context::background(), {&asked_}, limit).kind == Woken::source;
  }
  // Answers the question that shows ("accept" or "decline"); false when none shows.
  bool answer(const std::string& a) {
    std::lock_guard lock(mu_);
    if (!asking_) return false;
    answer_ = a;
    answered_.send();
    return true;
  }
  // Presses "Hang up" on the box that shows: its hang-up runs on a task of its own; false when no
  // box shows.
  bool hangUp() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (showing_ == 0) return false;
      showing_ = 0;
      fn = onHangUp_;
      log_.push_back("hang up pressed");
    }
    return tasks_.start("box hang-up", [fn](const Context&) { fn(); });
  }
  // Waits until no hang-up runs any more, so that none outlives the test's clock.
  bool settle(const Context& ctx) { return tasks_.wait(ctx); }
  bool asking() {
    std::lock_guard lock(mu_);
    return asking_;
  }
  bool boxShows() {
    std::lock_guard lock(mu_);
    return showing_ != 0;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
  bool asking_ = false;
  std::optional<std::string> answer_;
  int boxes_ = 0;
  int showing_ = 0;  // the box that shows, 0 for none
  std::function<void()> onHangUp_;
  Signal asked_, answered_;
  TaskGroup tasks_;  // last: the hang-ups run here
};

}  // namespace vlm
