// The sound layer on PulseAudio, and the session's sound and calls over it, against the daemon that
// scripts/test starts (VELLMOR_TEST_PULSE; its default output is a null sink, whose monitor is the
// default source). Without it they skip. They share that daemon's output, so they run one at a time.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/lib/fd.h"
#include "agent/lib/os.h"
#include "agent/native/vlm.h"
#include "agent/services/channel_output.h"
#include "agent/services/fake_call_dialogs.h"
#include "agent/services/remote_audio.h"
#include "tests/support/pulse.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tone.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::appTone;
using testing::outputRecorder;
using testing::toneShare;

constexpr int rate = 16'000;
constexpr int block = 320;

int handle() { return newAudioHandle(); }

std::string errOf(int h) {
  Error e = audioErr(h);
  return e ? e.message() : "";
}

// One capture of the native layer, read into memory as it comes.
class pipeCapture {
 public:
  // Starts the computer's sound (else the microphone); started() says whether it did.
  explicit pipeCapture(bool computer) : handle_(handle()) {
    Fd r, w;
    EXPECT_EQ(os::makePipe(r, w), 0);
    ::fcntl(w.get(), F_SETFL, ::fcntl(w.get(), F_GETFL) | O_NONBLOCK);
    read_ = std::move(r);
    if (computer) vlm_snd_start(handle_, w.release());
    else started_ = vlm_mic_start(handle_, w.release()) == 0;
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(read_.get(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        bytes_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~pipeCapture() {
    vlm_a_stop(handle_);
    reader_.join();
  }
  int handleOf() const { return handle_; }
  bool started() const { return started_; }
  // Waits for `n` more samples than taken so far and takes everything.
  std::vector<std::int16_t> take(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return bytes_.size() >= n * 2 || ended_; });
    std::vector<std::int16_t> out(bytes_.size() / 2);
    std::memcpy(out.data(), bytes_.data(), out.size() * 2);
    bytes_.erase(0, out.size() * 2);
    return out;
  }
  bool awaitEnd(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }

 private:
  int handle_;
  bool started_ = true;
  Fd read_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string bytes_;
  bool ended_ = false;
  std::thread reader_;
};

// Plays a tone on a native speaker at the pace it plays, as the technician's voice comes.
class speakerTone {
 public:
  speakerTone(int h, double hz) {
    feeder_ = std::thread([this, h, hz] {
      auto next = std::chrono::steady_clock::now();
      for (std::size_t at = 0; !stop_; at += block) {
        auto t = testing::tone(hz, rate, block, 12'000, at);
        vlm_spk_play(h, t.data(), block);
        next += 20ms;
        std::this_thread::sleep_until(next);  // real time: a voice arrives in real time
      }
    });
  }
  ~speakerTone() {
    stop_ = true;
    feeder_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

class Pulse : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::testPulse();
    if (server_.empty()) GTEST_SKIP() << "VELLMOR_TEST_PULSE is not set: scripts/test starts a PulseAudio daemon and names it there";
    env_.emplace("PULSE_SERVER", server_.c_str());
  }
  std::string server_;
  std::optional<testing::ScopedEnv> env_;
};

TEST_F(Pulse, TheComputersSoundIsWhatTheOutputPlaysLessOurOwnSpeaker) {
  pipeCapture sound(true);
  appTone app(server_, 1000);
  ASSERT_TRUE(app.playing());
  int spk = handle();
  ASSERT_EQ(vlm_spk_open(spk), 0) << errOf(spk);
  outputRecorder output(server_);
  ASSERT_TRUE(output.recording());
  {
    speakerTone voice(spk, 440);
    // What the capture delivers is whole 20 ms blocks of the other application's tone only.
    (void)sound.take(10 * block);  // the streams settle
    auto heard = sound.take(50 * block);
    ASSERT_GE(heard.size(), 50u * block);
    EXPECT_EQ(heard.size() % block, 0u);
    EXPECT_GT(toneShare(heard, rate, 1000), 0.8);
    EXPECT_LT(toneShare(heard, rate, 440), 0.001);
    // The person hears both, in one half second once the speaker's stream has started (on a busy
    // machine that can take longer than the capture's settling).
    double app1000 = 0, voice440 = 0;
    for (int window = 0; window < 10 && (app1000 <= 0.2 || voice440 <= 0.2); ++window) {
      auto played = output.take(25 * block);
      app1000 = toneShare(played, rate, 1000);
      voice440 = toneShare(played, rate, 440);
    }
    EXPECT_GT(app1000, 0.2);
    EXPECT_GT(voice440, 0.2);
  }
  vlm_spk_close(spk);
  EXPECT_EQ(errOf(sound.handleOf()), "");
}

TEST_F(Pulse, ASoundThatStartsLaterIsHeardAndOneThatStopsLeavesNoGap) {
  pipeCapture sound(true);
  std::optional<appTone> first(std::in_place, server_, 1000);
  (void)sound.take(10 * block);
  std::optional<appTone> second(std::in_place, server_, 1500);
  (void)sound.take(10 * block);
  auto both = sound.take(25 * block);
  EXPECT_GT(toneShare(both, rate, 1000), 0.2);
  EXPECT_GT(toneShare(both, rate, 1500), 0.2);
  first.reset();
  (void)sound.take(10 * block);
  auto one = sound.take(25 * block);
  ASSERT_GE(one.size(), 25u * block);
  EXPECT_GT(toneShare(one, rate, 1500), 0.8);
}

TEST_F(Pulse, TheMicrophoneIsTheDefaultSource) {
  // A source of the test's own that "hears" a 700 Hz tone, made the default for this test.
  ASSERT_EQ(testing::pactl(server_, {"load-module", "module-sine-source", "source_name=vellmor_test_voice",
                                     "rate=48000", "frequency=700"}),
            0);
  ASSERT_EQ(testing::pactl(server_, {"set-default-source", "vellmor_test_voice"}), 0);
  {
    pipeCapture mic(false);
    ASSERT_TRUE(mic.started()) << errOf(mic.handleOf());
    (void)mic.take(5 * block);
    auto heard = mic.take(25 * block);
    ASSERT_GE(heard.size(), 25u * block);
    EXPECT_GT(toneShare(heard, rate, 700), 0.9);
  }
  EXPECT_EQ(testing::pactl(server_, {"set-default-source", "vellmor_test.monitor"}), 0);
  EXPECT_EQ(testing::pactl(server_, {"unload-module", "module-sine-source"}), 0);
}

TEST(PulseGone, WithoutASoundServerEveryStartFailsWithItsText) {
  testing::ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/vellmor-no-sound-server");
  int spk = handle();
  EXPECT_EQ(vlm_spk_open(spk), 1);
  EXPECT_EQ(errOf(spk), soundUnavailable);
  EXPECT_EQ(errOf(spk), "");  // read once
  {
    pipeCapture mic(false);
    EXPECT_FALSE(mic.started());
    EXPECT_TRUE(mic.awaitEnd());
    EXPECT_EQ(errOf(mic.handleOf()), soundUnavailable);
  }
  pipeCapture sound(true);
  EXPECT_TRUE(sound.awaitEnd());
  EXPECT_EQ(errOf(sound.handleOf()), soundUnavailable);
  vlm_spk_play(spk, nullptr, 0);  // unknown and empty: nothing happens
}

TEST(PulseGone, AServerThatGoesAwayEndsTheCapturesWithItsText) {
  testing::pulseDaemon daemon;
  if (!daemon.error().empty()) GTEST_SKIP() << "no PulseAudio daemon of the test's own: " << daemon.error();
  testing::ScopedEnv env("PULSE_SERVER", daemon.server().c_str());
  pipeCapture sound(true), mic(false);
  ASSERT_TRUE(mic.started()) << errOf(mic.handleOf());
  int spk = handle();
  ASSERT_EQ(vlm_spk_open(spk), 0) << errOf(spk);
  {
    appTone app(daemon.server(), 1000);
    ASSERT_FALSE(sound.take(5 * block).empty());
  }
  daemon.stop();
  EXPECT_TRUE(sound.awaitEnd());
  EXPECT_TRUE(mic.awaitEnd());
  EXPECT_EQ(errOf(sound.handleOf()), "the sound server went away");
  EXPECT_EQ(errOf(mic.handleOf()), "the sound server went away");
  std::vector<std::int16_t> samples(block, 100);
  vlm_spk_play(spk, samples.data(), block);  // on a speaker whose server is gone: nothing happens
  vlm_spk_close(spk);
}

// ---- The session's sound and calls on this sound server ----

// The viewer's end: the session's kind 6 frames by stream, decoded, and its text replies.
class viewer {
 public:
  explicit viewer(std::unique_ptr<MessageChannel> ch) : ch_(std::move(ch)), reader_([this] { read(); }) {}
  ~viewer() {
    ch_->close();
    reader_.join();
  }
  // The samples of a stream that came since the last take.
  std::vector<std::int16_t> take(int stream) {
    std::lock_guard lock(mu_);
    return std::exchange(samples_[stream], {});
  }
  std::size_t waitSamples(int stream, std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return samples_[stream].size() >= n; });
    return samples_[stream].size();
  }
  bool waitText(const std::string& want, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return std::find(texts_.begin(), texts_.end(), want) != texts_.end(); });
  }

 private:
  void read() {
    for (;;) {
      auto m = ch_->read(Context::background());
      if (!m) return;
      std::lock_guard lock(mu_);
      if (!m->binary) {
        texts_.push_back(m->data);
      } else if (m->data.size() > 2 && m->data[0] == 6 && (m->data[1] == 0 || m->data[1] == 1)) {
        auto s = decodeFrame(std::string_view(m->data).substr(2));
        auto& to = samples_[m->data[1] == 1 ? 1 : 0];
        if (s) to.insert(to.end(), s->begin(), s->end());
      }
      changed_.notify_all();
    }
  }
  std::unique_ptr<MessageChannel> ch_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::vector<std::int16_t> samples_[2];
  std::thread reader_;
};

