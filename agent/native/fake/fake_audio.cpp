#include "agent/native/fake/fake_audio.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "agent/native/vlm.h"

namespace vlm::fake {

namespace {

struct capture {
  bool computer = false;
  int fd = -1;
};

struct audioState {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t version = 0;  // grows with every call, for awaitAudio
  audioScript script;
  std::map<int, capture> captures;  // running
  std::vector<int> order;           // handles in the order they started
  std::map<int, bool> speakers;     // handle -> open
  std::map<int, std::vector<std::int16_t>> played;
  std::map<int, std::string> errors;
  audioCounts counts;
};

// Holds the fake's lock for one call, and tells the waiters afterwards.
class callLock {
 public:
  explicit callLock(audioState& s) : s_(s), lock_(s.mu) {}
  ~callLock() {
    s_.version++;
    lock_.unlock();
    s_.changed.notify_all();
  }
  callLock(const callLock&) = delete;
  callLock& operator=(const callLock&) = delete;

 private:
  audioState& s_;
  std::unique_lock<std::mutex> lock_;
};

// Never destroyed: a task of a test that ended late may still call in at exit.
audioState& audio() {
  static auto* s = new audioState;
  return *s;
}

void fail(audioState& s, int handle, const std::string& text) {
  if (!text.empty()) s.errors[handle] = text;
}

void stopCapture(audioState& s, int handle) {
  auto it = s.captures.find(handle);
  if (it == s.captures.end()) return;
  if (it->second.fd >= 0) ::close(it->second.fd);
  s.captures.erase(it);
  s.counts.stops++;
}

std::vector<int> running(bool computer) {
  auto& s = audio();
  std::lock_guard lock(s.mu);
  std::vector<int> out;
  for (int h : s.order)
    if (auto it = s.captures.find(h); it != s.captures.end() && it->second.computer == computer) out.push_back(h);
  return out;
}

}  // namespace

void audioReset() {
  auto& s = audio();
  vlm::fake::callLock lock(s);
  for (auto& [_, c] : s.captures)
    if (c.fd >= 0) ::close(c.fd);
  s.script = {};
  s.captures.clear();
  s.order.clear();
  s.speakers.clear();
  s.played.clear();
  s.errors.clear();
  s.counts = {};
}

void scriptAudio(audioScript script) {
  auto& s = audio();
  vlm::fake::callLock lock(s);
  s.script = std::move(script);
}

std::vector<int> soundCaptures() { return running(true); }
std::vector<int> micCaptures() { return running(false); }

bool feedCapture(int handle, const std::vector<std::int16_t>& samples) {
  auto& s = audio();
  vlm::fake::callLock lock(s);
  auto it = s.captures.find(handle);
  if (it == s.captures.end() || it->second.fd < 0) return false;
  // A reader that has gone must give EPIPE here, not end the test program.
  sigset_t pipeSignal, was;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &was);
  const char* p = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size() * sizeof(std::int16_t);
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(it->second.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  struct timespec none = {0, 0};
  siginfo_t info;
  while (sigtimedwait(&pipeSignal, &info, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  return ok;
}

std::size_t capturePending(int handle) {
  auto& s = audio();
  std::lock_guard lock(s.mu);
  auto it = s.captures.find(handle);
  int n = 0;
  if (it == s.captures.end() || it->second.fd < 0 || ::ioctl(it->second.fd, FIONREAD, &n) < 0) return 0;
  return static_cast<std::size_t>(n);
}

void breakCapture(int handle, const std::string& text) {
  auto& s = audio();
  vlm::fake::callLock lock(s);
  auto it = s.captures.find(handle);
  if (it == s.captures.end()) return;
  s.errors[handle] = text.empty() ? "sound stopped" : text;
  if (it->second.fd >= 0) ::close(it->second.fd);
  it->second.fd = -1;
}

std::vector<int> openSpeakers() {
  auto& s = audio();
  std::lock_guard lock(s.mu);
  std::vector<int> out;
  for (auto& [h, open] : s.speakers)
    if (open) out.push_back(h);
  return out;
}

std::vector<std::int16_t> played(int handle) {
  auto& s = audio();
  std::lock_guard lock(s.mu);
  auto it = s.played.find(handle);
  return it == s.played.end() ? std::vector<std::int16_t>{} : it->second;
}

bool awaitAudio(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto& s = audio();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(s.mu);
      seen = s.version;
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A capture's reader empties its pipe without a call into the fake: that is looked at again
    // every few milliseconds.
    std::unique_lock lock(s.mu);
    s.changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2)),
                         [&] { return s.version != seen; });
  }
}

audioCounts audioCalls() {
  auto& s = audio();
  std::lock_guard lock(s.mu);
  return s.counts;
}

}  // namespace vlm::fake

using vlm::fake::audio;

extern "C" {

void vlm_snd_start(int handle, int fd) {
  auto& s = audio();
  vlm::fake::callLock lock(s);
  s.counts.soundStarts++;
  if (s.script.sound) {
    vlm::fake::fail(s, handle, *s.script.sound);
    if (fd >= 0) ::close(fd);
    return;
  }
  s.captures[handle] = {.computer = true, .fd = fd};
  s.order.push_back(handle);
}

int vlm_mic_start(int handle, int fd) {
  auto& s = audio();
  vlm::fake::callLock lock(s);
  s.counts.micStarts++;
  if (s.script.microphone) {
    vlm::fake::fail(s, handle, *s.script.microphone);
    if (fd >= 0) ::close(fd);
    return 1;
  }
  s.captures[handle] = {.computer = false, .fd = fd};
  s.order.push_back(handle);
  return 0;
}

int vlm_spk_open(int handle) {
  auto& s = audio();
  vlm::fake::callLock lock(s);
  s.counts.speakerOpens++;
  if (s.script.speaker) {
    vlm::fake::fail(s, handle, *s.script.speaker);
    return 1;
  }
  s.speakers[handle] = true;
  return 0;
}

void vlm_spk_play(int handle, const std::int16_t* samples, int count) {
  if (count <= 0 || !samples) return;
  auto& s = audio();
  vlm::fake::callLock lock(s);
  auto it = s.speakers.find(handle);
  if (it == s.speakers.end() || !it->second) return;
  auto& out = s.played[handle];
  out.insert(out.end(), samples, samples + count);
}

void vlm_spk_close(int handle) {
  auto& s = audio();
  vlm::fake::callLock lock(s);
  auto it = s.speakers.find(handle);
  if (it == s.speakers.end() || !it->second) return;
  it->second = false;
  s.counts.speakerCloses++;
}

void vlm_a_stop(int handle) {
  auto& s = audio();
  vlm::fake::callLock lock(s);
  vlm::fake::stopCapture(s, handle);
}

char* vlm_a_err(int handle) {
  auto& s = audio();
  vlm::fake::callLock lock(s);
  auto it = s.errors.find(handle);
  if (it == s.errors.end()) return nullptr;
  char* text = ::strdup(it->second.c_str());
  s.errors.erase(it);
  return text;
}

}  // extern "C"
