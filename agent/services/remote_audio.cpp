#include "agent/services/remote_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "agent/base/log.h"
#include "agent/lib/fd.h"
#include "agent/lib/os.h"
#include "agent/native/vlm.h"

namespace vlm {

namespace {

// What the technician reads.
constexpr const char* ringing = "Ringing on the computer's screen.";
constexpr const char* declined = "The person at the computer declined the call.";
constexpr const char* noAnswer = "Nobody answered on the computer within 40 seconds.";
constexpr const char* onTheCall = "On the call.";
constexpr const char* couldNotStart = "The call could not start: ";
constexpr const char* callEnded = "The call ended: ";
constexpr const char* soundStopped = "The computer's sound stopped: ";
constexpr const char* techHungUp = "You hung up.";
constexpr const char* personHungUp = "The person at the computer hung up.";

constexpr std::uint8_t soundKind = 6;
constexpr int computerStream = 0, callStream = 1;

struct soundMsg {
  std::string type = "sound";
  bool on = false;
  std::string err;
};
constexpr auto jsonFields(const soundMsg*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("type", &soundMsg::type), field("on", &soundMsg::on), field("err", &soundMsg::err, omitEmpty)};
}

struct callMsg {
  std::string type = "call";
  std::string state;
  std::string said;
};
constexpr auto jsonFields(const callMsg*) {
  using json::field;
  return std::tuple{field("type", &callMsg::type), field("state", &callMsg::state), field("said", &callMsg::said)};
}

Error orUnavailable(Error e) { return e ? e : Error(soundUnavailable); }

std::string soundState(bool on, std::string err = {}) {
  soundMsg m;
  m.on = on;
  m.err = std::move(err);
  return json::encode(m);
}

}  // namespace

// ---- The call's state ----

std::pair<std::string, bool> callMachine::on(std::string_view event, std::string_view from) {
  std::lock_guard lock(mu_);
  auto to = [&](std::string state, std::string result) {
    state_ = std::move(state);
    return std::pair{std::move(result), true};
  };
  if (state_.empty() && event == "ring") {
    from_ = from;
    return to("ringing", "ringing");
  }
  if (state_ == "ringing") {
    if (event == "accept") return to("active", "active");
    if (event == "decline") return to("", "declined");
    if (event == "timeout") return to("", "no_answer");
  }
  if (state_ == "ringing" || state_ == "active") {
    if (event == "hangup") return to("", "ended");
    if (event == "fail") return to("", "failed");
  }
  return {state_, false};
}

std::pair<std::string, std::string> callMachine::now() const {
  std::lock_guard lock(mu_);
  return {state_, from_};
}

// ---- Captures and speakers ----

int newAudioHandle() {
  static std::atomic<int> next{1};
  return next.fetch_add(1);
}

Error audioErr(int handle) {
  char* text = vlm_a_err(handle);
  if (!text) return {};
  Error e(text);
  std::free(text);
  return e;
}

