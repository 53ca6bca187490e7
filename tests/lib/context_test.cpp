/*
 * Checks how contexts end, by a cancel, by the canceler's destruction, by a deadline or through a
 * parent, and what done, err, remaining and onDone callbacks show afterwards. An end passes from
 * parent to child, not the other way. Deadlines run on the context's clock, which a child takes
 * over from its parent, so a FakeClock can fire a 30 s deadline within one call to advance. The
 * canceler and the callback registration act when destroyed, so tests hold them in variables for
 * as long as they matter.
 */
#include "agent/lib/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "agent/lib/chan.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  std::atomic<int> calls{0};
  OnDone reg = child.onDone([&] { ++calls; });
  EXPECT_FALSE(child.done());
  EXPECT_TRUE(child.err().ok());

  cancelParent.cancel();
  // A second cancel changes nothing: the callback count below stays at 1.
  cancelParent.cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().is(errors::canceled));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(child.err().message(), "context canceled");
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  cancelChild.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, DestroyedCancelerCancels) {
  Context kept = Context::background();
  {
    auto [ctx, cancel] = withCancel(Context::background());
    // The copy shares its state with ctx, so it shows the end after ctx and its canceler are gone.
    kept = ctx;
  }
  EXPECT_TRUE(kept.done());
}

TEST(Context, DeadlineEndsWithDeadlineErrorAndWakesSleepers) {
  auto [ctx, cancel] = withTimeout(Context::background(), 50ms);
  auto start = std::chrono::steady_clock::now();
  Error err = sleepFor(ctx, 10s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.is(errors::deadlineExceeded));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  // Well above the 50 ms deadline to allow for a slow machine, yet below the 10 s that an unbroken
  // sleep would take.
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(ctx.remaining().has_value());
  // Past the deadline the remaining time stops at zero and does not go negative.
  EXPECT_EQ(*ctx.remaining(), Context::duration::zero());
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = withTimeout(Context::background(), 30ms);
  auto [child, c2] = withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline().has_value());
  // The hour asked for is cut to the parent's 30 ms: both hold the very same time point.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  child.wait();
  EXPECT_TRUE(child.err().is(errors::deadlineExceeded));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = withDeadline(Context::background(), Clock::real().now() - 1s);
  EXPECT_TRUE(ctx.done());
  bool ran = false;
  OnDone reg = ctx.onDone([&] { ran = true; });
  EXPECT_TRUE(ran);  // registered after the end: runs at once, on this thread
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = withCancel(Context::background());
  bool ran = false;
  { OnDone reg = ctx.onDone([&] { ran = true; }); }
  // The registration ended with its block above, so the callback is already off the list here.
  cancel.cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, SleepForReturnsNoErrorWhenTimePasses) {
  EXPECT_TRUE(sleepFor(Context::background(), 1ms).ok());
}

TEST(Context, FakeClockFiresDeadlinesWithoutRealWaiting) {
  FakeClock clock;
  Context root = Context::root(clock);
  // The addresses are compared: the context refers to the caller's clock, which therefore has to
  // outlive it.
  EXPECT_EQ(&root.clock(), &clock);
  auto [ctx, cancel] = withTimeout(root, 30s);
  auto [child, c2] = withCancel(ctx);
  EXPECT_EQ(&child.clock(), &clock);
  EXPECT_EQ(*child.remaining(), 30s);
  clock.advance(29s);
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(*ctx.remaining(), 1s);
  // Real time, not the fake clock, to show that 30 s of deadline passed without waiting.
  auto start = std::chrono::steady_clock::now();
  clock.advance(1s);  // fires on this thread, before advance returns
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(child.err().is(errors::deadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(root.done());
}

TEST(Context, FakeClockWakesASleeperAtItsDeadline) {
  FakeClock clock;
  auto [ctx, cancel] = withTimeout(Context::root(clock), 30s);
  Error got;
  std::jthread sleeper([&] { got = sleepFor(ctx, 1h); });
  // Without this the deadline could pass before the sleep began, and the test would succeed
  // without having woken a sleeper.
  clock.awaitBlocked(1);
  clock.advance(30s);
  sleeper.join();
  EXPECT_TRUE(got.is(errors::deadlineExceeded));
}

// Contexts dropped just as their deadline fires: the timer and the state's destructor must not both
// remove the same timer entry.
TEST(Context, DeadlinesRacingTheirContextsEndAreSafe) {
  std::vector<std::jthread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ended] {
      // Seeds run from 1 because this engine treats 0 as 1, which would give two threads the same
      // sequence.
      std::minstd_rand random(t + 1);
      auto stop = std::chrono::steady_clock::now() + 1500ms;
      while (std::chrono::steady_clock::now() < stop) {
        auto timeout = std::chrono::microseconds(50 + random() % 200);
        auto [ctx, cancel] = withTimeout(Context::background(), timeout);
        // Sleeping for as long as the timeout, 50 to 249 µs, makes the timer fire at about the
        // moment the context is destroyed at the end of this pass.
        std::this_thread::sleep_for(timeout);
        if (ctx.done()) ++ended;
      }
    });
  }
  // Destroying the threads joins them, so the count is final when it is read.
  threads.clear();
  EXPECT_GT(ended.load(), 0);
}

TEST(EndErr, OrderlyEndsAreNoErrors) {
  auto [running, c1] = withCancel(Context::background());
  auto [ended, c2] = withCancel(Context::background());
  c2.cancel();
  Error failure("connection reset");
  EXPECT_EQ(endErr(running, failure), failure);
  // Once the context has ended, even an unrelated failure is taken as part of that end.
  EXPECT_TRUE(endErr(ended, failure).ok());
  // A wrapped cancellation counts as an orderly end although this context still runs.
  EXPECT_TRUE(endErr(running, errorf("read: {}", errors::canceled)).ok());
  EXPECT_TRUE(endErr(running, Error()).ok());
}

}  // namespace
}  // namespace vlm
