// PulseAudio for the sound tests and the latency benchmark: the daemon that scripts/test starts
// (VELLMOR_TEST_PULSE names its socket) or one of the test's own, another application playing a
// tone into the default output, and a recorder of what that output plays (its monitor).
#pragma once

#include <pulse/simple.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/lib/process.h"
#include "agent/lib/run.h"
#include "tests/support/tone.h"

namespace vlm::testing {

// The daemon that scripts/test started for the tests, as a server address; empty without one.
inline std::string testPulse() {
  const char* s = std::getenv("VELLMOR_TEST_PULSE");
  return s ? s : "";
}

// A PulseAudio daemon of the caller's own in a private folder, its default output a null sink
// named "vellmor_test"; stopped (killed) when it goes or by stop().
class pulseDaemon {
 public:
  pulseDaemon() {
    char dir[] = "/tmp/vellmor-pulse-test-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    ::chmod(dir, 0700);
    ProcessSpec spec;
    spec.program = "pulseaudio";
    spec.args = {"-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1", "--realtime=no",
                 "--high-priority=no", "--log-target=file:" + dir_ + "/log",
                 "-L", "module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
                 "-L", "module-null-sink sink_name=vellmor_test rate=48000"};
    spec.env = environment([](std::string_view n) { return n == "XDG_RUNTIME_DIR" || n == "HOME" || n == "XDG_CONFIG_HOME"; });
    for (const char* k : {"XDG_RUNTIME_DIR=", "HOME=", "XDG_CONFIG_HOME="}) spec.env->push_back(k + dir_);
    spec.out = Stdio::null;
    auto p = Process::start(spec);
    if (!p) {
      error_ = p.error().message();
      return;
    }
    proc_ = std::move(*p);
    // Up once it answers on its socket.
    for (int i = 0; i < 200; i++) {
      if (std::filesystem::exists(dir_ + "/native") &&
          systemRunner().run(Context::background(), std::chrono::seconds(5), "pactl", {"-s", server(), "info"}).exitCode == 0)
        return;
      if (proc_->waitFor(std::chrono::milliseconds(25))) break;
    }
    error_ = "the PulseAudio daemon did not start";
    stop();
  }
  ~pulseDaemon() {
    stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  pulseDaemon(const pulseDaemon&) = delete;
  pulseDaemon& operator=(const pulseDaemon&) = delete;

  // Why it is not running; empty while it is.
  const std::string& error() const { return error_; }
  std::string server() const { return "unix:" + dir_ + "/native"; }
  // Kills the daemon at once, as a crash would, and reaps it.
  void stop() {
    if (!proc_) return;
    (void)proc_->kill(SIGKILL);
    (void)proc_->wait();
    proc_.reset();
  }

 private:
  std::string dir_, error_;
  std::optional<Process> proc_;
};

// Runs pactl against `server`; its exit code.
inline int pactl(const std::string& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", server});
  return systemRunner().run(Context::background(), std::chrono::seconds(10), "pactl", args).exitCode;
}

// Another application: plays a tone into the default output until it goes.
class appTone {
 public:
  appTone(const std::string& server, double hz, int rate = 48'000) {
    pa_sample_spec ss{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(rate), 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(rate / 50 * 2 * 2);  // 40 ms
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    int err = 0;
    s_ = pa_simple_new(server.c_str(), "test application", PA_STREAM_PLAYBACK, nullptr, "tone", &ss, nullptr, &attr, &err);
    if (!s_) return;
    player_ = std::thread([this, hz, rate] {
      std::size_t at = 0;
      const std::size_t chunk = static_cast<std::size_t>(rate) / 100;  // 10 ms; the server paces the writes
      while (!stop_) {
        auto t = tone(hz, rate, chunk, 12'000, at);
        at += chunk;
        int e;
        if (pa_simple_write(s_, t.data(), t.size() * sizeof(std::int16_t), &e) < 0) return;
      }
    });
  }
  ~appTone() {
    stop_ = true;
    if (player_.joinable()) player_.join();
    if (s_) pa_simple_free(s_);
  }
  appTone(const appTone&) = delete;
  appTone& operator=(const appTone&) = delete;
  bool playing() const { return s_ != nullptr; }

 private:
  pa_simple* s_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread player_;
};

// Records what the default output plays (its monitor), 16,000 mono samples a second.
class outputRecorder {
 public:
  explicit outputRecorder(const std::string& server) {
    pa_sample_spec ss{PA_SAMPLE_S16NE, 16'000, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = 640;
    int err = 0;
    s_ = pa_simple_new(server.c_str(), "test recorder", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "output", &ss, nullptr,
                       &attr, &err);
    if (!s_) return;
    reader_ = std::thread([this] {
      std::int16_t block[320];
      while (!stop_) {
        int e;
        if (pa_simple_read(s_, block, sizeof block, &e) < 0) return;
        std::lock_guard lock(mu_);
        got_.insert(got_.end(), block, block + 320);
        changed_.notify_all();
      }
    });
  }
  ~outputRecorder() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (s_) pa_simple_free(s_);
  }
  outputRecorder(const outputRecorder&) = delete;
  outputRecorder& operator=(const outputRecorder&) = delete;
  bool recording() const { return s_ != nullptr; }
  // Waits until it holds at least `n` samples (at most `limit`), then takes what it recorded.
  std::vector<std::int16_t> take(std::size_t n = 0, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    return std::exchange(got_, {});
  }

 private:
  pa_simple* s_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::int16_t> got_;
  std::thread reader_;
};

}  // namespace vlm::testing
