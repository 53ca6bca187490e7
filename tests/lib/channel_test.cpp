/*
 * Exercises a connected pair of message channels, and sendWithin on top of them. What one end
 * sends the other reads, and the sending end counts the bytes not yet read, refusing messages over
 * its budget until the reader has made room. The two directions are counted apart, yet closing one
 * end closes both. In the blocking cases awaitBlocked makes sure that the other thread waits
 * before the test acts, and a join comes before that thread's result is read.
 */
#include "agent/lib/channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace vlm {
namespace {

using namespace std::chrono_literals;

ChannelMessage bytes(std::size_t n, bool binary = true) { return {binary, std::string(n, 'b')}; }

TEST(ChannelPair, CarriesMessagesBothWaysInOrder) {
  auto [a, b] = makeChannelPair(1000, 100);
  ASSERT_EQ(a->trySend({false, "one"}), SendResult::queued);
  ASSERT_EQ(a->trySend({true, "two"}), SendResult::queued);
  ASSERT_EQ(b->trySend({false, "back"}), SendResult::queued);
  // 3 + 3 = 6: the two unread messages from this end; the reply queued the other way is not
  // counted here.
  EXPECT_EQ(a->queuedBytes(), 6u);
  auto m = b->read(Context::background());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, "one");
  m = b->read(Context::background());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, "two");
  EXPECT_EQ(a->queuedBytes(), 0u);
  m = a->read(Context::background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "back");
}

// The reader stops reading: sends are refused once the budget is reached, and the sender's
// low-water wait ends once the reader has drained the queue below the mark.
TEST(ChannelPair, FullAtTheBudgetThenLowWaterAfterTheReaderDrains) {
  FakeClock clock;
  Context ctx = Context::root(clock);
  auto [a, b] = makeChannelPair(10'000, 2'000);
  int sent = 0;
  while (a->trySend(bytes(1'000)) == SendResult::queued) ++sent;
  // 10 × 1,000 fills the budget exactly, and the eleventh message is refused.
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(a->queuedBytes(), 10'000u);
  ChannelMessage refused = bytes(1'000);
  EXPECT_EQ(a->trySend(std::move(refused)), SendResult::full);
  // std::move is just a cast: a refused message is left whole, so the caller can send it again.
  EXPECT_EQ(refused.data.size(), 1'000u);

  std::atomic<bool> roomSeen{false};
  std::jthread sender([&] {
    EXPECT_TRUE(waitFirst(ctx, {&a->lowWater()}).is(0));
    roomSeen = true;
  });
  clock.awaitBlocked(1);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(b->read(ctx));
  EXPECT_FALSE(roomSeen);  // 3,000 queued: still above the mark
  // The eighth read leaves 2,000, exactly the mark, which is enough to end the wait.
  ASSERT_TRUE(b->read(ctx));
  sender.join();
  EXPECT_TRUE(roomSeen);
  EXPECT_LE(a->queuedBytes(), 2'000u);
  EXPECT_EQ(a->trySend(bytes(1'000)), SendResult::queued);
}

TEST(ChannelPair, CloseWakesABlockedReaderAndEndsBothWays) {
  FakeClock clock;
  Context ctx = Context::root(clock);
  auto [a, b] = makeChannelPair(100, 10);
  ASSERT_EQ(a->trySend(bytes(5)), SendResult::queued);
  Result<ChannelMessage> got;
  std::jthread reader([&] { got = a->read(ctx); });
  clock.awaitBlocked(1);
  b->close();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errors::channelClosed));
  EXPECT_EQ(a->trySend(bytes(1)), SendResult::closed);
  EXPECT_EQ(b->trySend(bytes(1)), SendResult::closed);
  EXPECT_FALSE(b->read(ctx));  // what was queued is dropped
  EXPECT_EQ(a->queuedBytes(), 0u);
}

TEST(SendWithin, WaitsForRoomUpToItsLimit) {
  FakeClock clock;
  Context ctx = Context::root(clock);
  struct Case {
    std::string name;
    std::function<void(MessageChannel& sender, MessageChannel& reader)> meanwhile;
    // An empty Error tests as false, so it selects the success branch below.
    Error want;  // none: queued
  };
  const Case cases[] = {
      {"room comes", [&](MessageChannel&, MessageChannel& r) { (void)r.read(ctx); }, {}},
      {"time runs out", [&](MessageChannel&, MessageChannel&) { clock.advance(5s); }, errors::timeout},
      {"closed meanwhile", [&](MessageChannel&, MessageChannel& r) { r.close(); }, errors::channelClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = makeChannelPair(100, 50);
    ASSERT_EQ(a->trySend(bytes(100)), SendResult::queued);
    Error e;
    // The queue is full at 100 of 100, so the send has to wait. Its 5 s are fake time, used up in
    // the one case that advances the clock.
    std::jthread sender([&] { e = sendWithin(ctx, *a, bytes(10), 5s); });
    clock.awaitBlocked(1);
    c.meanwhile(*a, *b);
    sender.join();
    if (c.want) {
      EXPECT_TRUE(e.is(c.want)) << e.message();
    } else {
      EXPECT_TRUE(e.ok()) << e.message();
      // The 100 bytes were read and the waiting 10 took their place.
      EXPECT_EQ(a->queuedBytes(), 10u);
    }
  }
  auto [a, b] = makeChannelPair(100, 50);
  EXPECT_TRUE(sendWithin(ctx, *a, bytes(10)).ok());  // room at once: no wait
  auto [ended, cancel] = withCancel(ctx);
  cancel.cancel();
  // There is room, with 10 of 100 bytes in use, but an ended context still prevents the send.
  EXPECT_TRUE(sendWithin(ended, *a, bytes(10)).is(errors::canceled));
}

}  // namespace
}  // namespace vlm
