// The screen loop on a fake screen source and a recording relay, on a fake clock: the wait for the
// first options, the announcements, the one-frame window with its stall, and the pacing.
#include "agent/session/screen_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "agent/lib/json.h"
#include "agent/session/fake_direct.h"
#include "agent/session/fake_notices.h"
#include "agent/session/fake_screen.h"
#include "agent/session/fake_video.h"
#include "tests/session/picture_check.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

struct Loop {
  FakeClock clock;
  Context root = Context::root(clock);
  std::pair<Context, Canceler> session = withCancel(root);
  ChannelPair relay = makeChannelPair(64 << 20, 16 << 20);
  std::shared_ptr<MessageChannel> relayEnd{std::move(relay.a)};
  std::shared_ptr<fakeScreen> shared;
  fakeScreen& scr;
  remoteSession s;
  std::future<Error> result;

  Loop(int w, int h, std::shared_ptr<directLink> direct = nullptr)
      : shared(std::make_shared<fakeScreen>(w, h)),
        scr(*shared),
        s(session.first, relayEnd, shared, std::move(direct), std::make_shared<fakeNotices>(), false) {
    s.start();
  }
  ~Loop() {
    session.second.cancel();
    if (result.valid()) result.wait();
  }
  void start(videoMaker makeVideo = {}) {
    result = std::async(std::launch::async, [this, makeVideo] { return screenLoop(s, makeVideo); });
  }
  // Lets the loop reach its next wait, moves time on, and waits until the loop has seen it: it
  // then waits again (every wait it starts is counted), having done what the new time asks of it.
  void advance(Clock::duration d) {
    clock.awaitBlocked(1);
    std::size_t waits = clock.waitsStarted();
    clock.advance(d);
    clock.awaitWaitsStarted(waits + 1);
  }
  // The next message the viewer gets: text as it is, binary as "kind N" plus, for a frame end,
  // its sequence.
  std::string next(std::chrono::milliseconds limit = 5000ms) {
    auto [ctx, cancel] = withTimeout(Context::background(), limit);
    auto m = (from ? *from : *relay.b).read(ctx);
    if (!m) return "nothing";
    last = m->data;
    if (!m->binary) return m->data;
    int kind = static_cast<unsigned char>(m->data[0]);
    if (kind == 2) {
      std::uint32_t seq = 0;
      for (int i = 0; i < 4; ++i) seq |= std::uint32_t(static_cast<unsigned char>(m->data[1 + i])) << (8 * i);
      return "end " + std::to_string(seq);
    }
    if (kind == 8) {
      int flags = static_cast<unsigned char>(m->data[1]);
      return std::string("video") + (flags & 1 ? " key" : "") + (flags & 4 ? " h265" : " h264");
    }
    return "kind " + std::to_string(kind);
  }
  std::string last;  // the bytes of the message next() gave last
  MessageChannel* from = nullptr;  // where next() reads; none: the relay
  // Messages up to and including the next frame end.
  std::vector<std::string> frame() {
    std::vector<std::string> got;
    for (std::string m = next(); m != "nothing"; m = next()) {
      got.push_back(m);
      if (m.starts_with("end ")) break;
    }
    return got;
  }
  void viewer(const std::string& text) { (void)s.dispatch(text, msgFrom::relay); }
  // True when the loop waits again and has sent nothing the viewer has not read. (A read that
  // times out would close the channel, so absence is seen on the sending side.)
  bool quiet() {
    clock.awaitBlocked(1);
    return relayEnd->queuedBytes() == 0;
  }
};

TEST(ScreenLoop, WithoutOptionsTheFirstStepAnnouncesTheScreenAtFullSize) {
  Loop l(640, 400);
  l.start();
  l.advance(1499ms);
  EXPECT_EQ(l.scr.frames.load(), 0);  // still waiting for the viewer's options
  l.advance(1ms);
  auto got = l.frame();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], R"({"type":"monitors","list":[{"x":0,"y":0,"w":640,"h":400,"primary":true}],"current":0})");
  EXPECT_EQ(got[1], R"({"type":"screen","w":640,"h":400,"fw":640,"fh":400,"sc":1})");
  EXPECT_EQ(got[2], "kind 1");
  EXPECT_EQ(got.back(), "end 1");
}

