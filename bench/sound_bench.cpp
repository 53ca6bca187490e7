// Mouth-to-ear delay of the session's sound, one way, each way round, on this computer's PulseAudio:
//   computer: another application starts a tone on the default output; timed from its write of
//             the tone's first samples until the viewer decodes the first stream-0 frame that
//             carries it;
//   voice:    the viewer starts sending a tone as kind-7 frames at the pace of speech; timed from
//             the first such frame until the output plays it (recorded from the output's monitor).
// The session is the real one (runSession: its dispatcher, sender and sound service, the native
// layer on PulseAudio); only its relay is an in-memory channel, as a WebSocket on loopback adds well
// under a millisecond (see the channel benchmark). The sound server is the one VELLMOR_TEST_PULSE
// names, else a daemon of the benchmark's own with a null sink as its output:
//   build/bench/vellmor-bench --benchmark_filter=MouthToEar
// The time reported is the mean delay (manual time), after the sound server has settled; aim: 150 ms
// or less one way (ITU-T G.114). The counter app_buffer_ms is the tone application's own output
// buffer, which the computer's delay includes as a real application's would. The viewer's page adds
// its own share on top (its jitter buffer, the browser's audio output and microphone).
#include <benchmark/benchmark.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/lib/channel.h"
#include "agent/services/adpcm.h"
#include "agent/services/fake_call_dialogs.h"
#include "agent/session/fake_screen.h"
#include "agent/session/remote.h"
#include "tests/support/pulse.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tone.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using vlm::testing::tone;

constexpr int rate = 16'000;
constexpr int block = 320;
constexpr double toneHz = 1000;
constexpr double heardPower = 1e6;  // a 20 ms block louder than this carries the tone (its own is 7e7)
constexpr auto quiet = 400ms;        // of silence between two measurements
// A null sink renders far ahead for its first seconds of playing (here 1.6 s too late); a sound
// card does not, so the measurements start after that.
constexpr auto settle = 3s;

double power(const std::vector<std::int16_t>& s) { return vlm::testing::meanPower(s); }

// A session on this computer's sound, with the benchmark as its viewer.
class soundSession {
 public:
  explicit soundSession(const std::string& server) : env_("PULSE_SERVER", server.c_str()) {
    vlm::ChannelPair pair = vlm::makeChannelPair(1 << 22, 1 << 20);
    viewer_ = std::move(pair.b);
    auto relay = std::make_shared<std::unique_ptr<vlm::MessageChannel>>(std::move(pair.a));
    vlm::SessionParts parts;
    parts.dial = [relay](const vlm::Context&, const std::string&, const std::string&)
        -> vlm::Result<std::unique_ptr<vlm::MessageChannel>> { return std::move(*relay); };
    parts.openScreen = []() -> vlm::Result<std::unique_ptr<vlm::screen>> { return std::make_unique<vlm::fakeScreen>(); };
    // The person takes every call at once.
    parts.callBoxes = [this](const vlm::Context& ctx) {
      dialogs_ = std::make_shared<vlm::fakeCallDialogs>(ctx);
      answerer_ = std::thread([d = dialogs_, this] {
        while (!stopping_)
          if (d->waitAsked(100ms)) d->answer("accept");
      });
      return dialogs_;
    };
    parts.screenLoop = [](vlm::remoteSession& s) {
      s.context().wait();
      return vlm::Error();
    };
    vlm::helperSpec spec;
    spec.Server = "http://relay.test";
    spec.Session = "bench";
    spec.Quiet = true;
    result_ = std::async(std::launch::async, [spec, parts] { return runSession(vlm::Context::background(), spec, parts); });
    reader_ = std::thread([this] { read(); });
  }
  ~soundSession() {
    say(R"({"type":"ended"})");
    (void)result_.wait_for(20s);
    stopping_ = true;
    viewer_->close();
    reader_.join();
    if (answerer_.joinable()) answerer_.join();
  }