Error captureLoop(const Context& ctx, bool computerSound, const std::function<void(std::span<const std::int16_t>)>& block) {
  Fd readEnd, writeEnd;
  if (int e = os::makePipe(readEnd, writeEnd)) return Error(os::errorText(e));
  // The native side's writes must never wait: what the pipe does not take is lost.
  int flags = ::fcntl(writeEnd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(writeEnd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return Error(os::errorText(errno));

  // From here the write end belongs to the native capture, which closes it when it stops or breaks.
  const int handle = newAudioHandle();
  if (computerSound) {
    vlm_snd_start(handle, writeEnd.release());
  } else if (vlm_mic_start(handle, writeEnd.release()) == 1) {
    return orUnavailable(audioErr(handle));
  }
  // The end of the context stops the capture, which closes its end of the pipe and so ends the reads.
  OnDone stopper = ctx.onDone([handle] { vlm_a_stop(handle); });

  std::array<std::int16_t, audioLimits::blockSamples> samples;
  for (;;) {
    auto* bytes = reinterpret_cast<char*>(samples.data());
    std::size_t got = 0;
    while (got < audioLimits::blockBytes) {
      ssize_t n = ::read(readEnd.get(), bytes + got, audioLimits::blockBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < audioLimits::blockBytes) break;
    block(samples);
  }
  vlm_a_stop(handle);
  Error err = audioErr(handle);  // read in any case, so that no text is left behind
  if (ctx.done()) return {};
  return orUnavailable(std::move(err));
}

speaker::speaker(int handle, const Context& ctx) : handle_(handle), closer_(ctx.onDone([handle] { vlm_spk_close(handle); })) {}

void speaker::play(std::span<const std::int16_t> samples) const {
  vlm_spk_play(handle_, samples.data(), static_cast<int>(samples.size()));
}

void speaker::close() { vlm_spk_close(handle_); }

Result<std::shared_ptr<speaker>> openSpeaker(const Context& ctx) {
  const int handle = newAudioHandle();
  if (vlm_spk_open(handle) == 1) return fail(orUnavailable(audioErr(handle)));
  return std::make_shared<speaker>(handle, ctx);
}

// ---- The session's sound ----

struct sessionAudio::soundCapture {
  Canceler cancel;
  std::uint64_t n = 0;
};

std::shared_ptr<sessionAudio> sessionAudio::make(const Context& ctx, std::shared_ptr<sessionOutput> out,
                                                 std::shared_ptr<callDialogs> dialogs) {
  return std::shared_ptr<sessionAudio>(new sessionAudio(ctx, std::move(out), std::move(dialogs)));
}

sessionAudio::sessionAudio(const Context& ctx, std::shared_ptr<sessionOutput> out, std::shared_ptr<callDialogs> dialogs)
    : out_(std::move(out)),
      dialogs_(std::move(dialogs)),
      // Replies take the relay; sound prefers the direct link, and neither holds up what matters more.
      textOpts_{.l = lane::control, .v = via::relay, .timeout = audioLimits::sendTimeout},
      frameOpts_{.l = lane::sound, .v = via::direct, .timeout = audioLimits::sendTimeout},
      voiceAt_(ctx.clock().now()),
      tasks_(ctx) {}

sessionAudio::~sessionAudio() { close(); }

std::vector<serviceRoute> sessionAudio::routes() const {
  return {{.type = "sound", .screenOnly = true, .relayOnly = true}, {.type = "call", .screenOnly = true, .relayOnly = true}};
}

void sessionAudio::announce(capsLevels& levels) const {
  levels.sound = std::max(levels.sound, 1);
  levels.voice = std::max(levels.voice, 1);
}

void sessionAudio::reply(std::string json) {
  // Queued without waiting, so that the reading task never waits here; the lane keeps the order.
  (void)out_->post({.binary = false, .data = std::move(json)}, textOpts_);
}

void sessionAudio::replyCall(std::string_view state, std::string said) {
  callMsg m;
  m.state = state;
  m.said = std::move(said);
  reply(json::encode(m));
}

void sessionAudio::text(std::string_view message) {
  audioMsg m;
  if (json::decode(message, m)) return;
  if (m.t == "sound") {
    setSound(m.v == 1);
  } else if (m.t == "call") {
    if (m.a == "ring") ring(m.from);
    else if (m.a == "hangup") hangup(techHungUp);
  }
}

// ---- The computer's sound ----

void sessionAudio::setSound(bool on) {
  std::shared_ptr<soundCapture> old, now;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    old = std::move(sound_);
    if (on) {
      auto [captureCtx, cancel] = withCancel(tasks_.context());
      now = std::make_shared<soundCapture>(soundCapture{std::move(cancel), ++soundN_});
      sound_ = now;
      reply(soundState(true));
      tasks_.start("computer sound", [self = shared_from_this(), now, captureCtx](const Context&) {
        adpcm coder;
        Error err = captureLoop(captureCtx, true, [&](std::span<const std::int16_t> block) {
          // During a call the technician hears the person, not the computer; the capture goes on.
          if (self->call_.now().first != "active") self->frameOut(captureCtx, computerStream, coder, block);
        });
        if (err && !captureCtx.done()) self->soundBroke(now, err);
      });
    } else {
      reply(soundState(false));
    }
  }
  if (old) old->cancel.cancel();
}

void sessionAudio::soundBroke(const std::shared_ptr<soundCapture>& capture, const Error& err) {
  logf("remote: sound: {}", err);
  {
    std::lock_guard lock(mu_);
    if (sound_ && sound_->n == capture->n) sound_.reset();
    reply(soundState(false, soundStopped + err.message() + "."));
  }
  capture->cancel.cancel();
}

void sessionAudio::frameOut(const Context& ctx, int stream, adpcm& coder, std::span<const std::int16_t> samples) {
  std::string m;
  m.reserve(2 + adpcmLimits::header + samples.size() / 2);
  m += static_cast<char>(soundKind);
  m += static_cast<char>(stream);
  encodeFrame(coder, m, samples);
  // A frame that finds no room in time is dropped; the next one decodes without it.
  (void)out_->send(ctx, {.binary = true, .data = std::move(m)}, frameOpts_);
}

// ---- Calls ----

void sessionAudio::ring(const std::string& from) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!call_.on("ring", from).second) return;  // a call rings or runs already
    id = ++callId_;
    replyCall("ringing", ringing);
  }
  tasks_.start("call question", [self = shared_from_this(), from, id](const Context& ctx) {
    std::string answer = self->dialogs_->askCall(ctx, from);
    std::string result;
    {
      // The answer belongs to this call only: the technician may have hung up while it showed.
      std::lock_guard lock(self->mu_);
      if (id != self->callId_) return;
      auto [state, accepted] = self->call_.on(answer);
      if (!accepted) return;
      result = state;
    }
    if (result == "active") self->startCall(from, id);
    else if (result == "declined") self->replyCall(result, declined);
    else if (result == "no_answer") self->replyCall(result, noAnswer);
  });
}

