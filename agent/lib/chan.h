// One-place signals, bounded queues, and one helper that waits for the first of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "agent/lib/context.h"

namespace vlm {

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

// What ended a waitFirst.
struct Woken {
  enum Kind { source, timeout, done } kind;
  // With `source`: the position of the ready source in the list.
  std::size_t index = 0;

  bool is(std::size_t i) const { return kind == source && index == i; }
};

// Waits until one of `sources` is ready, `timeout` has passed on the context's clock, or `ctx` ends,
// whichever comes first; when several are ready the earliest in the list wins. Without a timeout
// only a source or the context ends it. The span form takes a set built at run time.
Woken waitFirst(const Context& ctx, std::span<Waitable* const> sources,
                std::optional<Clock::duration> timeout = std::nullopt);
inline Woken waitFirst(const Context& ctx, std::initializer_list<Waitable*> sources,
                       std::optional<Clock::duration> timeout = std::nullopt) {
  return waitFirst(ctx, std::span<Waitable* const>(sources.begin(), sources.size()), timeout);
}

// The one sleep: `d` on the context's clock unless the context ends first; returns the context's
// error in that case, no error when the time passed.
Error sleepFor(const Context& ctx, Clock::duration d);

template <class T>
std::optional<T> BoundedQueue<T>::pop(const Context& ctx) {
  for (;;) {
    if (auto v = tryPop()) return v;
    if (waitFirst(ctx, {this}).kind == Woken::done) return std::nullopt;
  }
}

}  // namespace vlm
