#include "agent/lib/chan.h"

#include <algorithm>

namespace vlm {

void Waitable::addWaiter(Waiter* w) {
  std::lock_guard lock(waitersMu_);
  waiters_.push_back(w);
}

void Waitable::removeWaiter(Waiter* w) {
  std::lock_guard lock(waitersMu_);
  std::erase(waiters_, w);
}

void Waitable::wakeWaiters() {
  std::lock_guard lock(waitersMu_);
  for (Waiter* w : waiters_) w->wake();
}

bool Signal::send() {
  if (pending_.exchange(true)) return false;
  wakeWaiters();
  return true;
}

bool Signal::take(const Context& ctx) { return waitFirst(ctx, {this}).kind == Woken::source; }

namespace {

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
  void block(Waiter& w, std::optional<time_point> until) override {
    std::unique_lock lock(w.mu);
    if (until) {
      w.cv.wait_until(lock, *until, [&] { return w.woken; });
    } else {
      w.cv.wait(lock, [&] { return w.woken; });
    }
  }
};

}  // namespace

Clock& Clock::real() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock() : now_(std::chrono::hours(1000)), wall_(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}) {}

Clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::wallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

void FakeClock::block(Waiter& w, std::optional<time_point> until) {
  {
    std::lock_guard lock(mu_);
    if (until && now_ >= *until) return;
    blocked_.push_back(&w);
    ++started_;
    changed_.notify_all();
  }
  {
    std::unique_lock lock(w.mu);
    w.cv.wait(lock, [&] { return w.woken; });
  }
  std::lock_guard lock(mu_);
  std::erase(blocked_, &w);
  changed_.notify_all();
}

void FakeClock::advance(duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  for (Waiter* w : blocked_) w->wake();
}

void FakeClock::advanceWall(duration d) {
  // Waits are on the monotonic clock, which did not move: nobody needs waking.
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void FakeClock::awaitBlocked(std::size_t n) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return blocked_.size() >= n; });
}

std::size_t FakeClock::waitsStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}

void FakeClock::awaitWaitsStarted(std::size_t n) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return started_ >= n; });
}

std::size_t FakeClock::blocked() const {
  std::lock_guard lock(mu_);
  return blocked_.size();
}

Woken waitFirst(const Context& ctx, std::initializer_list<Waitable*> sources, std::optional<Clock::duration> timeout,
                Clock& clock) {
  Waiter waiter;
  for (Waitable* s : sources) s->addWaiter(&waiter);
  OnDone reg = ctx.onDone([&waiter] { waiter.wake(); });
  std::optional<Clock::time_point> until;
  if (timeout) until = clock.now() + *timeout;

  Woken result{Woken::done};
  for (;;) {
    if (ctx.done()) break;
    std::size_t i = 0;
    bool found = false;
    for (Waitable* s : sources) {
      if (s->poll()) {
        result = {Woken::source, i};
        found = true;
        break;
      }
      ++i;
    }
    if (found) break;
    if (until && clock.now() >= *until) {
      result = {Woken::timeout};
      break;
    }
    clock.block(waiter, until);
    std::lock_guard lock(waiter.mu);
    waiter.woken = false;
  }
  reg = OnDone();
  for (Waitable* s : sources) s->removeWaiter(&waiter);
  return result;
}

Error sleepFor(const Context& ctx, Clock::duration d, Clock& clock) {
  if (waitFirst(ctx, {}, d, clock).kind == Woken::done) return ctx.err();
  return {};
}

}  // namespace vlm
