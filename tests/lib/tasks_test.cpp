#include "agent/lib/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "agent/lib/chan.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopEndsTasksThroughTheirContextAndJoinsThem) {
  FakeClock clock;
  Context root = Context::root(clock);
  TaskGroup group(root);
  std::atomic<int> ended{0};
  auto held = std::make_shared<int>(7);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.start("waiter", [&, held](const Context& ctx) {
      ctx.wait();
      EXPECT_TRUE(ctx.err().is(errors::canceled));
      ++ended;
    }));
  }
  EXPECT_EQ(group.running(), 3u);
  EXPECT_FALSE(root.done());
  // Every task ended within the limit, so no clock time passes and no name comes back.
  EXPECT_EQ(group.stop(10s), std::vector<std::string>{});
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(held.use_count(), 1);  // what the tasks captured is gone
  EXPECT_FALSE(root.done());       // the parent goes on

  bool ran = false;
  EXPECT_FALSE(group.start("late", [&](const Context&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, TaskStillRunningAtTheLimitIsNamed) {
  FakeClock clock;
  TaskGroup group(Context::root(clock));
  // Shared with the stubborn task, which outlives this test's frame.
  struct Line {
    Signal release, cancelled;
    std::promise<void> gone;
  };
  auto line = std::make_shared<Line>();
  auto gone = line->gone.get_future();
  Context loose = Context::root(Clock::real());  // what the stubborn task waits on ignores the group
  ASSERT_TRUE(group.start("obeys", [](const Context& ctx) { ctx.wait(); }));
  ASSERT_TRUE(group.start("stubborn script", [line, loose](const Context& ctx) {
    ctx.wait();
    line->cancelled.send();
    line->release.take(loose);
    line->gone.set_value();
  }));
  auto stopped = std::async(std::launch::async, [&] { return group.stop(10s); });
  ASSERT_TRUE(line->cancelled.take(loose));
  clock.awaitBlocked(1);  // the stop waits on the clock
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  clock.advance(9999ms);
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(stopped.get(), std::vector<std::string>{"stubborn script"});
  EXPECT_EQ(group.running(), 0u);
  line->release.send();  // it ends on its own
  gone.wait();
}

TEST(TaskGroup, WaitReturnsWhenIdleOrWhenItsContextEnds) {
  TaskGroup group(Context::root(Clock::real()));
  Signal go;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(group.start("job", [&](const Context& ctx) {
    go.take(ctx);
    finished = true;
  }));
  auto [short_, cancel] = withTimeout(Context::root(Clock::real()), 20ms);
  EXPECT_FALSE(group.wait(short_));
  go.send();
  EXPECT_TRUE(group.wait(Context::root(Clock::real())));
  EXPECT_TRUE(finished.load());
  // Finished tasks are joined as new ones start; many short tasks do not pile up threads.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(group.start("short", [](const Context&) {}));
  EXPECT_TRUE(group.wait(Context::root(Clock::real())));
}

TEST(TaskGroup, ParentEndEndsTheTasksAndDestructionJoinsThem) {
  auto [parent, cancelParent] = withCancel(Context::root(Clock::real()));
  std::atomic<bool> sawEnd{false};
  {
    TaskGroup group(parent);
    ASSERT_TRUE(group.start("loop", [&](const Context& ctx) {
      ctx.wait();
      sawEnd = true;
    }));
    cancelParent.cancel();
    EXPECT_TRUE(group.wait(Context::root(Clock::real())));
    EXPECT_TRUE(sawEnd.load());
    ASSERT_TRUE(group.start("after", [](const Context& ctx) { EXPECT_TRUE(ctx.done()); }));
  }
  // A group left without stop() cancels and joins what it still owns.
  std::atomic<bool> joined{false};
  {
    TaskGroup group(Context::root(Clock::real()));
    ASSERT_TRUE(group.start("loop", [&](const Context& ctx) {
      ctx.wait();
      joined = true;
    }));
  }
  EXPECT_TRUE(joined.load());
}

}  // namespace
}  // namespace vlm
