// A pasteboard in memory for tests: the person's copies are played with copy(), and every write and
// clear of the session is recorded. Locked: the watcher, the writes and the test use it at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "agent/services/clipsync.h"

namespace vlm {

class fakePasteboard final : public pasteboard {
 public:
  // What the person copies: the change count grows by one.
  void copy(kind what, std::string bytes) {
    std::lock_guard g(mu_);
    now_ = {what, std::move(bytes)};
    ++count_;
  }
  // Writes fail from now on, as where the system refuses them.
  void refuseWrites() {
    std::lock_guard g(mu_);
    refuse_ = true;
  }
  content holds() {
    std::lock_guard g(mu_);
    return now_;
  }
  // Every write as "text <bytes>" or "picture <bytes>", and "clear" for each clear, in order.
  std::vector<std::string> writes() {
    std::lock_guard g(mu_);
    return writes_;
  }
  int reads() {
    std::lock_guard g(mu_);
    return reads_;
  }

  std::uint64_t count() override {
    std::lock_guard g(mu_);
    return count_;
  }
  content read() override {
    std::lock_guard g(mu_);
    ++reads_;
    return now_.what == kind::files ? content{kind::files, {}} : now_;
  }
  Result<std::uint64_t> set(std::string_view text, std::string_view picture) override {
    std::lock_guard g(mu_);
    if (refuse_) return fail("the pasteboard refused the write");
    now_ = picture.empty() ? content{kind::text, std::string(text)} : content{kind::picture, std::string(picture)};
    writes_.push_back((picture.empty() ? "text " : "picture ") + now_.bytes);
    return ++count_;
  }
  void clear() override {
    std::lock_guard g(mu_);
    now_ = {};
    writes_.push_back("clear");
    ++count_;
  }

 private:
  std::mutex mu_;
  std::uint64_t count_ = 1;
  content now_;
  bool refuse_ = false;
  int reads_ = 0;
  std::vector<std::string> writes_;
};

}  // namespace vlm
