// The session's sound and calls above the native seam: the fake native layer stands for the sound
// system, fake dialogs for the person, and the test holds the viewer's end of the relay. Time runs
// on a fake clock, so the question's 40 seconds and the voice allowance pass when the test says.
#include "agent/services/remote_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/lib/channel.h"
#include "agent/lib/clock.h"
#include "agent/native/fake/fake_audio.h"
#include "agent/native/vlm.h"
#include "agent/services/channel_output.h"
#include "agent/services/fake_call_dialogs.h"
#include "tests/support/tone.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int rate = 16'000;

const std::string ringMsg = R"({"t":"call","a":"ring","from":"Dana"})";
const std::string hangupMsg = R"({"t":"call","a":"hangup"})";
const std::string soundOn = R"({"t":"sound","v":1})";
const std::string soundOff = R"({"t":"sound","v":0})";

fake::audioScript script(std::optional<std::string> sound, std::optional<std::string> microphone,
                         std::optional<std::string> speaker) {
  fake::audioScript s;
  s.sound = std::move(sound);
  s.microphone = std::move(microphone);
  s.speaker = std::move(speaker);
  return s;
}

std::string callState(const std::string& state, const std::string& said) {
  return R"({"type":"call","state":")" + state + R"(","said":")" + said + R"("})";
}

// A voice frame from the viewer: kind 7 and one ADPCM frame of `samples`.
std::string voiceFrame(const std::vector<std::int16_t>& samples) {
  adpcm coder;
  std::string m = "\x07";
  encodeFrame(coder, m, samples);
  return m;
}

// The viewer's end of the relay: everything the session sends, read as it comes.
class viewerEnd {
 public:
  explicit viewerEnd(std::unique_ptr<MessageChannel> ch) : ch_(std::move(ch)), reader_([this] { read(); }) {}
  ~viewerEnd() {
    ch_->close();
    reader_.join();
  }

  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // The frames of kind 6 on `stream`, without their two leading bytes.
  std::vector<std::string> frames(int stream) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& f : frames_)
      if (f.size() >= 2 && f[0] == 6 && f[1] == stream) out.push_back(f.substr(2));
    return out;
  }
  // Everything the frames of a stream decode to, one after the other.
  std::vector<std::int16_t> decoded(int stream) {
    std::vector<std::int16_t> out;
    for (const auto& f : frames(stream)) {
      auto s = decodeFrame(f);
      if (s) out.insert(out.end(), s->begin(), s->end());
    }
    return out;
  }
  std::size_t binaryCount() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  bool awaitTexts(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return texts_.size() >= n; });
  }
  bool awaitText(const std::string& want, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return std::find(texts_.begin(), texts_.end(), want) != texts_.end(); });
  }
  bool awaitFrames(int stream, std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t k = 0;
      for (const auto& f : frames_) k += f.size() >= 2 && f[0] == 6 && f[1] == stream;
      return k >= n;
    });
  }

 private:
  void read() {
    for (;;) {
      auto m = ch_->read(Context::background());
      if (!m) return;
      std::lock_guard lock(mu_);
      (m->binary ? frames_ : texts_).push_back(m->data);
      changed_.notify_all();
    }
  }

  std::unique_ptr<MessageChannel> ch_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> texts_, frames_;
  std::thread reader_;
};

class SessionAudio : public ::testing::Test {
 protected:
  SessionAudio() {
    fake::audioReset();
    auto pair = makeChannelPair(1 << 22, 1 << 20);
    relay_ = std::move(pair.a);
    viewer_ = std::make_unique<viewerEnd>(std::move(pair.b));
    dialogs_ = std::make_shared<fakeCallDialogs>(ctx_);
    audio_ = sessionAudio::make(ctx_, std::make_shared<channelOutput>(relay_), dialogs_);
  }
  ~SessionAudio() override {
    dialogs_->settle(ctx_);
    audio_->close();
    relay_->close();
    fake::audioReset();
  }

  void text(const std::string& m) { audio_->text(m); }