TEST(ScreenLoop, ScaleAskedBeforeTheFirstStepShrinksThePicture) {
  Loop l(2560, 1600);
  l.start();
  l.viewer(R"({"t":"q","v":80,"sc":0.5,"fps":12})");
  auto got = l.frame();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1], R"({"type":"screen","w":1280,"h":800,"fw":2560,"fh":1600,"sc":0.5})");
}

TEST(ScreenLoop, ATileFrameWaitsForTheAckOfTheOneBefore) {
  Loop l(320, 200);
  l.start();
  l.viewer(R"({"t":"q","v":80})");
  EXPECT_EQ(l.frame().back(), "end 1");
  l.scr.paint(320, 200, 0x80);
  l.advance(1s);
  EXPECT_TRUE(l.quiet());
  l.viewer(R"({"t":"ack","n":1})");
  auto second = l.frame();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front(), "kind 1");
  EXPECT_EQ(second.back(), "end 2");
}

TEST(ScreenLoop, WithoutAckOverTheRelayAStallIsDeclaredAfterTenSeconds) {
  Loop l(320, 200);
  l.start();
  l.viewer(R"({"t":"q","v":80})");
  EXPECT_EQ(l.frame().back(), "end 1");
  l.scr.paint(320, 200, 0x80);
  // The loop rechecks every 250 ms; nine and a bit seconds in, the frame still waits.
  for (int i = 0; i < 39; ++i) l.advance(250ms);
  EXPECT_TRUE(l.quiet());
  l.advance(250ms);
  EXPECT_EQ(l.frame().back(), "end 2");
}

TEST(ScreenLoop, StepsAreAtLeast200MillisecondsApartWhileNothingChanges) {
  Loop l(320, 200);
  l.start();
  l.viewer(R"({"t":"q","v":80,"fps":15})");
  EXPECT_EQ(l.frame().back(), "end 1");
  l.viewer(R"({"t":"ack","n":1})");
  // The acknowledgement ends the window; the step then paces for 1/15 s.
  l.advance(67ms);
  int before = l.scr.frames.load();  // that step found nothing new and waits 200 ms
  l.advance(199ms);
  EXPECT_EQ(l.scr.frames.load(), before);
  l.advance(1ms);
  EXPECT_EQ(l.scr.frames.load(), before + 1);
}

TEST(ScreenLoop, WhatTheScreenSaysAboutAMissingPictureDecidesTheWait) {
  Loop l(320, 200);
  l.scr.answer(frameResult::retry(Error("the screen could not be captured"), 2s));
  l.start();
  l.viewer(R"({"t":"q","v":80})");
  while (l.scr.frames.load() == 0) std::this_thread::yield();
  l.advance(1999ms);
  EXPECT_EQ(l.scr.frames.load(), 1);  // not tried again before the time the screen asked for
  l.advance(1ms);
  EXPECT_EQ(l.scr.frames.load(), 2);

  // A notice that cannot change for a while is not captured again before then, unless the
  // viewer asks for something new.
  l.scr.stands(3s);
  l.advance(2s);
  EXPECT_EQ(l.frame().back(), "end 1");
  l.viewer(R"({"t":"ack","n":1})");
  int shown = l.scr.frames.load();
  l.advance(2900ms);
  EXPECT_EQ(l.scr.frames.load(), shown);
  l.viewer(R"({"t":"q","v":60})");
  l.clock.awaitWaitsStarted(l.clock.waitsStarted() + 1);
  EXPECT_EQ(l.scr.frames.load(), shown + 1);
}

TEST(ScreenLoop, AScreenThatIsGoneEndsTheSessionWithItsReason) {
  Loop l(320, 200);
  l.scr.answer(frameResult::gone(Error("this Mac shows no display any more")));
  l.start();
  l.viewer(R"({"t":"q","v":80})");
  EXPECT_EQ(l.result.get().message(), "this Mac shows no display any more");
}

// Video on fake encoders: the fallbacks when encoders do not start, the pace after a cut tile
// frame, and the sharp tiles that follow a picture that stands still.
using namespace vlm::test;

