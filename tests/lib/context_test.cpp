#include "agent/lib/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
    kept = ctx;
  }
  EXPECT_TRUE(kept.done());
}

TEST(Context, DeadlineEndsWithDeadlineErrorAndWakesSleepers) {
  auto [ctx, cancel] = withTimeout(Context::background(), 50ms);
  auto start = std::chrono::steady_clock::now();
  Error err = ctx.sleepFor(10s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.is(errors::deadlineExceeded));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(ctx.remaining().has_value());
  EXPECT_EQ(*ctx.remaining(), Context::clock::duration::zero());
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = withTimeout(Context::background(), 30ms);
  auto [child, c2] = withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  child.wait();
  EXPECT_TRUE(child.err().is(errors::deadlineExceeded));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = withDeadline(Context::background(), Context::clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  bool ran = false;
  OnDone reg = ctx.onDone([&] { ran = true; });
  EXPECT_TRUE(ran);  // registered after the end: runs at once, on this thread
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = withCancel(Context::background());
  bool ran = false;
  { OnDone reg = ctx.onDone([&] { ran = true; }); }
  cancel.cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, SleepForReturnsNoErrorWhenTimePasses) {
  EXPECT_TRUE(Context::background().sleepFor(1ms).ok());
}

TEST(EndErr, OrderlyEndsAreNoErrors) {
  auto [running, c1] = withCancel(Context::background());
  auto [ended, c2] = withCancel(Context::background());
  c2.cancel();
  Error failure("connection reset");
  EXPECT_EQ(endErr(running, failure), failure);
  EXPECT_TRUE(endErr(ended, failure).ok());
  EXPECT_TRUE(endErr(running, errorf("read: {}", errors::canceled)).ok());
  EXPECT_TRUE(endErr(running, Error()).ok());
}

}  // namespace
}  // namespace vlm
