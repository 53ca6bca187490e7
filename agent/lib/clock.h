// Time as contexts, waits and loops see it. The root context carries a Clock; every deadline, wait and
// sleep below it runs on that clock, so a test that roots its contexts on a FakeClock drives back-off,
// stalls, pacing and deadlines without waiting for real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vlm {

// What a blocked wait sleeps on; sources, contexts and clocks wake it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void wake() {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }
};

// Timers due at points in time, removable by id. Not locked: its owner guards it. Removal goes by id,
// so a timer that fired, or was cancelled twice, is simply not found.
class TimerTable {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using Id = std::uint64_t;

  Id add(time_point at, std::function<void()> fire);
  void cancel(Id id);
  // Removes and returns the callbacks due at `now`, earliest first.
  std::vector<std::function<void()>> takeDue(time_point now);
  // When the earliest timer is due; none when there is no timer.
  std::optional<time_point> next() const;

 private:
  Id nextId_ = 1;
  std::map<std::pair<time_point, Id>, std::function<void()>> due_;
  std::unordered_map<Id, time_point> when_;
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  using TimerId = TimerTable::Id;

  virtual ~Clock() = default;
  // Monotonic time; on Linux it stops while the machine sleeps.
  virtual time_point now() const = 0;
  // Wall-clock time, which goes on while the machine sleeps.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Blocks until `w` is woken or this clock reaches `until` (none: only a wake ends it).
  virtual void block(Waiter& w, std::optional<time_point> until) = 0;
  // Runs `fire` once when this clock reaches `at`: on the real clock's timer thread, or on the
  // thread that advances a fake clock. `fire` must be short and must not throw.
  virtual TimerId addTimer(time_point at, std::function<void()> fire) = 0;
  // Forgets a timer that has not fired yet; an unknown or fired id does nothing. A callback already
  // running may still finish, so `fire` must hold only weak references.
  virtual void cancelTimer(TimerId id) = 0;

  // The process's clock.
  static Clock& real();
};

// A clock that moves only when told to. It must outlive every context rooted on it.
class FakeClock final : public Clock {
 public:
  FakeClock();
  time_point now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  void block(Waiter& w, std::optional<time_point> until) override;
  TimerId addTimer(time_point at, std::function<void()> fire) override;
  void cancelTimer(TimerId id) override;

  // Moves both clocks forward, fires the timers that came due (on this thread, earliest first) and
  // wakes every waiter.
  void advance(duration d);
  // Moves only the wall clock, as a machine sleep does.
  void advanceWall(duration d);
  // Blocks until at least `n` waits are blocked on this clock: lets a test advance time only once
  // the code under test is really waiting.
  void awaitBlocked(std::size_t n) const;
  std::size_t blocked() const;
  // How many waits have started on this clock so far, and a wait for that count to reach `n`:
  // after advancing, a test waits for the next wait to begin before it moves the clock again.
  std::size_t waitsStarted() const;
  void awaitWaitsStarted(std::size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  time_point now_;
  std::chrono::system_clock::time_point wall_;
  std::vector<Waiter*> blocked_;
  std::size_t started_ = 0;
  TimerTable timers_;
};

}  // namespace vlm
