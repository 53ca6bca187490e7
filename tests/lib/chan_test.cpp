/*
 * Drives the waiting primitives from one or two threads: a signal holding at most one send, queues
 * bounded by items or by bytes, a latest-value mailbox, and waitFirst, which waits on several of
 * them together. Most two-thread cases share a FakeClock, whose awaitBlocked holds one side back
 * until the other is inside its wait, so a real wake-up is tested and not a value that was already
 * there. The clock sees a wait through the Context passed to it, so the waiting side must use a
 * context made from that clock.
 */
#include "agent/lib/chan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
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
  // The take above emptied the signal, so this send is accepted again.
  EXPECT_TRUE(s.send());
}

TEST(Signal, TakeWakesOnSendFromAnotherThread) {
  Signal s;
  FakeClock clock;  // never moved: it only shows when the take waits
  // Declared after the signal and the clock, so the thread is joined before either of them is
  // destroyed.
  std::jthread sender([&] {
    clock.awaitBlocked(1);
    s.send();
  });
  EXPECT_TRUE(s.take(Context::root(clock)));
}

TEST(Signal, TakeEndsWithContext) {
  Signal s;
  // The canceler has to stay in scope: its destruction ends the context, and the take would then
  // return without the 20 ms having passed.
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
  // The queue is empty now, and the background context would give pop no end, so this wait needs a
  // limit.
  auto [ctx, cancel] = withTimeout(Context::background(), 10ms);
  EXPECT_EQ(q.pop(ctx), std::nullopt);
}

// A 100-byte budget with its low-water mark at 40.
TEST(ByteQueue, RefusesOverTheBudgetAndReopensAtLowWater) {
  ByteQueue<std::string> q(100, 40);
  // Queues n characters and states n as their cost, which is what counts against the budget.
  auto push = [&](std::size_t n) {
    std::string item(n, 'x');
    return q.tryPush(std::move(item), n);
  };
  EXPECT_EQ(push(30), SendResult::queued);
  EXPECT_EQ(push(30), SendResult::queued);
  EXPECT_EQ(push(40), SendResult::queued);  // exactly at the budget
  EXPECT_EQ(push(1), SendResult::full);
  EXPECT_EQ(q.bytes(), 100u);
  EXPECT_FALSE(q.lowWater().poll());

  std::string refused = "kept";
  EXPECT_EQ(q.tryPush(std::move(refused), 4), SendResult::full);
  EXPECT_EQ(refused, "kept");  // a refused item stays with the caller

  EXPECT_EQ(q.tryPop()->size(), 30u);  // 70 left: above low water
  EXPECT_FALSE(q.lowWater().poll());
  // 70 + 31 = 101, one byte over the budget, and 70 is above the mark, so the plain budget rule
  // decides.
  EXPECT_EQ(push(31), SendResult::full);
  EXPECT_EQ(q.tryPop()->size(), 30u);  // 40 left: at low water
  // With a timeout of zero this is a mere check: it reports index 0 because the source is ready
  // already.
  EXPECT_TRUE(waitFirst(Context::background(), {&q.lowWater()}, 0s).is(0));
  EXPECT_TRUE(q.lowWater().poll());  // a level, for every waiter, not a one-time send

  // At low water an item larger than the room left still goes in, so a big one is not starved.
  EXPECT_EQ(push(500), SendResult::queued);
  // 40 + 500 = 540, so the count can exceed the budget of 100; even one more byte is then refused.
  EXPECT_EQ(q.bytes(), 540u);
  EXPECT_EQ(push(1), SendResult::full);

  q.close();
  EXPECT_EQ(push(1), SendResult::closed);
  EXPECT_TRUE(q.lowWater().poll());  // a producer waiting for room learns of the close
  EXPECT_EQ(q.pop(Context::background())->size(), 40u);
  EXPECT_EQ(q.pop(Context::background())->size(), 500u);
  // Closing keeps what was queued. Once the 40 and the 500 are drained, pop returns nothing at
  // once, even on a context without an end.
  EXPECT_EQ(q.pop(Context::background()), std::nullopt);
}