struct VideoLoop : Loop {
  fakeVideoMaker maker;
  int asked = 0;  // encoders asked for
  VideoLoop(int w = 320, int h = 200, std::shared_ptr<directLink> direct = nullptr) : Loop(w, h, std::move(direct)) {}
  void start() {
    Loop::start([this](int w, int h, int kbps, int fps, const std::string& codec) {
      ++asked;
      return maker(w, h, kbps, fps, codec);
    });
  }
  // Lets `n` steps of the video pace go by, acknowledging every frame end.
  std::vector<std::string> steps(int n) {
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) {
      auto f = frame();
      if (f.empty()) break;
      got.insert(got.end(), f.begin(), f.end());
      viewer(R"({"t":"ack","n":)" + f.back().substr(4) + "}");
      scr.paint(320, 200, static_cast<std::uint8_t>(0x10 + i));
      advance(std::chrono::milliseconds(100));
    }
    return got;
  }
};

std::size_t count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), what));
}

TEST(ScreenLoopVideo, WithoutH265TheLogSaysSoOnceAndH264Follows) {
  ::testing::internal::CaptureStderr();
  {
    VideoLoop l;
    l.maker.h265Fails = true;
    l.viewer(R"({"t":"q","v":80})");
    l.viewer(R"({"t":"video","c":"h265"})");
    l.start();
    auto got = l.steps(4);
    EXPECT_EQ(count(got, "video key h264"), 1u);
    EXPECT_EQ(count(got, "video h264"), 3u);
    EXPECT_EQ(l.asked, 2);  // one H.265 that failed, one H.264 that runs
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("remote: no H.265 here (VideoToolbox could not start an H.265 encoder): H.264 instead"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("no H.265 here"), log.rfind("no H.265 here"));
}

TEST(ScreenLoopVideo, WhenNoEncoderStartsTilesGoOnForTheRestOfTheSession) {
  ::testing::internal::CaptureStderr();
  {
    VideoLoop l;
    l.maker.allFail = true;
    l.viewer(R"({"t":"q","v":80})");
    l.viewer(R"({"t":"video","c":"h264"})");
    l.start();
    auto got = l.steps(3);
    EXPECT_GE(count(got, "kind 1"), 3u);
    EXPECT_EQ(count(got, "video h264") + count(got, "video key h264"), 0u);
    EXPECT_EQ(l.asked, 1);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("remote: no video: VideoToolbox could not start an H.264 encoder"), std::string::npos) << log;
}

TEST(ScreenLoopVideo, VideoAfterACutTileFrameKeepsItsPace) {
  VideoLoop l(1280, 720);
  rgbaPicture photo = solid(1280, 720, 0x808080);
  noise(photo, 0, 0, 1280, 720, 1000000, 3);
  l.scr.show(photo);
  l.viewer(R"({"t":"q","v":80})");
  l.start();
  // A frame of noise is more than the starting budget: the loop cuts it ...
  auto first = l.frame();
  ASSERT_EQ(first.back(), "end 1");
  EXPECT_LT(std::count(first.begin(), first.end(), "kind 1"), 15);  // of the 15 tiles of the picture
  // ... and the viewer switches to video before the rest came.
  l.viewer(R"({"t":"video","c":"h264"})");
  l.viewer(R"({"t":"ack","n":1})");
  auto video = l.frame();
  ASSERT_GE(video.size(), 2u);
  EXPECT_EQ(video[video.size() - 2], "video key h264");
  // The cut was the tiles' affair: a video step waits for its frame time (1/30 s).
  EXPECT_TRUE(l.quiet());
  l.advance(34ms);
  auto next = l.frame();
  ASSERT_GE(next.size(), 2u);
  EXPECT_EQ(next[next.size() - 2], "video h264");
}

TEST(ScreenLoopVideo, AStillPictureIsSharpenedWithTilesOfQuality75) {
  VideoLoop l;
  rgbaPicture photo = solid(320, 200, 0x808080);
  noise(photo, 0, 0, 320, 200, 100000, 7);
  l.scr.show(photo);
  l.viewer(R"({"t":"q","v":50})");
  l.viewer(R"({"t":"video","c":"h264","dirty":1})");
  l.start();
  auto first = l.frame();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), R"({"type":"monitors","list":[{"x":0,"y":0,"w":320,"h":200,"primary":true}],"current":0})");
  EXPECT_EQ(first[first.size() - 2], "video key h264");
  l.viewer(R"({"t":"ack","n":1})");
  // The picture stands still: nothing goes out until it has stood for 250 ms.
  Clock::time_point videoAt = l.clock.now();
  while (l.clock.now() - videoAt < std::chrono::milliseconds(250)) {
    EXPECT_TRUE(l.quiet());
    l.advance(std::chrono::milliseconds(10));

  }
  for (int i = 0; i < 30 && l.quiet(); ++i) l.advance(std::chrono::milliseconds(10));
  EXPECT_LE(l.clock.now() - videoAt, std::chrono::milliseconds(450));

  std::string m = l.next();
  ASSERT_EQ(m, "kind 1");
  auto tile = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(l.last.data()), l.last.size()).subspan(9);
  ASSERT_TRUE(isJPEG(tile));
  EXPECT_EQ(readJPEG(tile).quality, 75);
}

