#include "agent/services/clipsync.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/lib/crypto.h"
#include "agent/lib/json.h"
#include "agent/services/channel_output.h"
#include "agent/services/fake_pasteboard.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using kind = pasteboard::kind;

// A clipboard session on a fake clock and a fake pasteboard, whose messages the test reads from the
// far end of its relay.
struct Rig {
  Rig() : ctx_(Context::root(clock)), pair_(makeChannelPair(64 << 20, 16 << 20)) {
    relay_ = std::shared_ptr<MessageChannel>(std::move(pair_.a));
    clip = std::make_shared<clipSession>(ctx_, pb, std::make_shared<channelOutput>(relay_));
  }
  ~Rig() { clip->close(); }

  // The next message the session sent.
  std::string next() {
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    auto m = pair_.b->read(ctx);
    return m ? m->data : "read failed: " + m.error().message();
  }
  // Nothing waits to be read: what the watcher sends is on its way before its next wait begins.
  bool nothingSent() const { return relay_->queuedBytes() == 0; }

  // Starts the watcher and lets it take its first look at the count.
  void watch() {
    std::size_t waits = clock.waitsStarted();
    clip->startWatching();
    clock.awaitWaitsStarted(waits + 1);
  }
  // One poll of the watcher: the clock moves on and the watcher has gone back to waiting.
  void tick() {
    std::size_t waits = clock.waitsStarted();
    clock.advance(clipLimits::poll);
    clock.awaitWaitsStarted(waits + 1);
  }

  void receive(const std::string& json) {
    inputEvent ev;
    ASSERT_FALSE(json::decode(json, ev)) << json;
    clip->receive(ev, json, msgFrom::relay);
  }

  static std::string answer(const char* err) {
    return err ? std::string(R"({"type":"clipset","ok":false,"err":")") + err + "\"}" : R"({"type":"clipset","ok":true})";
  }

  FakeClock clock;
  Context ctx_;
  ChannelPair pair_;
  std::shared_ptr<MessageChannel> relay_;
  std::shared_ptr<fakePasteboard> pb = std::make_shared<fakePasteboard>();
  std::shared_ptr<clipSession> clip;
};

class Clip : public ::testing::Test, public Rig {};

TEST_F(Clip, WhatIsCopiedHereGoesToTheViewerAfterTheNextPollAndNothingElse) {
  pb->copy(kind::text, "there before the session");
  watch();
  tick();
  EXPECT_EQ(pb->reads(), 0);  // no change, no read

  pb->copy(kind::text, "hello\nthere");
  tick();
  EXPECT_EQ(next(), R"({"type":"cliptext","text":"hello\nthere"})");
  EXPECT_EQ(pb->reads(), 1);

  // Files copied here, and an emptied clipboard, go nowhere.
  pb->copy(kind::files, "");
  tick();
  pb->copy(kind::none, "");
  tick();
  const std::string picture = "\x89PNG\r\n\x1a\n...";
  pb->copy(kind::picture, picture);
  tick();
  EXPECT_EQ(next(), R"({"type":"clipimage","png":")" + base64Encode(picture) + "\"}");
  EXPECT_TRUE(nothingSent());
}

TEST_F(Clip, TextIsCutAtOneMebibyteAndPicturesAboveFourAreAnnouncedAsTooBig) {
  watch();
  struct Case {
    const char* name;
    kind what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"2 MiB of text", kind::text, std::string(2 << 20, 'a'), R"({"type":"cliptext","text":")" + std::string(1 << 20, 'a') + "\"}"},
      // A character that would be split by the cut is left out whole.
      {"a cut inside a character", kind::text, std::string((1 << 20) - 1, 'b') + "é and more",
       R"({"type":"cliptext","text":")" + std::string((1 << 20) - 1, 'b') + "\"}"},
      {"a picture of exactly 4 MiB", kind::picture, std::string(4 << 20, 'p'),
       R"({"type":"clipimage","png":")" + base64Encode(std::string(4 << 20, 'p')) + "\"}"},
      {"one byte more", kind::picture, std::string((4 << 20) + 1, 'p'), R"({"type":"clipimage","big":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb->copy(c.what, c.bytes);
    tick();
    std::string got = next();
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want) << got.substr(0, 80);
  }
}