std::string voiceFrame(adpcm& coder, std::size_t at, double hz) {
  std::string m = "\x07";
  encodeFrame(coder, m, testing::tone(hz, rate, block, 12'000, at));
  return m;
}

TEST_F(Pulse, ASessionHearsTheComputerAndCallsBothWays) {
  ASSERT_EQ(testing::pactl(server_, {"load-module", "module-sine-source", "source_name=vellmor_test_voice",
                                     "rate=48000", "frequency=700"}),
            0);
  ASSERT_EQ(testing::pactl(server_, {"set-default-source", "vellmor_test_voice"}), 0);
  {
    Context ctx = Context::background();
    auto pair = makeChannelPair(1 << 22, 1 << 20);
    std::shared_ptr<MessageChannel> relay = std::move(pair.a);
    viewer v(std::move(pair.b));
    auto dialogs = std::make_shared<fakeCallDialogs>(ctx);
    auto audio = sessionAudio::make(ctx, std::make_shared<channelOutput>(relay), dialogs);
    appTone app(server_, 1000);

    // The computer's sound reaches the viewer as stream 0.
    audio->text(R"({"t":"sound","v":1})");
    v.waitSamples(0, 10 * block);
    (void)v.take(0);
    ASSERT_GE(v.waitSamples(0, 25 * block), 25u * block);
    EXPECT_GT(toneShare(v.take(0), rate, 1000), 0.8);

    // A call: the person's microphone is stream 1, the technician's voice plays on the output...
    audio->text(R"({"t":"call","a":"ring","from":"Dana"})");
    ASSERT_TRUE(dialogs->waitAsked());
    ASSERT_TRUE(dialogs->answer("accept"));
    ASSERT_TRUE(v.waitText(R"({"type":"call","state":"active","said":"On the call."})"));
    outputRecorder output(server_);
    std::atomic<bool> talking{true};
    std::thread technician([&] {
      adpcm coder;
      auto next = std::chrono::steady_clock::now();
      for (std::size_t at = 0; talking; at += block) {
        audio->voiceIn(voiceFrame(coder, at, 440));
        next += 20ms;
        std::this_thread::sleep_until(next);  // real time: a voice arrives in real time
      }
    });
    v.waitSamples(1, 10 * block);
    (void)v.take(1);
    ASSERT_GE(v.waitSamples(1, 25 * block), 25u * block);
    EXPECT_GT(toneShare(v.take(1), rate, 700), 0.9);
    // ...and no computer sound goes out meanwhile (a frame read just before the call may follow it).
    (void)v.take(0);
    (void)output.take(10 * block);
    auto played = output.take(25 * block);
    ASSERT_GE(played.size(), 25u * block);
    EXPECT_GT(toneShare(played, rate, 440), 0.2);
    EXPECT_THAT(v.take(0), ::testing::IsEmpty());

    // After the call the computer's sound comes back, without the technician's voice in it.
    audio->text(R"({"t":"call","a":"hangup"})");
    ASSERT_TRUE(v.waitText(R"({"type":"call","state":"ended","said":"You hung up."})"));
    ASSERT_GE(v.waitSamples(0, 25 * block), 25u * block);
    auto after = v.take(0);
    EXPECT_GT(toneShare(after, rate, 1000), 0.8);
    EXPECT_LT(toneShare(after, rate, 440), 0.001);
    talking = false;
    technician.join();
    audio->close();
  }
  EXPECT_EQ(testing::pactl(server_, {"set-default-source", "vellmor_test.monitor"}), 0);
  EXPECT_EQ(testing::pactl(server_, {"unload-module", "module-sine-source"}), 0);
}

}  // namespace
}  // namespace vlm
