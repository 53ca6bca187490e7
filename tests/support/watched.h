// A value one thread sets or counts and another waits on, with a limit, so that a test that goes
// wrong fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>

namespace vlm::testing {

template <class T>
class Watched {
 public:
  explicit Watched(T value = {}) : value_(value) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  Watched& operator=(T value) {
    std::lock_guard lock(mu_);
    value_ = value;
    changed_.notify_all();
    return *this;
  }
  T operator++() {
    std::lock_guard lock(mu_);
    ++value_;
    changed_.notify_all();
    return value_;
  }
  operator T() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // Waits at most `limit` for `pred(value)`; says whether it held.
  template <class Pred>
  bool await(Pred pred, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return pred(value_); });
  }
  bool awaitAtLeast(T n, std::chrono::milliseconds limit) const {
    return await([&](const T& v) { return v >= n; }, limit);
  }

  friend std::ostream& operator<<(std::ostream& os, const Watched& w) { return os << static_cast<T>(w); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  T value_;
};

}  // namespace vlm::testing
