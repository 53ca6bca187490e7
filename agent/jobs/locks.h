// The process-wide job locks: kinds that run one at a time take theirs without waiting, and a
// command that finds it taken is turned away with the kind's busy reason.
#pragma once

#include <atomic>
#include <string_view>
#include <utility>

namespace vlm {

class JobLock {
 public:
  // Takes the lock if it is free; never waits.
  bool tryLock() { return !held_.exchange(true); }
  void unlock() { held_ = false; }

 private:
  std::atomic<bool> held_{false};
};

// Holds a JobLock from a successful tryLock until it is destroyed; moves into the runner's task.
class LockHold {
 public:
  LockHold() = default;
  explicit LockHold(JobLock& lock) : lock_(lock.tryLock() ? &lock : nullptr) {}
  LockHold(LockHold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  LockHold& operator=(LockHold&& o) noexcept {
    if (this != &o) {
      release();
      lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
  }
  ~LockHold() { release(); }

  explicit operator bool() const { return lock_ != nullptr; }
  void release() {
    if (lock_) std::exchange(lock_, nullptr)->unlock();
  }

 private:
  JobLock* lock_ = nullptr;
};

// OS patches and update installs share one lock.
JobLock& installLock();
JobLock& appsLock();
JobLock& filesLock();
JobLock& discoverLock();

inline constexpr std::string_view installBusy = "updates are already being installed on this computer";
inline constexpr std::string_view appsBusy = "another install or removal is running on this computer";
inline constexpr std::string_view filesBusy = "another file is running on this computer";
inline constexpr std::string_view discoverBusy = "a scan is already running on this computer";

}  // namespace vlm