void sessionAudio::startCall(const std::string& from, std::uint64_t id) {
  auto [callCtx, cancel] = withCancel(tasks_.context());
  auto spk = openSpeaker(callCtx);
  if (!spk) {
    cancel.cancel();
    std::lock_guard lock(mu_);
    if (id == callId_ && call_.on("fail").second) replyCall("failed", couldNotStart + spk.error().message() + ".");
    return;
  }
  auto end = std::make_shared<Canceler>(std::move(cancel));
  {
    std::lock_guard lock(mu_);
    if (id != callId_) return;  // hung up meanwhile: the speaker closes with the call's context
    callEnd_ = end;
    spk_ = *spk;
  }
  std::weak_ptr<sessionAudio> weak = shared_from_this();
  std::function<void()> box = dialogs_->showOnCall(from, [weak] {
    if (auto self = weak.lock()) self->hangup(personHungUp);
  });
  {
    std::unique_lock lock(mu_);
    if (id != callId_) {
      lock.unlock();
      box();
      return;
    }
    boxDone_ = std::move(box);
    replyCall("active", onTheCall);
  }
  // The microphone starts once the call is announced, so that its failure always follows "active".
  tasks_.start("call microphone", [self = shared_from_this(), callCtx, id](const Context&) {
    adpcm coder;
    Error err = captureLoop(callCtx, false, [&](std::span<const std::int16_t> block) {
      self->frameOut(callCtx, callStream, coder, block);
    });
    if (err && !callCtx.done()) self->callFailed(id, err);
  });
}

void sessionAudio::callFailed(std::uint64_t id, const Error& err) {
  logf("remote: call microphone: {}", err);
  {
    std::lock_guard lock(mu_);
    if (id != callId_ || !call_.on("fail").second) return;
  }
  stopCall();
  replyCall("failed", callEnded + err.message() + ".");
}

void sessionAudio::stopCall() {
  std::shared_ptr<Canceler> end;
  std::shared_ptr<speaker> spk;
  std::function<void()> box;
  {
    std::lock_guard lock(mu_);
    end = std::move(callEnd_);
    spk = std::move(spk_);
    box = std::move(boxDone_);
    callEnd_.reset();
    spk_.reset();
    boxDone_ = nullptr;
    ++callId_;
  }
  if (end) end->cancel();
  if (spk) spk->close();
  // Without a box of its own the question may still show; ended so, it answers "decline", which
  // the call's state no longer takes.
  if (box) box();
  else dialogs_->endCallBoxes();
}

void sessionAudio::hangup(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (!call_.on("hangup").second) return;
  }
  stopCall();
  replyCall("ended", reason);
}

bool sessionAudio::voiceAllowed(std::size_t samples) {
  std::lock_guard lock(voiceMu_);
  const auto now = tasks_.context().clock().now();
  const double seconds = std::chrono::duration<double>(now - voiceAt_).count();
  voiceAt_ = now;
  voiceTokens_ = std::min(audioLimits::voiceBurstSamples, voiceTokens_ + seconds * audioLimits::voiceSamplesPerSecond);
  if (static_cast<double>(samples) > voiceTokens_) return false;
  voiceTokens_ -= static_cast<double>(samples);
  return true;
}

void sessionAudio::voiceIn(std::string_view message) {
  if (message.size() <= 1 || call_.now().first != "active") return;
  std::string_view frame = message.substr(1);
  if (frame.size() < adpcmLimits::minFrame || frame.size() > adpcmLimits::maxFrame) return;
  if (!voiceAllowed((frame.size() - adpcmLimits::header) * 2)) return;
  auto samples = decodeFrame(frame);
  if (!samples) return;
  std::shared_ptr<speaker> spk;
  {
    std::lock_guard lock(mu_);
    spk = spk_;
  }
  if (spk) spk->play(*samples);
}

// ---- The end ----

void sessionAudio::close() {
  std::shared_ptr<soundCapture> sound;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    sound = std::move(sound_);
  }
  if (sound) sound->cancel.cancel();
  bool hungUp;
  {
    std::lock_guard lock(mu_);
    hungUp = call_.on("hangup").second;
  }
  if (hungUp) stopCall();
  (void)tasks_.stop(audioLimits::stopWait);
}

}  // namespace vlm
