/*
 * Keeps timers in due order and drives two clocks with them: one on system time, one that moves
 * only when told. Each clock guards its timer table with its own mutex and runs due callbacks
 * after releasing it, so a callback may add or cancel timers. The real clock fires from one
 * background thread; the fake one fires on the thread calling advance, which then wakes every
 * blocked waiter.
 */
#include "agent/lib/clock.h"

#include <algorithm>
#include <thread>

namespace vlm {

// Keys the timer by time and id, so timers due at the same moment come out in the order they were
// added. The second map lets cancel rebuild that key, so both must hold the same timers.
TimerTable::Id TimerTable::add(time_point at, std::function<void()> fire) {
  Id id = nextId_++;
  due_.emplace(std::pair{at, id}, std::move(fire));
  when_.emplace(id, at);
  return id;
}

void TimerTable::cancel(Id id) {
  auto it = when_.find(id);
  if (it == when_.end()) return;
  due_.erase(std::pair{it->second, id});
  when_.erase(it);
}

// With timers 1 and 2 due at 5 and timer 3 due at 9, a `now` of 5 returns the callbacks of 1 and 2
// in that order and leaves 3.
std::vector<std::function<void()>> TimerTable::takeDue(time_point now) {
  std::vector<std::function<void()>> fired;
  while (!due_.empty() && due_.begin()->first.first <= now) {
    auto node = due_.extract(due_.begin());
    when_.erase(node.key().second);
    fired.push_back(std::move(node.mapped()));
  }
  return fired;
}

std::optional<TimerTable::time_point> TimerTable::next() const {
  if (due_.empty()) return std::nullopt;
  return due_.begin()->first.first;
}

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

  TimerId addTimer(time_point at, std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    TimerId id = timers_.add(at, std::move(fire));
    // One thread for every timer of the process, started on first use and never joined: timers may
    // fire during static destruction, so the clock is never destroyed.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    // The loop may be sleeping until a later timer, or with none to wait for, so it must look
    // again.
    cv_.notify_one();
    return id;
  }

  void cancelTimer(TimerId id) override {
    std::lock_guard lock(mu_);
    timers_.cancel(id);
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto next = timers_.next();
      if (!next) {
        cv_.wait(lock);
        continue;
      }
      if (now() < *next) {
        cv_.wait_until(lock, *next);
        continue;
      }
      auto fired = timers_.takeDue(now());
      lock.unlock();
      for (auto& fire : fired) fire();  // outside the lock: a callback may add or cancel timers
      // Destroys what the callbacks captured before relocking: a destructor that calls cancelTimer
      // would otherwise deadlock on mu_.
      fired.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerTable timers_;
  std::thread thread_;
};

}  // namespace

Clock& Clock::real() {
  static RealClock* clock = new RealClock();
  return *clock;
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
    // Checked under the lock that also registers the waiter, so an advance is either seen here or
    // finds `w` in the list.
    if (until && now_ >= *until) return;
    blocked_.push_back(&w);
    ++started_;
    changed_.notify_all();
  }
  {
    std::unique_lock lock(w.mu);
    w.cv.wait(lock, [&] { return w.woken; });
  }
  // w.mu is already released: advance locks mu_ and then w.mu, so the reverse order could
  // deadlock. `w` must leave the list before this returns, as the caller may then destroy it.
  std::lock_guard lock(mu_);
  std::erase(blocked_, &w);
  changed_.notify_all();
}

Clock::TimerId FakeClock::addTimer(time_point at, std::function<void()> fire) {
  std::lock_guard lock(mu_);
  return timers_.add(at, std::move(fire));
}

void FakeClock::cancelTimer(TimerId id) {
  std::lock_guard lock(mu_);
  timers_.cancel(id);
}

void FakeClock::advance(duration d) {
  std::vector<std::function<void()>> fired;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    fired = timers_.takeDue(now_);
  }
  // A timer added by one of these callbacks waits for the next advance, even if its time has
  // already been reached.
  for (auto& fire : fired) fire();
  std::lock_guard lock(mu_);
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

}  // namespace vlm