// Video over the direct link's track: each frame announced by "vr" on the data channel and
// written to the track with the same time, no frame end; the estimate sets the rate; a key-frame
// request, a failed write, recording and "notrack" each change the path as they should.
struct TrackLoop : VideoLoop {
  std::shared_ptr<fakeDirect> direct;
  std::shared_ptr<fakeTrack> track = std::make_shared<fakeTrack>();
  explicit TrackLoop(std::shared_ptr<fakeDirect> d = std::make_shared<fakeDirect>())
      : VideoLoop(320, 200, d), direct(std::move(d)) {
    direct->setTrack(track);
    from = direct->viewerMain.get();
  }
  // What one step of the video pace sent on the data channel: "vr" announcements and binary video
  // messages (whose frame ends are acknowledged), in order.
  std::vector<std::string> step() {
    scr.paint(320, 200, static_cast<std::uint8_t>(++painted));
    advance(34ms);
    std::vector<std::string> got;
    while (direct->channel(false) && direct->channel(false)->queuedBytes() > 0) {
      std::string m = next();
      if (m.starts_with(R"({"type":"vr")") || m.starts_with("video")) got.push_back(m);
      if (m.starts_with("end ")) viewer(R"({"t":"ack","n":)" + m.substr(4) + "}");
    }
    return got;
  }
  // True when the step sent frames, all over the track.
  bool onTrack() {
    auto got = step();
    return !got.empty() && std::all_of(got.begin(), got.end(), [](const std::string& m) { return m.starts_with(R"({"type":"vr")"); });
  }
  // The one thing a step sent.
  std::string one() {
    auto got = step();
    return got.size() == 1 ? got[0] : "sent " + std::to_string(got.size());
  }
  int painted = 0;
};

TEST(ScreenLoopTrack, FramesGoOverTheTrackAnnouncedByVrAtTheEstimatedRate) {
  TrackLoop l;
  l.track->target = 900;
  l.viewer(R"({"t":"q","v":80})");
  l.viewer(R"({"t":"video","c":"h265"})");  // the track carries H.264 only
  l.start();
  std::vector<std::string> vr;
  for (int i = 0; i < 3; ++i) {
    auto got = l.step();
    vr.insert(vr.end(), got.begin(), got.end());
  }
  ASSERT_GE(vr.size(), 3u);
  for (const auto& m : vr) ASSERT_TRUE(m.starts_with(R"({"type":"vr")")) << m;
  auto frames = l.track->frames();
  ASSERT_EQ(frames.size(), vr.size());
  // The announcement carries the track's time (milliseconds of the loop times 90) and the size.
  json::Document d = std::move(*json::Document::parse(vr[1]));
  std::uint64_t ts = 0;
  ASSERT_TRUE(d.root().get("ts")->toUint64(ts));
  EXPECT_EQ(ts, frames[1].ts);
  EXPECT_EQ(ts % 90, 0u);
  EXPECT_EQ(vr[0], R"({"type":"vr","ts":)" + std::to_string(frames[0].ts) + R"(,"w":320,"h":200,"key":1})");
  EXPECT_NE(vr[1].find(R"("key":0})"), std::string::npos) << vr[1];
  EXPECT_EQ(l.direct->startKbps.load(), 900);
  EXPECT_EQ(l.asked, 1);  // one H.264 encoder

  // The viewer asks for a key frame through the track.
  l.track->keyRequested = true;
  EXPECT_NE(l.one().find(R"("key":1})"), std::string::npos);
  EXPECT_NE(l.one().find(R"("key":0})"), std::string::npos);
}