TEST(ByteQueue, CloseWakesABlockedReaderAndLowWaterWakesABlockedProducer) {
  FakeClock clock;  // counts blocked waits, so the test acts only once the other side waits
  Context ctx = Context::root(clock);
  ByteQueue<int> q(10, 5);
  ASSERT_EQ(q.tryPush(1, 10), SendResult::queued);
  std::jthread producer([&] {
    // The queue holds 10 with its mark at 5, so this blocks until the pop below brings it to 0.
    EXPECT_TRUE(waitFirst(ctx, {&q.lowWater()}).is(0));
    EXPECT_EQ(q.tryPush(2, 10), SendResult::queued);
  });
  clock.awaitBlocked(1);
  EXPECT_EQ(q.tryPop(), 1);
  // Without the join, the next tryPop could run before the producer had pushed its 2.
  producer.join();
  EXPECT_EQ(q.tryPop(), 2);

  // Starts with a value, so that the empty result checked below must have come from pop.
  std::optional<int> got = 0;
  std::jthread reader([&] { got = q.pop(ctx); });
  clock.awaitBlocked(1);
  q.close();
  reader.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Mailbox, ANewValueReplacesOneNotYetTaken) {
  Mailbox<std::pair<int, int>> cursor;
  EXPECT_FALSE(cursor.poll());
  EXPECT_FALSE(cursor.put({1, 1}));
  EXPECT_TRUE(cursor.put({2, 2}));
  EXPECT_TRUE(cursor.put({3, 3}));
  Signal other;
  // The wait reports the mailbox at index 1 but leaves its value there for the tryTake that
  // follows.
  EXPECT_TRUE(waitFirst(Context::background(), {&other, &cursor}).is(1));
  EXPECT_EQ(cursor.tryTake(), std::pair(3, 3));
  EXPECT_EQ(cursor.tryTake(), std::nullopt);
  EXPECT_FALSE(cursor.put({4, 4}));  // the last one was taken: nothing replaced

  FakeClock clock;
  Context ctx = Context::root(clock);
  EXPECT_EQ(cursor.take(ctx), std::pair(4, 4));
  std::optional<std::pair<int, int>> got;
  std::jthread taker([&] { got = cursor.take(ctx); });
  clock.awaitBlocked(1);
  cursor.put({5, 5});
  taker.join();
  EXPECT_EQ(got, std::pair(5, 5));
  auto [short_, cancel] = withCancel(ctx);
  cancel.cancel();
  EXPECT_EQ(cursor.take(short_), std::nullopt);
}

TEST(WaitFirst, ReportsWhichSourceAndEarliestWins) {
  Signal a, b;
  BoundedQueue<int> q(4);
  b.send();
  q.tryPush(7);
  Woken w = waitFirst(Context::background(), {&a, &b, &q});
  EXPECT_TRUE(w.is(1));
  // The first wait consumed this send, which is why the second one moves on to the queue at index
  // 2.
  EXPECT_FALSE(b.tryTake());  // the signal's send was taken
  w = waitFirst(Context::background(), {&a, &b, &q});
  EXPECT_TRUE(w.is(2));
  EXPECT_EQ(q.tryPop(), 7);  // a queue's item stays for the caller
}

TEST(WaitFirst, TakesASetBuiltAtRunTime) {
  // Held by pointer so that the addresses in the set stay valid when this vector grows.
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
  // An empty set has nothing that could wake it, so the timeout ends the wait.
  EXPECT_EQ(waitFirst(Context::background(), std::span<Waitable* const>(), 1ms).kind, Woken::timeout);
}

TEST(WaitFirst, TimeoutAndContextEnd) {
  Signal a;
  EXPECT_EQ(waitFirst(Context::background(), {&a}, 5ms).kind, Woken::timeout);
  FakeClock clock;
  auto [ctx, cancel] = withCancel(Context::root(clock));
  std::jthread canceler([&] {
    clock.awaitBlocked(1);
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
  // Were the clock moved before the sleep began, the 300 s would be counted from the 299 s mark
  // and the last advance would not end it.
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
  // The hour is fake time that nobody advances, so the send has to end this wait.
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
