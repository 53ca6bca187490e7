// One-place signals, queues bounded by count or by bytes, a latest-value mailbox, and one helper that
// waits for the first of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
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

  // Adds `value`; when the queue is full, folds it into the newest item instead (newest =
  // fold(newest, value)), so that the latest news is never the one lost.
  template <class F>
  void pushOrFold(T value, F fold) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() < capacity_ || items_.empty()) items_.push_back(std::move(value));
      else items_.back() = fold(std::move(items_.back()), std::move(value));
    }
    wakeWaiters();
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

// Ready while a condition holds, for any number of waiters at once: waitFirst polls the condition,
// and the owner calls changed() whenever it may have become true.
class LevelSignal final : public Waitable {
 public:
  explicit LevelSignal(std::function<bool()> ready) : ready_(std::move(ready)) {}
  void changed() { wakeWaiters(); }
  bool poll() override { return ready_(); }

 private:
  std::function<bool()> ready_;
};

// What a non-blocking put into a budgeted queue or channel answers.
enum class SendResult { queued, full, closed };

// A queue bounded by the bytes it holds, for streams of messages of very different sizes. Producers
// never block: a put that would go over the budget is refused, unless the queue is at or below its
// low-water mark, so that an item larger than the room left still goes through once the queue has
// drained that far (and a producer woken by lowWater() always gets its item in). The queue thus holds
// at most the budget, or the low-water mark plus one item. Closing refuses further puts; what is
// queued can still be taken.
template <class T>
class ByteQueue final : public Waitable {
 public:
  // `lowWater` is the level at or below which lowWater() is ready; it is normally well below the
  // budget, so that a producer told `full` waits for a good share of room, not for one item.
  ByteQueue(std::size_t budget, std::size_t lowWater)
      : budget_(budget), lowWater_(lowWater), low_([this] { return isLow(); }) {}

  // Adds `value`, which costs `bytes` of the budget. On `full` and `closed`, `value` is left as it
  // was, so the caller can try again with it.
  SendResult tryPush(T&& value, std::size_t bytes) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::closed;
      if (bytes_ > lowWater_ && bytes > budget_ - std::min(budget_, bytes_)) return SendResult::full;
      items_.push_back({std::move(value), bytes});
      bytes_ += bytes;
    }
    wakeWaiters();
    return SendResult::queued;
  }

  // Removes and returns the oldest item, if any.
  std::optional<T> tryPop() {
    std::optional<T> v;
    bool crossed = false;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      Item& front = items_.front();
      v.emplace(std::move(front.value));
      bool wasHigh = bytes_ > lowWater_;
      bytes_ -= front.bytes;
      items_.pop_front();
      crossed = wasHigh && bytes_ <= lowWater_;
    }
    if (crossed) low_.changed();
    return v;
  }

  // Blocks until an item is there and returns it; none when the context ended first, or when the
  // queue is closed and empty.
  std::optional<T> pop(const Context& ctx);

  // Refuses further puts and wakes everyone waiting for an item or for room. Later calls do nothing.
  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    wakeWaiters();
    low_.changed();
  }

  bool isClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Bytes held, by the costs given to tryPush.
  std::size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Ready while the queue holds at most the low-water mark, or once it is closed.
  Waitable& lowWater() { return low_; }

  // Ready when an item is there (the caller then pops it) or the queue is closed.
  bool poll() override {
    std::lock_guard lock(mu_);
    return !items_.empty() || closed_;
  }

 private:
  struct Item {
    T value;
    std::size_t bytes;
  };

  bool isLow() const {
    std::lock_guard lock(mu_);
    return closed_ || bytes_ <= lowWater_;
  }

  const std::size_t budget_;
  const std::size_t lowWater_;
  mutable std::mutex mu_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  LevelSignal low_;
};

// Holds the latest value only: a put replaces a value not yet taken. For pictures and pointer
// positions, where only the newest matters.
template <class T>
class Mailbox final : public Waitable {
 public:
  // Stores `value`; returns true when it replaced one that was never taken.
  bool put(T value) {
    bool replaced;
    {
      std::lock_guard lock(mu_);
      replaced = value_.has_value();
      value_ = std::move(value);
    }
    wakeWaiters();
    return replaced;
  }

  // Stores `value`, or fold(waiting, value) when a value is still waiting to be taken.
  template <class F>
  void putOrFold(T value, F fold) {
    {
      std::lock_guard lock(mu_);
      value_ = value_ ? fold(std::move(*value_), std::move(value)) : std::move(value);
    }
    wakeWaiters();
  }

  // Takes the value, if any.
  std::optional<T> tryTake() {
    std::lock_guard lock(mu_);
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }

  // Blocks until a value is there and takes it; none when the context ended first.
  std::optional<T> take(const Context& ctx);

  bool poll() override {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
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

template <class T>
std::optional<T> ByteQueue<T>::pop(const Context& ctx) {
  for (;;) {
    if (auto v = tryPop()) return v;
    if (isClosed()) return std::nullopt;
    if (waitFirst(ctx, {this}).kind == Woken::done) return std::nullopt;
  }
}

template <class T>
std::optional<T> Mailbox<T>::take(const Context& ctx) {
  for (;;) {
    if (auto v = tryTake()) return v;
    if (waitFirst(ctx, {this}).kind == Woken::done) return std::nullopt;
  }
}

}  // namespace vlm
