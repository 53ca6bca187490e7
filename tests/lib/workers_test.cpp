// The worker pool: a few threads, a bounded queue whose submitter waits, and a stop that cancels the
// running jobs and drops the waiting ones.
#include "agent/lib/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/lib/chan.h"
#include "tests/support/process_stats.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

using testing::threadsOfThisProcess;

TEST(Workers, AFullQueueMakesTheSubmitterWaitInsteadOfStartingThreads) {
  Context ctx = Context::background();
  WorkerPool pool(ctx, 3, 4);
  Signal release;
  std::atomic<int> started{0}, done{0};
  auto job = [&](const Context& c) {
    ++started;
    (void)release.take(c);
    release.send();  // one release lets every job through, one after another
    ++done;
  };
  int before = threadsOfThisProcess();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(pool.submit(ctx, "job", job));
  while (started < 3) std::this_thread::yield();
  EXPECT_EQ(pool.pending(), 7u);  // three run, four wait
  EXPECT_LE(threadsOfThisProcess() - before, 3);

  // The eighth waits for a place.
  auto eighth = std::async(std::launch::async, [&] { return pool.submit(ctx, "job", job); });
  EXPECT_EQ(eighth.wait_for(50ms), std::future_status::timeout);
  release.send();
  EXPECT_TRUE(eighth.get());
  while (done < 8) std::this_thread::yield();
  EXPECT_EQ(started.load(), 8);
}

TEST(Workers, StopCancelsWhatRunsDropsWhatWaitsAndRefusesMore) {
  Context ctx = Context::background();
  WorkerPool pool(ctx, 1, 2);
  std::atomic<bool> running{false}, cancelled{false}, ranSecond{false};
  ASSERT_TRUE(pool.submit(ctx, "long", [&](const Context& c) {
    running = true;
    c.wait();
    cancelled = true;
  }));
  ASSERT_TRUE(pool.submit(ctx, "queued", [&](const Context&) { ranSecond = true; }));
  while (!running) std::this_thread::yield();
  EXPECT_TRUE(pool.stop(5s).empty());
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(ranSecond);
  EXPECT_FALSE(pool.submit(ctx, "late", [](const Context&) {}));

  // A job that ignores its context is named and left behind.
  WorkerPool stubborn(ctx, 1, 1);
  std::promise<void> letGo;
  auto gate = letGo.get_future().share();
  std::atomic<bool> deafRuns{false};
  ASSERT_TRUE(stubborn.submit(ctx, "deaf", [gate, &deafRuns](const Context&) {
    deafRuns = true;
    gate.wait();
  }));
  while (!deafRuns) std::this_thread::yield();
  EXPECT_EQ(stubborn.stop(50ms), std::vector<std::string>{"deaf"});
  letGo.set_value();
}

TEST(Workers, ASubmitterWhoseContextEndsGivesUp) {
  Context bg = Context::background();
  WorkerPool pool(bg, 1, 1);
  std::promise<void> letGo;
  auto gate = letGo.get_future().share();
  ASSERT_TRUE(pool.submit(bg, "busy", [gate](const Context&) { gate.wait(); }));
  ASSERT_TRUE(pool.submit(bg, "waits", [](const Context&) {}));
  auto [ctx, cancel] = withCancel(bg);
  auto third = std::async(std::launch::async, [&, c = ctx] { return pool.submit(c, "third", [](const Context&) {}); });
  EXPECT_EQ(third.wait_for(20ms), std::future_status::timeout);
  cancel.cancel();
  EXPECT_FALSE(third.get());
  letGo.set_value();
}

}  // namespace
}  // namespace vlm
