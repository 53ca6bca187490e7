// The computer's sound, the microphone and the speaker on PulseAudio, through one threaded main loop
// for the process. Every capture and every speaker has a connection of its own to the sound server,
// so a server that goes away breaks each of them by itself, and the next one connects afresh.
//
// The computer's sound is what the default output plays, less this process's own speakers: each
// playback stream on that output is recorded on its own through the output's monitor (the server
// can monitor one stream of a sink), and the recordings are mixed here. Playback streams marked as
// a session's voice (ours, and those of other session processes) are never recorded, so the
// technician does not hear their own voice come back, and nothing of the person's set-up changes.
//
// Lock order: the main loop's lock, then the handle tables' mutex; never the other way round. The
// loop's callbacks run with its lock held.
#include <errno.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/native/vlm.h"

namespace {

constexpr std::uint32_t sampleRate = 16'000;
constexpr std::size_t blockSamples = 320;  // 20 ms: what one write to a capture's descriptor holds
constexpr std::size_t blockBytes = blockSamples * sizeof(std::int16_t);
// The mix waits this many blocks for a stream that is behind the others before it goes on without
// it (a stream that pauses delivers nothing).
constexpr std::size_t mixLagBlocks = 3;
// The speaker's queue: playing starts once this much is there, and what goes beyond the most is
// dropped, so that neither a flood nor a burst after a stall grows memory or the delay. The server
// sizes the output's own buffer from these, so they set most of the voice's delay (about 50 ms).
constexpr std::uint32_t speakerStartMs = 40;
constexpr std::uint32_t speakerMostMs = 100;
constexpr std::uint32_t speakerAskMs = 20;  // asked for from the player at a time
constexpr pa_usec_t answerWait = 5 * PA_USEC_PER_SEC;  // for the server to answer a start

// Marks a playback stream as a session's voice, which the computer's sound leaves out.
constexpr const char* voiceKey = "vellmor.voice";

constexpr const char* unavailable = "sound is not available on this computer";
constexpr const char* noAnswer = "the sound server did not answer";
constexpr const char* serverGone = "the sound server went away";
constexpr const char* noOutput = "this computer has no sound output";
constexpr const char* noMicrophone = "this computer has no microphone";

constexpr std::uint32_t bytesOf(std::uint32_t ms) { return sampleRate * ms / 1000 * sizeof(std::int16_t); }

const pa_sample_spec voiceSpec = {PA_SAMPLE_S16NE, sampleRate, 1};

// ---- The process's main loop ----

pa_threaded_mainloop* mainLoop() {
  static pa_threaded_mainloop* loop = [] {
    pa_threaded_mainloop* ml = pa_threaded_mainloop_new();
    if (!ml) return ml;
    pa_threaded_mainloop_set_name(ml, "vlm sound");
    // The loop's thread writes to the captures' pipes; a reader that went away must give EPIPE,
    // not end the process. The thread takes this thread's signal mask.
    sigset_t pipeSignal, was;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &was);
    int started = pa_threaded_mainloop_start(ml);
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (started < 0) {
      pa_threaded_mainloop_free(ml);
      return static_cast<pa_threaded_mainloop*>(nullptr);
    }
    return ml;
  }();
  return loop;
}

class loopLock {
 public:
  explicit loopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~loopLock() { pa_threaded_mainloop_unlock(ml_); }
  loopLock(const loopLock&) = delete;
  loopLock& operator=(const loopLock&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

// ---- Handles ----

struct soundObject {
  virtual ~soundObject() = default;
  // Ends everything the object holds; under the loop's lock.
  virtual void stop() = 0;
};

struct handleTables {
  std::mutex mu;
  std::map<int, std::shared_ptr<soundObject>> live;
  std::map<int, std::string> errors;
};

handleTables& tables() {
  static handleTables t;
  return t;
}

void recordError(int handle, std::string text) {
  if (text.empty()) text = "sound stopped";
  std::lock_guard lock(tables().mu);
  tables().errors[handle] = std::move(text);
}

void remember(int handle, std::shared_ptr<soundObject> o) {
  std::lock_guard lock(tables().mu);
  tables().live[handle] = std::move(o);
}

std::shared_ptr<soundObject> forget(int handle) {
  std::lock_guard lock(tables().mu);
  auto it = tables().live.find(handle);
  if (it == tables().live.end()) return nullptr;
  auto o = std::move(it->second);
  tables().live.erase(it);
  return o;
}

std::shared_ptr<soundObject> find(int handle) {
  std::lock_guard lock(tables().mu);
  auto it = tables().live.find(handle);
  return it == tables().live.end() ? nullptr : it->second;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes whole blocks to a capture's non-blocking descriptor; a block that does not fit is lost.
// A block is below PIPE_BUF, so a pipe takes it whole or not at all and the samples stay aligned.
void writeBlock(int fd, const std::int16_t* block) {
  if (fd < 0) return;
  ssize_t n;
  do n = ::write(fd, block, blockBytes);
  while (n < 0 && errno == EINTR);
}

// ---- Connections ----

pa_context* newContext(pa_threaded_mainloop* ml, const char* name) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Vellmor Remote");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.vellmor.remote");
  pa_context* c = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml), name, props);
  pa_proplist_free(props);
  return c;
}

