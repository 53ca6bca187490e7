// The session's sender on in-memory channels: priority lanes, time limits, the direct link's
// channels with their fall-back to the relay, and the copies made while the session is recorded.
#include "agent/session/sender.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/lib/tasks.h"
#include "agent/session/fake_direct.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

std::string readOne(MessageChannel& ch) {
  auto [ctx, cancel] = withTimeout(Context::background(), 10s);
  auto m = ch.read(ctx);
  if (!m) return "read failed: " + m.error().message();
  return m->data.size() > 40 ? "big " + std::to_string(m->data.size()) : m->data;
}

// A sender over a relay whose viewer end the test reads; the relay takes a message only while it
// holds nothing, like a slow network that keeps one message on the wire.
struct Sending {
  explicit Sending(std::shared_ptr<fakeDirect> direct = nullptr, std::size_t lowWater = 0) {
    ChannelPair p = makeChannelPair(1 << 20, lowWater);
    relay = std::shared_ptr<MessageChannel>(std::move(p.a));
    viewer = std::shared_ptr<MessageChannel>(std::move(p.b));
    sender = std::make_shared<sessionSender>(relay, direct);
    tasks.start("sender", [s = sender](const Context& c) { s->run(c); });
  }
  ~Sending() { sender->close(); }

  Context ctx = Context::background();
  std::shared_ptr<MessageChannel> relay, viewer;
  std::shared_ptr<sessionSender> sender;
  TaskGroup tasks{ctx};
};

TEST(Sender, AControlAnswerOvertakesFileFramesAfterAtMostTheOneOnTheWire) {
  Sending s;
  const std::string frame(256 * 1024, 'f');
  // A download pushes frames as fast as the relay takes them.
  auto download = std::async(std::launch::async, [&] {
    for (int i = 0; i < 6; ++i)
      EXPECT_FALSE(s.sender->send(s.ctx, {true, frame}, {.l = lane::file, .v = via::relay}));
  });
  while (s.relay->queuedBytes() == 0) std::this_thread::yield();  // the first frame is in the relay
  while (s.sender->waiting() == 0) std::this_thread::yield();     // the second waits for room
  auto answer = std::async(std::launch::async, [&] {
    return s.sender->send(s.ctx, {false, "answer"}, {.l = lane::control, .v = via::relay});
  });
  auto echo = std::async(std::launch::async, [&] {
    return s.sender->send(s.ctx, {false, "pong"}, {.l = lane::input, .v = via::relay});
  });
  while (s.sender->waiting() < 3) std::this_thread::yield();
  std::vector<std::string> got;
  for (int i = 0; i < 8; ++i) got.push_back(readOne(*s.viewer));
  EXPECT_EQ(got, (std::vector<std::string>{"big 262144", "answer", "pong", "big 262144", "big 262144", "big 262144",
                                           "big 262144", "big 262144"}));
  EXPECT_FALSE(answer.get());
  EXPECT_FALSE(echo.get());
  download.get();
}

TEST(Sender, AMessageThatFindsNoRoomInTimeIsDroppedAndTheNextOneGoes) {
  FakeClock clock;
  Context ctx = Context::root(clock);
  Sending s;
  ASSERT_FALSE(s.sender->send(ctx, {true, std::string(1000, 'x')}, {.l = lane::picture, .v = via::relay}));
  auto late = std::async(std::launch::async, [&] {
    return s.sender->send(ctx, {false, "late"}, {.l = lane::control, .v = via::relay, .timeout = 5s});
  });
  clock.awaitBlocked(1);
  clock.advance(5s);
  EXPECT_TRUE(late.get().is(errors::timeout));
  EXPECT_EQ(s.sender->waiting(), 0u);
  EXPECT_EQ(readOne(*s.viewer), "big 1000");
  EXPECT_FALSE(s.sender->send(ctx, {false, "next"}, {.l = lane::control, .v = via::relay, .timeout = 5s}));
  EXPECT_EQ(readOne(*s.viewer), "next");
}