  void say(const std::string& text) { (void)vlm::sendWithin(vlm::Context::background(), *viewer_, {false, text}, 5s); }
  void voice(std::string frame) { (void)vlm::sendWithin(vlm::Context::background(), *viewer_, {true, std::move(frame)}, 5s); }

  bool awaitText(const std::string& want, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return std::find(texts_.begin(), texts_.end(), want) != texts_.end(); });
  }
  // From now on, the time of the first stream-0 frame that carries the tone.
  void watchForTone() {
    std::lock_guard lock(mu_);
    heardAt_.reset();
  }
  std::optional<steady::time_point> awaitTone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return heardAt_.has_value(); });
    return heardAt_;
  }

 private:
  void read() {
    for (;;) {
      auto m = viewer_->read(vlm::Context::background());
      if (!m) return;
      std::lock_guard lock(mu_);
      if (!m->binary) {
        texts_.push_back(m->data);
      } else if (m->data.size() > 2 && m->data[0] == 6 && m->data[1] == 0) {
        auto s = vlm::decodeFrame(std::string_view(m->data).substr(2));
        if (s && !heardAt_ && power(*s) > heardPower) heardAt_ = steady::now();
      }
      changed_.notify_all();
    }
  }

  vlm::testing::ScopedEnv env_;
  std::unique_ptr<vlm::MessageChannel> viewer_;
  std::shared_ptr<vlm::fakeCallDialogs> dialogs_;
  std::atomic<bool> stopping_{false};
  std::thread answerer_;
  std::future<vlm::Error> result_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::optional<steady::time_point> heardAt_{steady::time_point{}};
  std::thread reader_;
};

// Another application on the default output: silence, or a tone once switched on.
class switchedTone {
 public:
  explicit switchedTone(const std::string& server) {
    pa_sample_spec ss{PA_SAMPLE_S16NE, 48'000, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = 48'000 / 50 * 2;  // 20 ms
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    int err = 0;
    s_ = pa_simple_new(server.c_str(), "bench application", PA_STREAM_PLAYBACK, nullptr, "tone", &ss, nullptr, &attr, &err);
    if (!s_) return;
    player_ = std::thread([this] {
      std::size_t at = 0;
      const std::vector<std::int16_t> silence(480, 0);
      while (!stop_) {
        bool on = on_;
        auto chunk = on ? tone(toneHz, 48'000, 480, 12'000, at) : silence;
        at = on ? at + 480 : 0;
        int e;
        if (pa_simple_write(s_, chunk.data(), chunk.size() * 2, &e) < 0) return;
        if (on && !onsetAt_) {
          std::lock_guard lock(mu_);
          onsetAt_ = steady::now();
          bufferUs_ = pa_simple_get_latency(s_, &e);
          changed_.notify_all();
        }
      }
    });
  }
  ~switchedTone() {
    stop_ = true;
    if (player_.joinable()) player_.join();
    if (s_) pa_simple_free(s_);
  }
  bool ok() const { return s_ != nullptr; }
  void set(bool on) {
    std::lock_guard lock(mu_);
    if (on) onsetAt_.reset();
    on_ = on;
  }
  // When the tone's first samples were handed to the sound server, and its buffer then.
  std::pair<steady::time_point, double> onset() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return onsetAt_.has_value(); });
    return {*onsetAt_, static_cast<double>(bufferUs_) / 1000};
  }

 private:
  pa_simple* s_ = nullptr;
  std::atomic<bool> stop_{false}, on_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<steady::time_point> onsetAt_{steady::time_point{}};
  pa_usec_t bufferUs_ = 0;
  std::thread player_;
};

std::string server(std::optional<vlm::testing::pulseDaemon>& own, benchmark::State& state) {
  std::string s = vlm::testing::testPulse();
  if (!s.empty()) return s;
  own.emplace();
  if (!own->error().empty()) {
    state.SkipWithError(("no PulseAudio daemon: " + own->error()).c_str());
    return "";
  }
  return own->server();
}