// Why a connection failed, for the person reading it: before it was up, the server is not there.
const char* contextFailure(pa_context* c, bool wasReady) {
  if (wasReady) return serverGone;
  int err = pa_context_errno(c);
  return err == PA_ERR_TIMEOUT ? noAnswer : unavailable;
}

std::string streamFailure(pa_stream* s, const char* noEntity) {
  int err = pa_context_errno(pa_stream_get_context(s));
  if (err == PA_ERR_NOENTITY) return noEntity;
  if (err == PA_ERR_CONNECTIONTERMINATED || err == PA_ERR_KILLED) return serverGone;
  return pa_strerror(err);
}

// Waits, under the loop's lock, until `done` says the start has an outcome, or the server took too
// long; false on the time-out.
template <class Done>
bool awaitStart(pa_threaded_mainloop* ml, pa_context* c, Done done) {
  struct timer {
    pa_threaded_mainloop* ml;
    bool fired = false;
  } t{ml};
  pa_time_event* ev = pa_context_rttime_new(
      c, pa_rtclock_now() + answerWait,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
        auto* t = static_cast<timer*>(u);
        t->fired = true;
        pa_threaded_mainloop_signal(t->ml, 0);
      },
      &t);
  while (!done() && !t.fired) pa_threaded_mainloop_wait(ml);
  if (ev) pa_threaded_mainloop_get_api(ml)->time_free(ev);
  return !t.fired || done();
}

// Moves what a recording stream holds to the end of `to`; a hole in the recording becomes silence,
// which keeps the time.
void drain(pa_stream* s, std::vector<std::int16_t>& to) {
  const void* data;
  std::size_t n;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0) {
    if (n == 0) break;
    if (data) {
      auto* samples = static_cast<const std::int16_t*>(data);
      to.insert(to.end(), samples, samples + n / sizeof(std::int16_t));
    } else {
      to.insert(to.end(), n / sizeof(std::int16_t), 0);
    }
    pa_stream_drop(s);
  }
}

void endStream(pa_stream*& s) {
  if (!s) return;
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_disconnect(s);
  pa_stream_unref(s);
  s = nullptr;
}

void endContext(pa_context*& c) {
  if (!c) return;
  pa_context_set_state_callback(c, nullptr, nullptr);
  pa_context_set_subscribe_callback(c, nullptr, nullptr);
  pa_context_disconnect(c);
  pa_context_unref(c);
  c = nullptr;
}

// ---- The microphone ----

struct micCapture final : soundObject {
  pa_threaded_mainloop* ml;
  int handle;
  int fd;
  pa_context* ctx = nullptr;
  pa_stream* stream = nullptr;
  bool ready = false;  // the connection was up
  std::vector<std::int16_t> partial;  // samples short of a whole block

  micCapture(pa_threaded_mainloop* m, int h, int f) : ml(m), handle(h), fd(f) {}

  void stop() override {
    endStream(stream);
    endContext(ctx);
    closeFd(fd);
  }

  void broke(std::string text) {
    if (fd < 0) return;
    recordError(handle, std::move(text));
    closeFd(fd);
  }