TEST(Sender, DirectMessagesTakeTheLinkWhileItIsOpenAndTheRelayOnceItIsNot) {
  auto direct = std::make_shared<fakeDirect>();
  Sending s(direct, 1 << 16);
  ASSERT_FALSE(s.sender->send(s.ctx, {false, "pic"}, {.l = lane::picture, .v = via::direct}));
  ASSERT_FALSE(s.sender->send(s.ctx, {false, "pong"}, {.l = lane::input, .v = via::fast}));
  ASSERT_FALSE(s.sender->send(s.ctx, {false, "reply"}, {.l = lane::control, .v = via::relay}));
  EXPECT_EQ(readOne(*direct->viewerMain), "pic");
  EXPECT_EQ(readOne(*direct->viewerFast), "pong");
  EXPECT_EQ(readOne(*s.viewer), "reply");

  // A closed channel that a message asks for: a picture closes the link; either way the relay
  // carries the message.
  direct->channel(false)->close();
  ASSERT_FALSE(s.sender->send(s.ctx, {false, "msg"}, {.l = lane::control, .v = via::direct}));
  EXPECT_EQ(readOne(*s.viewer), "msg");
  EXPECT_EQ(direct->closes(), 0);
  ASSERT_FALSE(s.sender->send(s.ctx, {false, "pic2"}, {.l = lane::picture, .v = via::direct, .closeLinkOnFail = true}));
  EXPECT_EQ(readOne(*s.viewer), "pic2");
  EXPECT_EQ(direct->closes(), 1);
  EXPECT_FALSE(direct->isOpen());
  // Without the link the fast path is the relay too.
  ASSERT_FALSE(s.sender->send(s.ctx, {false, "pong2"}, {.l = lane::input, .v = via::fast}));
  EXPECT_EQ(readOne(*s.viewer), "pong2");

  // Opened again: its new channels are used.
  direct->open();
  ASSERT_FALSE(s.sender->send(s.ctx, {false, "pic3"}, {.l = lane::picture, .v = via::direct}));
  EXPECT_EQ(readOne(*direct->viewerMain), "pic3");
}

TEST(Sender, WhileRecordedWhatGoesOverTheLinkIsCopiedToTheRelay) {
  auto direct = std::make_shared<fakeDirect>();
  Sending s(direct, 1 << 16);
  sendOpts frame{.l = lane::picture, .v = via::direct, .recordCopy = true};
  ASSERT_FALSE(s.sender->send(s.ctx, {true, "\x02" "1"}, frame));
  s.sender->setRecording(true);
  ASSERT_FALSE(s.sender->send(s.ctx, {true, "\x01" "t"}, frame));
  ASSERT_FALSE(s.sender->send(s.ctx, {false, "{}"}, frame));
  ASSERT_FALSE(s.sender->send(s.ctx, {false, "nocopy"}, {.l = lane::control, .v = via::direct}));
  EXPECT_EQ(readOne(*direct->viewerMain), "\x02" "1");
  EXPECT_EQ(readOne(*direct->viewerMain), "\x01" "t");
  EXPECT_EQ(readOne(*direct->viewerMain), "{}");
  EXPECT_EQ(readOne(*direct->viewerMain), "nocopy");
  EXPECT_EQ(readOne(*s.viewer), std::string("\x05\x01\x01" "t", 4));
  EXPECT_EQ(readOne(*s.viewer), std::string("\x05\x00{}", 4));
}

TEST(Sender, PostedMessagesNeverWaitAndAClosedRelayFailsEverything) {
  Sending s;
  ASSERT_FALSE(s.sender->send(s.ctx, {true, std::string(1000, 'x')}, {.l = lane::picture, .v = via::relay}));
  // The relay is full: posted messages wait in their lane, up to its budget.
  EXPECT_TRUE(s.sender->post({false, "later"}, {.l = lane::input, .v = via::relay}));
  EXPECT_FALSE(s.sender->post({true, std::string(senderLimits::postedBytes, 'p')}, {.l = lane::input, .v = via::relay}));
  EXPECT_EQ(readOne(*s.viewer), "big 1000");
  EXPECT_EQ(readOne(*s.viewer), "later");

  auto waiting = std::async(std::launch::async, [&] {
    (void)s.sender->send(s.ctx, {true, std::string(1000, 'y')}, {.l = lane::picture, .v = via::relay});
    return s.sender->send(s.ctx, {false, "stuck"}, {.l = lane::control, .v = via::relay});
  });
  while (s.sender->waiting() == 0) std::this_thread::yield();
  s.relay->close();
  EXPECT_TRUE(waiting.get().is(errors::channelClosed));
  EXPECT_TRUE(s.sender->send(s.ctx, {false, "after"}, {.l = lane::control, .v = via::relay}).is(errors::channelClosed));
}

}  // namespace
}  // namespace vlm