TEST(ScreenLoopTrack, AFailedWriteSendsTheNextFramesOverTheDataChannelUntilTheLinkChanges) {
  TrackLoop l;
  l.viewer(R"({"t":"q","v":80})");
  l.viewer(R"({"t":"video","c":"h264"})");
  l.start();
  ASSERT_TRUE(l.onTrack());
  l.track->failWrites = true;
  auto failed = l.step();
  l.track->failWrites = false;
  // Announced, the write failed, and the same step goes on over the data channel with a key frame.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[0].starts_with(R"({"type":"vr")"));
  EXPECT_EQ(failed[1], "video key h264");
  EXPECT_EQ(l.one(), "video h264");
  // A new link generation may use the track again, from a key frame.
  l.direct->lose();
  l.direct->open();
  l.from = l.direct->viewerMain.get();
  std::string m = l.one();
  EXPECT_TRUE(m.starts_with(R"({"type":"vr")") && m.ends_with(R"("key":1})")) << m;
}

TEST(ScreenLoopTrack, RecordingOrNotrackKeepsThePictureOffTheTrack) {
  for (const char* why : {R"({"type":"rec","on":true})", R"({"t":"notrack"})"}) {
    TrackLoop l;
    l.viewer(R"({"t":"q","v":80})");
    l.viewer(R"({"t":"video","c":"h264"})");
    l.start();
    ASSERT_TRUE(l.onTrack()) << why;
    l.viewer(why);
    auto off = l.step();
    ASSERT_FALSE(off.empty()) << why;
    EXPECT_EQ(off[0], "video key h264") << why;
    for (int i = 0; i < 3; ++i)
      for (const auto& m : l.step()) EXPECT_EQ(m, "video h264") << why;
  }
}

}  // namespace
}  // namespace vlm

namespace vlm {
namespace {

TEST(ScreenLoop, AScreenThatTellsItsChangesIsLookedAtAgainAtItsChange) {
  Loop l(320, 200);
  l.scr.tellChanges();
  l.start();
  l.viewer(R"({"t":"q","v":80})");
  EXPECT_EQ(l.frame().back(), "end 1");
  l.viewer(R"({"t":"ack","n":1})");
  // A minute of a still screen: steps 200 ms apart that find the picture unchanged and send only
  // their statistics.
  int captures = l.scr.frames.load();
  for (int i = 0; i < 300; ++i) {
    l.advance(200ms);
    while (l.relayEnd->queuedBytes() > 0) EXPECT_TRUE(l.next().starts_with(R"({"type":"pstats")")) << l.last;
  }
  EXPECT_NEAR(l.scr.frames.load() - captures, 300, 2);
  EXPECT_TRUE(l.quiet());
  // The change ends the idle wait at once: no time passes on the clock before its frame is sent.
  l.scr.paint(320, 200, 0x90);
  auto got = l.frame();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "kind 1");
  EXPECT_EQ(got.back(), "end 2");
}

TEST(ScreenLoop, AChangeRightAfterAFrameWaitsOutTheShortestStep) {
  Loop l(320, 200);
  l.scr.tellChanges();
  l.start();
  l.viewer(R"({"t":"q","v":80,"fps":10})");
  EXPECT_EQ(l.frame().back(), "end 1");
  l.scr.paint(320, 200, 0x90);
  l.viewer(R"({"t":"ack","n":1})");
  // The frame's step began at 0: a tenth of a second later the next may go.
  l.advance(99ms);
  EXPECT_TRUE(l.quiet());
  l.advance(1ms);
  EXPECT_EQ(l.frame().back(), "end 2");
}

}  // namespace
}  // namespace vlm
