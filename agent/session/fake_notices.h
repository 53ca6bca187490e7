// Notices for tests: every notice, wait and badge change recorded in order, as "kind: text",
// "wait", "badge on" and "badge off".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/session/remote_session.h"

namespace vlm {

class fakeNotices final : public sessionNotices {
 public:
  void showToast(std::string_view kind, std::string_view text) override { add(std::string(kind) + ": " + std::string(text)); }
  void waitToast(const Context&) override { add("wait"); }
  void showRecordingBadge(bool on) override { add(on ? "badge on" : "badge off"); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    shown_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> shown_;
};

}  // namespace vlm
