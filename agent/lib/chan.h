// One-place signals, bounded queues, clocks, and one helper that waits for the first of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/lib/context.h"

namespace vlm {

class Waitable;
class Clock;

// What a blocked waitFirst sleeps on; sources and clocks wake it.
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

// Something waitFirst can wait on.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // Called by waitFirst without blocking: true when this source is ready. A Signal takes its
  // pending send here; a queue only reports that it holds an item, which the caller then pops.
  virtual bool poll() = 0;

  void addWaiter(Waiter* w);
  void removeWaiter(Waiter* w);

 protected:
  // Wakes every waitFirst blocked on this source.
  void wakeWaiters();

 private:
  std::mutex waitersMu_;
  std::vector<Waiter*> waiters_;
};

// A one-place signal: send never blocks, and a send while one is pending is dropped.
class Signal final : public Waitable {
 public:
  // Makes the signal pending; returns false when one was pending already (this send is dropped).
  bool send();
  // Takes the pending send, if any.
  bool tryTake() { return pending_.exchange(false); }
  // Blocks until a send is pending and takes it; false when the context ended first.
  bool take(const Context& ctx);

  bool poll() override { return tryTake(); }

 private:
  std::atomic<bool> pending_{false};
};

// A bounded queue whose producers never block: a put into a full queue is refused.
template <class T>
class BoundedQueue final : public Waitable {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Adds `value` unless the queue is full; returns whether it was added.
  bool tryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    wakeWaiters();
    return true;
  }

  // Removes and returns the oldest item, if any.
  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Blocks until an item is there and returns it; none when the context ended first.
  std::optional<T> pop(const Context& ctx);

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  bool poll() override {
    std::lock_guard lock(mu_);
    return !items_.empty();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
};

// Time as the loops see it. The real clock is the process's; tests inject a FakeClock to drive long
// waits (back-off, stalls) without waiting for real minutes.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Monotonic time; on Linux it stops while the machine sleeps.
  virtual time_point now() const = 0;
  // Wall-clock time, which goes on while the machine sleeps.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Blocks until `w` is woken or this clock reaches `until` (none: only a wake ends it).
  virtual void block(Waiter& w, std::optional<time_point> until) = 0;

  // The process's clock.
  static Clock& real();
};

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  FakeClock();
  time_point now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  void block(Waiter& w, std::optional<time_point> until) override;

  // Moves both clocks forward and wakes every waiter.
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
};

// What ended a waitFirst.
struct Woken {
  enum Kind { source, timeout, done } kind;
  // With `source`: the position of the ready source in the list.
  std::size_t index = 0;

  bool is(std::size_t i) const { return kind == source && index == i; }
};

// Waits until one of `sources` is ready, `timeout` has passed on `clock`, or `ctx` ends, whichever
// comes first; when several are ready the earliest in the list wins. Without a timeout only a source
// or the context ends it.
Woken waitFirst(const Context& ctx, std::initializer_list<Waitable*> sources,
                std::optional<Clock::duration> timeout = std::nullopt, Clock& clock = Clock::real());

// Sleeps `d` on `clock` unless the context ends first; returns the context's error in that case.
Error sleepFor(const Context& ctx, Clock::duration d, Clock& clock = Clock::real());

template <class T>
std::optional<T> BoundedQueue<T>::pop(const Context& ctx) {
  for (;;) {
    if (auto v = tryPop()) return v;
    if (waitFirst(ctx, {this}).kind == Woken::done) return std::nullopt;
  }
}

}  // namespace vlm