  static int awaitCapture(bool computer) {
    int h = 0;
    bool ok = fake::awaitAudio([&] {
      auto c = computer ? fake::soundCaptures() : fake::micCaptures();
      if (c.empty()) return false;
      h = c.back();
      return true;
    });
    EXPECT_TRUE(ok) << (computer ? "no computer-sound capture started" : "no microphone capture started");
    return h;
  }

  // Feeds `blocks` blocks of a tone to a capture.
  static void feed(int handle, double hz, int blocks) {
    for (int i = 0; i < blocks; i++)
      ASSERT_TRUE(fake::feedCapture(handle, testing::tone(hz, rate, 320, 12'000, static_cast<std::size_t>(i) * 320)));
  }

  // Rings, and answers the question as `answer`.
  void ringAndAnswer(const std::string& answer) {
    text(ringMsg);
    ASSERT_TRUE(dialogs_->waitAsked());
    ASSERT_TRUE(dialogs_->answer(answer));
  }

  // Rings, accepts, and waits until the call is announced and its microphone runs.
  int activeCall() {
    ringAndAnswer("accept");
    EXPECT_TRUE(viewer_->awaitText(callState("active", "On the call.")));
    return awaitCapture(false);
  }

  FakeClock clock_;
  Context ctx_ = Context::root(clock_);
  std::shared_ptr<MessageChannel> relay_;
  std::unique_ptr<viewerEnd> viewer_;
  std::shared_ptr<fakeCallDialogs> dialogs_;
  std::shared_ptr<sessionAudio> audio_;
};

TEST_F(SessionAudio, ComputerSoundGoesOutAsStreamZeroFrames) {
  text(soundOn);
  ASSERT_TRUE(viewer_->awaitTexts(1));
  EXPECT_EQ(viewer_->texts()[0], R"({"type":"sound","on":true})");
  int h = awaitCapture(true);
  feed(h, 1000, 25);
  ASSERT_TRUE(viewer_->awaitFrames(0, 25));
  for (const auto& f : viewer_->frames(0)) ASSERT_EQ(f.size(), 163u);  // 165 with kind and stream
  EXPECT_GT(testing::toneShare(viewer_->decoded(0), rate, 1000), 0.9);

  // On again restarts the capture and says so again; off stops it.
  text(soundOn);
  ASSERT_TRUE(viewer_->awaitTexts(2));
  EXPECT_TRUE(fake::awaitAudio([&] { return fake::soundCaptures().size() == 1 && fake::soundCaptures()[0] != h; }));
  text(soundOff);
  ASSERT_TRUE(viewer_->awaitTexts(3));
  EXPECT_THAT(viewer_->texts(), ElementsAre(R"({"type":"sound","on":true})", R"({"type":"sound","on":true})",
                                            R"({"type":"sound","on":false})"));
  EXPECT_TRUE(fake::awaitAudio([] { return fake::soundCaptures().empty(); }));
  EXPECT_EQ(fake::audioCalls().soundStarts, 2);
}

TEST_F(SessionAudio, ABrokenCaptureIsToldOnceAndNotRestarted) {
  struct tc {
    const char* what;
    std::optional<std::string> scripted;  // a start that fails
    std::string breaks;                   // else the text it breaks with
    std::string err;
  } cases[] = {
      {"the server goes away", std::nullopt, "the sound server went away",
       "The computer's sound stopped: the sound server went away."},
      {"no server at all, no text", "", "", "The computer's sound stopped: sound is not available on this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::audioReset();
    std::size_t before = viewer_->texts().size();
    if (c.scripted) {
      fake::audioScript failing;
      failing.sound = c.scripted;
      fake::scriptAudio(failing);
    }
    text(soundOn);
    if (!c.scripted) fake::breakCapture(awaitCapture(true), c.breaks);
    ASSERT_TRUE(viewer_->awaitTexts(before + 2));
    auto t = viewer_->texts();
    EXPECT_EQ(t[before], R"({"type":"sound","on":true})");
    EXPECT_EQ(t[before + 1], R"({"type":"sound","on":false,"err":")" + c.err + R"("})");
    EXPECT_TRUE(fake::awaitAudio([] { return fake::soundCaptures().empty(); }));
    EXPECT_EQ(fake::audioCalls().soundStarts, 1);
  }
}

TEST_F(SessionAudio, ACallRingsRunsBothWaysAndEndsWhenTheTechnicianHangsUp) {
  text(ringMsg);
  ASSERT_TRUE(dialogs_->waitAsked());
  // A second ring while the first rings changes nothing.
  text(ringMsg);
  EXPECT_EQ(audio_->call().now(), (std::pair<std::string, std::string>("ringing", "Dana")));
  ASSERT_TRUE(dialogs_->answer("accept"));
  ASSERT_TRUE(viewer_->awaitTexts(2));
  EXPECT_THAT(viewer_->texts(), ElementsAre(callState("ringing", "Ringing on the computer's screen."),
                                            callState("active", "On the call.")));
  int mic = awaitCapture(false);
  text(ringMsg);  // and while it runs
  EXPECT_THAT(dialogs_->log(), ElementsAre("ask Dana", "oncall Dana"));

  // The person's voice goes out as stream 1...
  feed(mic, 700, 10);
  ASSERT_TRUE(viewer_->awaitFrames(1, 10));
  EXPECT_GT(testing::toneShare(viewer_->decoded(1), rate, 700), 0.9);
  // ...the technician's plays on the speaker.
  ASSERT_EQ(fake::openSpeakers().size(), 1u);
  const int spk = fake::openSpeakers()[0];
  for (int i = 0; i < 5; i++) audio_->voiceIn(voiceFrame(testing::tone(440, rate, 320, 12'000, i * 320u)));
  auto heard = fake::played(spk);
  ASSERT_EQ(heard.size(), 1600u);
  EXPECT_GT(testing::toneShare(heard, rate, 440), 0.9);

  text(hangupMsg);
  ASSERT_TRUE(viewer_->awaitTexts(3));
  EXPECT_EQ(viewer_->texts().back(), callState("ended", "You hung up."));
  EXPECT_TRUE(fake::awaitAudio([] { return fake::micCaptures().empty() && fake::openSpeakers().empty(); }));
  EXPECT_THAT(dialogs_->log(), ElementsAre("ask Dana", "oncall Dana", "box closed"));
  EXPECT_EQ(audio_->call().now().first, "");
  // Voice after the call is dropped.
  audio_->voiceIn(voiceFrame(testing::tone(440, rate, 320)));
  EXPECT_EQ(fake::played(spk).size(), 1600u);
}

TEST_F(SessionAudio, ComputerSoundPausesDuringACall) {
  // The computer plays 500 Hz before the call, 1 kHz during it and 1.5 kHz after it.
  text(soundOn);
  int snd = awaitCapture(true);
  feed(snd, 500, 3);
  ASSERT_TRUE(viewer_->awaitFrames(0, 3));
  activeCall();
  feed(snd, 1000, 10);
  // Once the capture has read a block after them, it has dealt with all of them. That last block
  // (2 kHz) may be read just as the call ends, and so go out or not.
  auto drained = [snd] { return fake::capturePending(snd) == 0; };
  ASSERT_TRUE(fake::awaitAudio(drained));
  feed(snd, 2000, 1);
  ASSERT_TRUE(fake::awaitAudio(drained));
  text(hangupMsg);
  ASSERT_TRUE(viewer_->awaitTexts(4));
  // The capture went on all along: what comes after the call is sent.
  feed(snd, 1500, 5);
  ASSERT_TRUE(viewer_->awaitFrames(0, 8));
  std::vector<int> tones;
  for (const auto& f : viewer_->frames(0)) {
    auto s = decodeFrame(f);
    ASSERT_TRUE(s);
    int hz = 0;
    for (int want : {500, 1000, 1500, 2000})
      if (testing::toneShare(*s, rate, want) > 0.5) hz = want;
    if (hz != 2000) tones.push_back(hz);
  }
  EXPECT_THAT(tones, ElementsAre(500, 500, 500, 1500, 1500, 1500, 1500, 1500));
  EXPECT_EQ(fake::audioCalls().soundStarts, 1);
}

TEST_F(SessionAudio, HowAQuestionEnds) {
  struct tc {
    const char* what;
    std::function<void()> act;
    std::string last;  // the last reply
    std::vector<std::string> dialogs;
  } cases[] = {
      {"declined", [this] { ASSERT_TRUE(dialogs_->answer("decline")); },
       callState("declined", "The person at the computer declined the call."), {"ask Dana"}},
      {"nobody answers within 40 s",
       [this] {
         clock_.awaitBlocked(1);  // the question waits
         clock_.advance(39s);
         EXPECT_TRUE(dialogs_->asking());
         clock_.advance(1s);
       },
       callState("no_answer", "Nobody answered on the computer within 40 seconds."), {"ask Dana"}},
      {"the technician hangs up while it shows", [this] { text(hangupMsg); },
       callState("ended", "You hung up."), {"ask Dana", "boxes ended"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pair = makeChannelPair(1 << 22, 1 << 20);
    relay_ = std::move(pair.a);
    viewer_ = std::make_unique<viewerEnd>(std::move(pair.b));
    dialogs_ = std::make_shared<fakeCallDialogs>(ctx_);
    audio_->close();
    audio_ = sessionAudio::make(ctx_, std::make_shared<channelOutput>(relay_), dialogs_);
    text(ringMsg);
    ASSERT_TRUE(dialogs_->waitAsked());
    c.act();
    ASSERT_TRUE(viewer_->awaitTexts(2));
    EXPECT_EQ(viewer_->texts().back(), c.last);
    // The question is gone, and nothing more is said about it.
    EXPECT_TRUE(fake::awaitAudio([&] { return !dialogs_->asking(); }));
    audio_->close();
    EXPECT_THAT(viewer_->texts(), ::testing::SizeIs(2));
    EXPECT_EQ(dialogs_->log(), c.dialogs);
    EXPECT_EQ(fake::audioCalls().speakerOpens, 0);
  }
}

TEST_F(SessionAudio, ThePersonHangsUpOnTheBox) {
  activeCall();
  ASSERT_TRUE(dialogs_->hangUp());
  ASSERT_TRUE(viewer_->awaitTexts(3));
  EXPECT_EQ(viewer_->texts().back(), callState("ended", "The person at the computer hung up."));
  EXPECT_TRUE(fake::awaitAudio([] { return fake::micCaptures().empty() && fake::openSpeakers().empty(); }));
}

TEST_F(SessionAudio, ACallThatCannotStartOrLosesItsMicrophone) {
  struct tc {
    const char* what;
    fake::audioScript script;
    std::string breaks;  // the running microphone breaks with this text
    std::vector<std::string> replies;
  } cases[] = {
      {"the speaker cannot open", script({}, {}, "this computer has no sound output"), "",
       {callState("ringing", "Ringing on the computer's screen."),
        callState("failed", "The call could not start: this computer has no sound output.")}},
      {"the microphone is refused",
       script({}, "this Mac has not allowed Vellmor Remote to use the microphone (System Settings, Privacy & Security, Microphone)", {}),
       "",
       {callState("ringing", "Ringing on the computer's screen."), callState("active", "On the call."),
        callState("failed",
                  "The call ended: this Mac has not allowed Vellmor Remote to use the microphone (System Settings, Privacy & Security, Microphone).")}},
      {"the microphone fails without a text", script({}, "", {}), "",
       {callState("ringing", "Ringing on the computer's screen."), callState("active", "On the call."),
        callState("failed", "The call ended: sound is not available on this computer.")}},
      {"the sound server goes away during the call", script({}, {}, {}), "the sound server went away",
       {callState("ringing", "Ringing on the computer's screen."), callState("active", "On the call."),
        callState("failed", "The call ended: the sound server went away.")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::audioReset();
    auto pair = makeChannelPair(1 << 22, 1 << 20);
    relay_ = std::move(pair.a);
    viewer_ = std::make_unique<viewerEnd>(std::move(pair.b));
    dialogs_ = std::make_shared<fakeCallDialogs>(ctx_);
    audio_->close();
    audio_ = sessionAudio::make(ctx_, std::make_shared<channelOutput>(relay_), dialogs_);
    fake::scriptAudio(c.script);
    ringAndAnswer("accept");
    if (!c.breaks.empty()) fake::breakCapture(awaitCapture(false), c.breaks);
    ASSERT_TRUE(viewer_->awaitTexts(c.replies.size()));
    EXPECT_EQ(viewer_->texts(), c.replies);
    EXPECT_EQ(audio_->call().now().first, "");
    EXPECT_TRUE(fake::awaitAudio([] { return fake::micCaptures().empty() && fake::openSpeakers().empty(); }));
    EXPECT_FALSE(dialogs_->boxShows());
  }
}

TEST_F(SessionAudio, VoiceFramesThatAreNotTaken) {
  // Outside a call nothing plays, and no speaker is even open.
  audio_->voiceIn(voiceFrame(testing::tone(440, rate, 320)));
  activeCall();
  const int spk = fake::openSpeakers()[0];
  const std::string good = voiceFrame(testing::tone(440, rate, 320));
  for (const std::string& bad : {std::string("\x07"), std::string("\x07\x00\x00\x00", 4),
                                 std::string("\x07\x00\x00\x59\x11", 5), "\x07" + std::string(4100, '\x11')})
    audio_->voiceIn(bad);
  EXPECT_THAT(fake::played(spk), IsEmpty());
  audio_->voiceIn(good);
  EXPECT_EQ(fake::played(spk).size(), 320u);
}

TEST_F(SessionAudio, AFloodOfVoiceIsTakenAtThePaceItPlays) {
  activeCall();
  const int spk = fake::openSpeakers()[0];
  const std::string frame = voiceFrame(testing::tone(440, rate, 320));
  // A burst of half a second goes through at once; the rest of a flood is dropped.
  for (int i = 0; i < 1000; i++) audio_->voiceIn(frame);
  EXPECT_EQ(fake::played(spk).size(), 25u * 320);
  // Then a flood spread over a second gets 16,800 samples of it through: 52 frames, not more.
  for (int i = 0; i < 1000; i++) {
    clock_.advance(1ms);
    audio_->voiceIn(frame);
  }
  EXPECT_EQ(fake::played(spk).size(), (25u + 52) * 320);
  // Frames at the pace of speech all play.
  for (int i = 0; i < 100; i++) {
    clock_.advance(20ms);
    audio_->voiceIn(frame);
  }
  EXPECT_EQ(fake::played(spk).size(), (25u + 52 + 100) * 320);
}

TEST_F(SessionAudio, MessagesItDoesNotTake) {
  for (const std::string& m : {std::string(R"({"t":"call","a":"dial","from":"Dana"})"), std::string(R"({"t":"call"})"),
                               std::string(R"({"t":"call","a":5})"), std::string(R"({"t":"sound","v":"1"})"),
                               std::string("not json"), std::string(R"({"t":"call","a":"hangup"})")})
    text(m);
  EXPECT_EQ(audio_->call().now().first, "");
  text(soundOff);  // something that is answered, so that anything before it would be seen
  ASSERT_TRUE(viewer_->awaitTexts(1));
  EXPECT_THAT(viewer_->texts(), ElementsAre(R"({"type":"sound","on":false})"));
  EXPECT_THAT(dialogs_->log(), IsEmpty());
}

TEST_F(SessionAudio, TheSessionsEndStopsEverythingQuietly) {
  text(soundOn);
  awaitCapture(true);
  activeCall();
  std::size_t said = viewer_->texts().size();
  audio_->close();
  EXPECT_TRUE(fake::awaitAudio([] {
    return fake::soundCaptures().empty() && fake::micCaptures().empty() && fake::openSpeakers().empty();
  }));
  EXPECT_EQ(audio_->call().now().first, "");
  EXPECT_FALSE(dialogs_->boxShows());
  // Nothing is said, and nothing is taken any more.
  text(soundOn);
  text(ringMsg);
  EXPECT_EQ(viewer_->texts().size(), said);
  EXPECT_EQ(fake::audioCalls().soundStarts, 1);
}

}  // namespace
}  // namespace vlm