TEST_F(Clip, TheViewersWritesAreAnsweredAndTheSessionsOwnWriteIsNotSentBack) {
  watch();
  const std::string png = "\x89PNG\r\n\x1a\nIHDR";
  struct Case {
    const char* name;
    std::string message;
    const char* err;      // none: ok
    const char* written;  // what reached the pasteboard; none: nothing
  } cases[] = {
      {"text", R"({"t":"clip","s":"from the viewer"})", nullptr, "text from the viewer"},
      {"text and picture: only the picture", R"({"t":"clip","s":"ignored","img":")" + base64Encode(png) + "\"}", nullptr,
       "picture \x89PNG\r\n\x1a\nIHDR"},
      {"neither", R"({"t":"clip"})", clipTexts::nothing, nullptr},
      {"not base64", R"({"t":"clip","img":"@@@@"})", clipTexts::tooLarge, nullptr},
      {"more than 4 MiB", R"({"t":"clip","img":")" + base64Encode(std::string((4 << 20) + 1, 'x')) + "\"}", clipTexts::tooLarge, nullptr},
      {"exactly 4 MiB", R"({"t":"clip","img":")" + base64Encode(std::string(4 << 20, 'y')) + "\"}", nullptr, nullptr},
  };
  std::size_t writes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receive(c.message);
    EXPECT_EQ(next(), answer(c.err));
    auto w = pb->writes();
    if (c.err) {
      EXPECT_EQ(w.size(), writes);
    } else {
      ASSERT_EQ(w.size(), writes + 1);
      if (c.written) {
        EXPECT_EQ(w.back(), c.written);
      }
    }
    writes = w.size();
    // The next poll sees the session's own write and sends nothing back.
    tick();
    EXPECT_TRUE(nothingSent());
  }
  // A write the system refuses is not reported as done.
  pb->refuseWrites();
  receive(R"({"t":"clip","s":"x"})");
  EXPECT_EQ(next(), answer(clipTexts::notWritten));

  // With syncing off nothing crosses either way, and the clipboard is left alone.
  receive(R"({"t":"clipcfg","v":2})");
  receive(R"({"t":"clip","s":"while off"})");
  EXPECT_EQ(next(), answer(clipTexts::off));
  pb->copy(kind::text, "copied while off");
  tick();
  EXPECT_TRUE(nothingSent());
  EXPECT_EQ(pb->writes().size(), writes);
}

TEST(ClipEnd, TheEndClearsOnlyWhatLastCrossedWhenClearingIsOn) {
  struct Case {
    const char* name;
    std::int64_t bits;
    bool viewerWrites;     // the viewer put something on the clipboard
    bool copiedHere;       // the person copied something, which the watcher found
    bool copiedAfterward;  // and then copied something that was not sent
    bool cleared;
  } cases[] = {
      {"v 3, the viewer's write still there", 3, true, false, false, true},
      {"v 3, what was copied here still there", 3, false, true, false, true},
      {"v 3, the person copied something else since", 3, true, false, true, false},
      {"v 1: not cleared", 1, true, false, false, false},
      {"v 0: nothing crosses, nothing cleared", 0, true, true, false, false},
      {"v 3, nothing crossed", 3, false, false, false, false},
      {"other bits are ignored", 7, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.watch();
    r.clip->config(c.bits);
    if (c.viewerWrites) r.receive(R"({"t":"clip","s":"from the viewer"})"), r.next();
    if (c.copiedHere) {
      r.pb->copy(kind::text, "copied here");
      r.tick();
    }
    if (c.copiedAfterward) r.pb->copy(kind::text, "something else");
    r.clip->close();
    auto w = r.pb->writes();
    EXPECT_EQ(!w.empty() && w.back() == "clear", c.cleared);
  }
}

TEST(ClipEnd, ASessionWithoutAScreenTakesOnlyTheSwitchesAndAnnouncesNothing) {
  FakeClock fc;
  ChannelPair pair = makeChannelPair(1 << 20, 1 << 18);
  std::shared_ptr<MessageChannel> relay(std::move(pair.a));
  clipSession tools(Context::root(fc), nullptr, std::make_shared<channelOutput>(relay));
  capsLevels levels;
  tools.announce(levels);
  EXPECT_EQ(levels.clip, 0);
  tools.config(3);
  tools.startWatching();
  tools.close();

  Rig r;
  r.clip->announce(levels);
  EXPECT_EQ(levels.clip, 2);
  auto routes = r.clip->routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].type, "clip");
  EXPECT_TRUE(routes[0].screenOnly);
  EXPECT_EQ(routes[1].type, "clipcfg");
  EXPECT_FALSE(routes[1].screenOnly);
}

}  // namespace
}  // namespace vlm
