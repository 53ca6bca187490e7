#include "agent/lib/chan.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace vlm {
namespace {

using namespace std::chrono_literals;

TEST(Signal, SecondSendWhilePendingIsDropped) {
  Signal s;
  EXPECT_TRUE(s.send());
  EXPECT_FALSE(s.send());
  EXPECT_TRUE(s.tryTake());
  EXPECT_FALSE(s.tryTake());
  EXPECT_TRUE(s.send());
}

TEST(Signal, TakeWakesOnSendFromAnotherThread) {
  Signal s;
  std::jthread sender([&] {
    std::this_thread::sleep_for(10ms);
    s.send();
  });
  EXPECT_TRUE(s.take(Context::background()));
}

TEST(Signal, TakeEndsWithContext) {
  Signal s;
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  EXPECT_FALSE(s.take(ctx));
}

TEST(BoundedQueue, RefusesWhenFullAndKeepsOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_EQ(q.pop(Context::background()), 2);
  EXPECT_EQ(q.tryPop(), std::nullopt);
  auto [ctx, cancel] = withTimeout(Context::background(), 10ms);
  EXPECT_EQ(q.pop(ctx), std::nullopt);
}

TEST(WaitFirst, ReportsWhichSourceAndEarliestWins) {
  Signal a, b;
  BoundedQueue<int> q(4);
  b.send();
  q.tryPush(7);
  Woken w = waitFirst(Context::background(), {&a, &b, &q});
  EXPECT_TRUE(w.is(1));
  EXPECT_FALSE(b.tryTake());  // the signal's send was taken
  w = waitFirst(Context::background(), {&a, &b, &q});
  EXPECT_TRUE(w.is(2));
  EXPECT_EQ(q.tryPop(), 7);  // a queue's item stays for the caller
}

TEST(WaitFirst, TakesASetBuiltAtRunTime) {
  std::vector<std::unique_ptr<Signal>> owned;
  std::vector<Waitable*> set;
  for (int i = 0; i < 5; ++i) {
    owned.push_back(std::make_unique<Signal>());
    set.push_back(owned.back().get());
  }
  owned[3]->send();
  owned[4]->send();
  EXPECT_TRUE(waitFirst(Context::background(), set).is(3));
  EXPECT_TRUE(waitFirst(Context::background(), set).is(4));
  EXPECT_EQ(waitFirst(Context::background(), set, 1ms).kind, Woken::timeout);
  EXPECT_EQ(waitFirst(Context::background(), std::span<Waitable* const>(), 1ms).kind, Woken::timeout);
}

TEST(WaitFirst, TimeoutAndContextEnd) {
  Signal a;
  EXPECT_EQ(waitFirst(Context::background(), {&a}, 5ms).kind, Woken::timeout);
  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread canceler([&] {
    std::this_thread::sleep_for(10ms);
    cancel.cancel();
  });
  EXPECT_EQ(waitFirst(ctx, {&a}).kind, Woken::done);
}

TEST(FakeClock, DrivesLongWaitsWithoutRealTime) {
  FakeClock clock;
  Signal never;
  std::atomic<bool> finished{false};
  Clock::time_point start = clock.now();
  std::jthread sleeper([&] {
    EXPECT_TRUE(sleepFor(Context::root(clock), 300s).ok());
    finished = true;
  });
  clock.awaitBlocked(1);
  clock.advance(299s);
  clock.awaitBlocked(1);  // woke, saw 299 s, and sleeps again
  EXPECT_FALSE(finished);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(clock.now() - start, 300s);
}

TEST(FakeClock, SignalStillEndsAFakeWait) {
  FakeClock clock;
  Signal s;
  std::jthread sender([&] {
    clock.awaitBlocked(1);
    s.send();
  });
  EXPECT_TRUE(waitFirst(Context::root(clock), {&s}, 1h).is(0));
}

TEST(FakeClock, WallClockCanJumpAlone) {
  FakeClock clock;
  auto mono = clock.now();
  auto wall = clock.wallNow();
  clock.advanceWall(600s);
  EXPECT_EQ(clock.now(), mono);
  EXPECT_EQ(clock.wallNow() - wall, 600s);
}

}  // namespace
}  // namespace vlm