void BM_MouthToEarComputer(benchmark::State& state) {
  std::optional<vlm::testing::pulseDaemon> own;
  std::string srv = server(own, state);
  if (srv.empty()) return;
  switchedTone app(srv);
  if (!app.ok()) {
    state.SkipWithError("cannot play on the sound server");
    return;
  }
  soundSession session(srv);
  session.say(R"({"t":"sound","v":1})");
  if (!session.awaitText(R"({"type":"sound","on":true})")) {
    state.SkipWithError("the session did not start the computer's sound");
    return;
  }
  std::this_thread::sleep_for(settle);
  double buffer = 0, worst = 0, sum = 0;
  for (auto _ : state) {
    session.watchForTone();
    app.set(true);
    auto [at, buf] = app.onset();
    auto heard = session.awaitTone(5s);
    app.set(false);
    if (!heard) {
      state.SkipWithError("the tone never reached the viewer");
      break;
    }
    double ms = std::chrono::duration<double, std::milli>(*heard - at).count();
    state.SetIterationTime(ms / 1000);
    buffer = buf;
    worst = std::max(worst, ms);
    sum += ms;
    std::this_thread::sleep_for(quiet);
  }
  state.counters["app_buffer_ms"] = buffer;
  state.counters["worst_ms"] = worst;
  state.counters["mean_ms"] = sum / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_MouthToEarComputer)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MouthToEarVoice(benchmark::State& state) {
  std::optional<vlm::testing::pulseDaemon> own;
  std::string srv = server(own, state);
  if (srv.empty()) return;
  vlm::testing::outputRecorder output(srv);
  soundSession session(srv);
  session.say(R"({"t":"call","a":"ring","from":"bench"})");
  if (!session.awaitText(R"({"type":"call","state":"active","said":"On the call."})")) {
    state.SkipWithError("the call did not start");
    return;
  }
  const auto measureFrom = steady::now() + settle;
  // The technician talks: frames every 20 ms, silent or the tone.
  std::atomic<bool> talking{true}, on{false};
  std::mutex mu;
  std::optional<steady::time_point> sentAt;
  std::thread technician([&] {
    vlm::adpcm coder;
    auto next = steady::now();
    std::size_t at = 0;
    const std::vector<std::int16_t> silence(block, 0);
    while (talking) {
      bool now = on;
      std::string m = "\x07";
      vlm::encodeFrame(coder, m, now ? tone(toneHz, rate, block, 12'000, at) : silence);
      at = now ? at + block : 0;
      session.voice(std::move(m));
      if (now) {
        std::lock_guard lock(mu);
        if (!sentAt) sentAt = steady::now();
      }
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_until(measureFrom);
  double worst = 0, sum = 0;
  for (auto _ : state) {
    (void)output.take();
    {
      std::lock_guard lock(mu);
      sentAt.reset();
    }
    on = true;
    std::optional<steady::time_point> heard;
    auto limit = steady::now() + 5s;
    while (!heard && steady::now() < limit) {
      auto got = output.take(block, 100ms);
      for (std::size_t i = 0; i + block <= got.size(); i += block)
        if (power(std::vector<std::int16_t>(got.begin() + static_cast<std::ptrdiff_t>(i),
                                            got.begin() + static_cast<std::ptrdiff_t>(i + block))) > heardPower)
          heard = steady::now();
    }
    on = false;
    std::optional<steady::time_point> sent;
    {
      std::lock_guard lock(mu);
      sent = sentAt;
    }
    if (!heard || !sent) {
      state.SkipWithError("the voice never reached the output");
      break;
    }
    double ms = std::chrono::duration<double, std::milli>(*heard - *sent).count();
    state.SetIterationTime(ms / 1000);
    worst = std::max(worst, ms);
    sum += ms;
    std::this_thread::sleep_for(quiet);
  }
  talking = false;
  technician.join();
  state.counters["worst_ms"] = worst;
  state.counters["mean_ms"] = sum / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_MouthToEarVoice)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
