/*
 * Lets one caller block on several sources at once. waitFirst lists its own waiter with each
 * source and the context, then polls and blocks in turn. A wake only prompts another poll, which
 * decides.
 */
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
  // Held while waking, so removeWaiter cannot return and let a waiter be destroyed mid-wake.
  std::lock_guard lock(waitersMu_);
  for (Waiter* w : waiters_) w->wake();
}

bool Signal::send() {
  if (pending_.exchange(true)) return false;
  wakeWaiters();
  return true;
}

bool Signal::take(const Context& ctx) { return waitFirst(ctx, {this}).kind == Woken::source; }

Woken waitFirst(const Context& ctx, std::span<Waitable* const> sources, std::optional<Clock::duration> timeout) {
  Clock& clock = ctx.clock();
  Waiter waiter;
  // Listed before the first poll, so a change between poll and block still wakes it.
  for (Waitable* s : sources) s->addWaiter(&waiter);
  OnDone reg = ctx.onDone([&waiter] { waiter.wake(); });
  std::optional<Clock::time_point> until;
  if (timeout) until = clock.now() + *timeout;

  Woken result{Woken::done};
  for (;;) {
    if (ctx.done()) break;
    std::size_t i = 0;
    bool found = false;
    // Stops at the first ready source: with two pending signals, index 0 is taken and the second
    // stays pending.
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
    // Cleared before polling again, so a later wake is not lost.
    std::lock_guard lock(waiter.mu);
    waiter.woken = false;
  }
  reg = OnDone();
  for (Waitable* s : sources) s->removeWaiter(&waiter);
  return result;
}

Error sleepFor(const Context& ctx, Clock::duration d) {
  if (waitFirst(ctx, std::span<Waitable* const>(), d).kind == Woken::done) return ctx.err();
  return {};
}

}  // namespace vlm