  static void onContext(pa_context* c, void* u) {
    auto* m = static_cast<micCapture*>(u);
    pa_context_state_t st = pa_context_get_state(c);
    if (st == PA_CONTEXT_READY) m->ready = true;
    if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) m->broke(contextFailure(c, m->ready));
    pa_threaded_mainloop_signal(m->ml, 0);
  }

  static void onStream(pa_stream* s, void* u) {
    auto* m = static_cast<micCapture*>(u);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) m->broke(streamFailure(s, noMicrophone));
    pa_threaded_mainloop_signal(m->ml, 0);
  }

  static void onData(pa_stream* s, std::size_t, void* u) {
    auto* m = static_cast<micCapture*>(u);
    drain(s, m->partial);
    std::size_t whole = m->partial.size() / blockSamples * blockSamples;
    for (std::size_t i = 0; i < whole; i += blockSamples) writeBlock(m->fd, m->partial.data() + i);
    m->partial.erase(m->partial.begin(), m->partial.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  // Under the loop's lock: connects and opens the recording of the default source; a text when
  // that failed.
  std::string start() {
    ctx = newContext(ml, "Vellmor call microphone");
    if (!ctx) return unavailable;
    pa_context_set_state_callback(ctx, onContext, this);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return unavailable;
    auto upOrDown = [this] {
      pa_context_state_t st = pa_context_get_state(ctx);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    };
    if (!awaitStart(ml, ctx, upOrDown)) return noAnswer;
    if (pa_context_get_state(ctx) != PA_CONTEXT_READY) return contextFailure(ctx, false);

    stream = pa_stream_new(ctx, "call microphone", &voiceSpec, nullptr);
    if (!stream) return pa_strerror(pa_context_errno(ctx));
    pa_stream_set_state_callback(stream, onStream, this);
    pa_stream_set_read_callback(stream, onData, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = blockBytes;
    if (pa_stream_connect_record(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return streamFailure(stream, noMicrophone);
    auto streamUpOrDown = [this] {
      pa_stream_state_t st = pa_stream_get_state(stream);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    };
    if (!awaitStart(ml, ctx, streamUpOrDown)) return noAnswer;
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return streamFailure(stream, noMicrophone);
    return {};
  }
};

// ---- The computer's sound ----

struct soundCapture;

// One playback stream of the output, recorded through the output's monitor.
struct monitored {
  soundCapture* owner;
  std::uint32_t input;
  pa_stream* stream = nullptr;
  std::vector<std::int16_t> fifo;
};

struct soundCapture final : soundObject {
  pa_threaded_mainloop* ml;
  int handle;
  int fd;
  pa_context* ctx = nullptr;
  bool ready = false;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::string monitorSource;
  std::map<std::uint32_t, std::unique_ptr<monitored>> streams;  // by the playback stream's index

  soundCapture(pa_threaded_mainloop* m, int h, int f) : ml(m), handle(h), fd(f) {}

  void stop() override {
    for (auto& [_, m] : streams) endStream(m->stream);
    streams.clear();
    endContext(ctx);
    closeFd(fd);
  }

  void broke(std::string text) {
    if (fd < 0) return;
    recordError(handle, std::move(text));
    closeFd(fd);
  }

  void drop(std::uint32_t input) {
    auto it = streams.find(input);
    if (it == streams.end()) return;
    endStream(it->second->stream);
    streams.erase(it);
  }

  // Mixes whole blocks while every stream that has data has a block, or while one of them is far
  // enough ahead that the others are taken to have paused.
  void mix() {
    for (;;) {
      std::size_t most = 0;
      bool someShort = false;
      for (auto& [_, m] : streams) {
        if (m->fifo.empty()) continue;
        most = std::max(most, m->fifo.size());
        someShort = someShort || m->fifo.size() < blockSamples;
      }
      if (most < blockSamples || (someShort && most < blockSamples * mixLagBlocks)) return;
      std::int32_t sum[blockSamples] = {};
      for (auto& [_, m] : streams) {
        std::size_t n = std::min(blockSamples, m->fifo.size());
        for (std::size_t i = 0; i < n; i++) sum[i] += m->fifo[i];
        m->fifo.erase(m->fifo.begin(), m->fifo.begin() + static_cast<std::ptrdiff_t>(n));
      }
      std::int16_t block[blockSamples];
      for (std::size_t i = 0; i < blockSamples; i++)
        block[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(sum[i], -32768, 32767));
      writeBlock(fd, block);
    }
  }

  static void onData(pa_stream* s, std::size_t, void* u) {
    auto* m = static_cast<monitored*>(u);
    drain(s, m->fifo);
    m->owner->mix();
  }

  // A monitored stream ends when its playback stream goes or moves to another output.
  static void onStreamState(pa_stream* s, void* u) {
    auto* m = static_cast<monitored*>(u);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      soundCapture* owner = m->owner;
      owner->drop(m->input);  // frees `m`; the library holds the stream until this returns
      owner->mix();
    }
  }

  void consider(const pa_sink_input_info* info) {
    bool voice = pa_proplist_gets(info->proplist, voiceKey) != nullptr;
    if (info->sink != sink || voice) {
      drop(info->index);
      mix();
      return;
    }
    if (streams.contains(info->index) || fd < 0) return;
    auto m = std::make_unique<monitored>();
    m->owner = this;
    m->input = info->index;
    m->stream = pa_stream_new(ctx, "computer sound", &voiceSpec, nullptr);
    if (!m->stream) return;
    pa_stream_set_monitor_stream(m->stream, info->index);
    pa_stream_set_state_callback(m->stream, onStreamState, m.get());
    pa_stream_set_read_callback(m->stream, onData, m.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = blockBytes;
    if (pa_stream_connect_record(m->stream, monitorSource.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
      endStream(m->stream);
      return;
    }
    streams[info->index] = std::move(m);
  }

  static void onInput(pa_context*, const pa_sink_input_info* info, int eol, void* u) {
    if (eol || !info) return;
    static_cast<soundCapture*>(u)->consider(info);
  }

  static void onEvent(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* u) {
    auto* sc = static_cast<soundCapture*>(u);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      sc->drop(index);
      sc->mix();
      return;
    }
    if (sc->sink == PA_INVALID_INDEX) return;  // the first listing follows and sees it
    if (pa_operation* o = pa_context_get_sink_input_info(c, index, onInput, sc)) pa_operation_unref(o);
  }

  static void onSink(pa_context* c, const pa_sink_info* info, int eol, void* u) {
    auto* sc = static_cast<soundCapture*>(u);
    if (info && sc->sink == PA_INVALID_INDEX) {
      sc->sink = info->index;
      sc->monitorSource = info->monitor_source_name ? info->monitor_source_name : "";
      if (pa_operation* o = pa_context_get_sink_input_info_list(c, onInput, sc)) pa_operation_unref(o);
    }
    if (eol && sc->sink == PA_INVALID_INDEX) sc->broke(noOutput);
  }

  static void onServer(pa_context* c, const pa_server_info* info, void* u) {
    auto* sc = static_cast<soundCapture*>(u);
    if (!info || !info->default_sink_name || !*info->default_sink_name) {
      sc->broke(noOutput);
      return;
    }
    if (pa_operation* o = pa_context_get_sink_info_by_name(c, info->default_sink_name, onSink, sc)) pa_operation_unref(o);
  }

  static void onContext(pa_context* c, void* u) {
    auto* sc = static_cast<soundCapture*>(u);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        sc->ready = true;
        pa_context_set_subscribe_callback(c, onEvent, sc);
        if (pa_operation* o = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
          pa_operation_unref(o);
        if (pa_operation* o = pa_context_get_server_info(c, onServer, sc)) pa_operation_unref(o);
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        sc->broke(contextFailure(c, sc->ready));
        break;
      default:
        break;
    }
  }

  // Under the loop's lock: starts connecting; the rest happens in the callbacks.
  void start() {
    ctx = newContext(ml, "Vellmor computer sound");
    if (!ctx) {
      broke(unavailable);
      return;
    }
    pa_context_set_state_callback(ctx, onContext, this);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) broke(unavailable);
  }
};

// ---- The speaker ----

struct speaker final : soundObject {
  pa_threaded_mainloop* ml;
  pa_context* ctx = nullptr;
  pa_stream* stream = nullptr;

  explicit speaker(pa_threaded_mainloop* m) : ml(m) {}

  void stop() override {
    endStream(stream);
    endContext(ctx);
  }

  static void onChange(void* u) { pa_threaded_mainloop_signal(static_cast<speaker*>(u)->ml, 0); }

  std::string start() {
    ctx = newContext(ml, "Vellmor call speaker");
    if (!ctx) return unavailable;
    pa_context_set_state_callback(ctx, [](pa_context*, void* u) { onChange(u); }, this);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return unavailable;
    auto upOrDown = [this] {
      pa_context_state_t st = pa_context_get_state(ctx);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    };
    if (!awaitStart(ml, ctx, upOrDown)) return noAnswer;
    if (pa_context_get_state(ctx) != PA_CONTEXT_READY) return contextFailure(ctx, false);

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
    pa_proplist_sets(props, voiceKey, "1");
    stream = pa_stream_new_with_proplist(ctx, "technician's voice", &voiceSpec, nullptr, props);
    pa_proplist_free(props);
    if (!stream) return pa_strerror(pa_context_errno(ctx));
    pa_stream_set_state_callback(stream, [](pa_stream*, void* u) { onChange(u); }, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytesOf(speakerMostMs);
    attr.prebuf = bytesOf(speakerStartMs);
    attr.minreq = bytesOf(speakerAskMs);
    if (pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
      return streamFailure(stream, noOutput);
    auto streamUpOrDown = [this] {
      pa_stream_state_t st = pa_stream_get_state(stream);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    };
    if (!awaitStart(ml, ctx, streamUpOrDown)) return noAnswer;
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return streamFailure(stream, noOutput);
    return {};
  }

  void play(const std::int16_t* samples, int count) {
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) return;
    std::size_t room = pa_stream_writable_size(stream);
    if (room == static_cast<std::size_t>(-1)) return;
    std::size_t n = std::min(static_cast<std::size_t>(count) * sizeof(std::int16_t), room);
    n -= n % sizeof(std::int16_t);
    if (n > 0) pa_stream_write(stream, samples, n, nullptr, 0, PA_SEEK_RELATIVE);
  }
};

}  // namespace

extern "C" {

void vlm_snd_start(int handle, int fd) {
  pa_threaded_mainloop* ml = mainLoop();
  if (!ml) {
    recordError(handle, unavailable);
    if (fd >= 0) ::close(fd);
    return;
  }
  auto sc = std::make_shared<soundCapture>(ml, handle, fd);
  remember(handle, sc);
  loopLock lock(ml);
  sc->start();
}

int vlm_mic_start(int handle, int fd) {
  pa_threaded_mainloop* ml = mainLoop();
  if (!ml) {
    recordError(handle, unavailable);
    if (fd >= 0) ::close(fd);
    return 1;
  }
  auto m = std::make_shared<micCapture>(ml, handle, fd);
  std::string err;
  {
    loopLock lock(ml);
    err = m->start();
    if (!err.empty()) {
      m->stop();
      recordError(handle, err);
    }
  }
  if (!err.empty()) return 1;
  remember(handle, m);
  return 0;
}

int vlm_spk_open(int handle) {
  pa_threaded_mainloop* ml = mainLoop();
  if (!ml) {
    recordError(handle, unavailable);
    return 1;
  }
  auto s = std::make_shared<speaker>(ml);
  std::string err;
  {
    loopLock lock(ml);
    err = s->start();
    if (!err.empty()) s->stop();
  }
  if (!err.empty()) {
    recordError(handle, err);
    return 1;
  }
  remember(handle, s);
  return 0;
}

void vlm_spk_play(int handle, const std::int16_t* samples, int count) {
  if (count <= 0 || !samples) return;
  auto s = std::dynamic_pointer_cast<speaker>(find(handle));
  if (!s) return;
  loopLock lock(s->ml);
  s->play(samples, count);
}

void vlm_spk_close(int handle) {
  if (!std::dynamic_pointer_cast<speaker>(find(handle))) return;  // a capture's handle is left alone
  auto s = forget(handle);
  if (!s) return;
  loopLock lock(mainLoop());
  s->stop();
}

void vlm_a_stop(int handle) {
  auto o = forget(handle);
  if (!o) return;
  loopLock lock(mainLoop());
  o->stop();
}

char* vlm_a_err(int handle) {
  std::lock_guard lock(tables().mu);
  auto it = tables().errors.find(handle);
  if (it == tables().errors.end()) return nullptr;
  char* text = ::strdup(it->second.c_str());
  tables().errors.erase(it);
  return text;
}

}  // extern "C"
