// The session's sound: the computer's own sound for the technician to hear, and two-way voice calls
// with the person at the computer. Sound leaves as 20 ms ADPCM frames (kind 6: stream 0 the
// computer's sound, stream 1 the call's microphone); the technician's voice comes as kind 7 frames
// and plays on a speaker. A call rings as a question in the person's session and shows a box while
// it runs; every change of the call or the sound is told to the viewer. Only screen sessions have
// it, and it takes its messages only from the relay (voice frames from the direct link too).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"
#include "agent/services/adpcm.h"
#include "agent/services/call_dialogs.h"
#include "agent/services/service.h"

namespace vlm {

namespace audioLimits {
using namespace std::chrono_literals;
inline constexpr int sampleRate = 16'000;        // samples a second, mono
inline constexpr std::size_t blockSamples = 320;  // 20 ms: one frame
inline constexpr std::size_t blockBytes = blockSamples * sizeof(std::int16_t);
inline constexpr auto sendTimeout = 5s;           // of a reply or a frame
// Voice from the viewer is taken at about the pace it plays, with room for a sender whose clock
// runs a little fast and for a burst after a stall; what comes faster is dropped unread.
inline constexpr double voiceSamplesPerSecond = 16'800;  // 52.5 frames of 320
inline constexpr double voiceBurstSamples = 8'000;       // 0.5 s
inline constexpr auto stopWait = 5s;  // for the captures and the question to end at the session's end
}  // namespace audioLimits

// The text the native layer's failures fall back to.
inline constexpr const char* soundUnavailable = "sound is not available on this computer";

// The state of the one call a session may have: "" (idle), "ringing" or "active".
class callMachine {
 public:
  // Feeds an event ("ring", "accept", "decline", "timeout", "hangup", "fail"): the resulting state
  // word ("ringing", "active", "declined", "no_answer", "ended", "failed") and true, or the state as
  // it stands and false when the event does not apply now.
  std::pair<std::string, bool> on(std::string_view event, std::string_view from = {});
  // The state and the caller's name.
  std::pair<std::string, std::string> now() const;

 private:
  mutable std::mutex mu_;
  std::string state_, from_;
};

// The viewer's "sound" and "call" messages.
struct audioMsg {
  std::string t;
  std::int64_t v = 0;
  std::string a;
  std::string from;
};
constexpr auto jsonFields(const audioMsg*) {
  using json::field;
  return std::tuple{field("t", &audioMsg::t), field("v", &audioMsg::v), field("a", &audioMsg::a),
                    field("from", &audioMsg::from)};
}

// A handle for the native layer's next capture or speaker; unique in the process, the first is 1.
int newAudioHandle();

// The native text of a handle's failure as an error, or none; reading it removes it.
Error audioErr(int handle);

// Runs one capture (the computer's sound, else the microphone) until `ctx` ends or the capture
// breaks, handing `block` every 320 samples. No error when `ctx` ended; else why the capture broke.
Error captureLoop(const Context& ctx, bool computerSound, const std::function<void(std::span<const std::int16_t>)>& block);

// An open native speaker; closed by close(), by the end of the context it was opened under, or
// when it goes.
class speaker {
 public:
  speaker(int handle, const Context& ctx);
  ~speaker() { close(); }
  speaker(const speaker&) = delete;
  speaker& operator=(const speaker&) = delete;

  int handle() const { return handle_; }
  void play(std::span<const std::int16_t> samples) const;
  void close();

 private:
  int handle_;
  OnDone closer_;
};

// Opens a speaker that closes when `ctx` ends.
Result<std::shared_ptr<speaker>> openSpeaker(const Context& ctx);

class sessionAudio final : public sessionService, public std::enable_shared_from_this<sessionAudio> {
 public:
  // Replies go to the relay and frames to the direct link while it is open, both through `out`;
  // the call's questions and boxes are `dialogs`. Everything it starts ends with `ctx` or close().
  static std::shared_ptr<sessionAudio> make(const Context& ctx, std::shared_ptr<sessionOutput> out,
                                            std::shared_ptr<callDialogs> dialogs);
  ~sessionAudio() override;
  sessionAudio(const sessionAudio&) = delete;
  sessionAudio& operator=(const sessionAudio&) = delete;

  // "sound" and "call", screen sessions only, from the relay only; voice frames (kind 7).
  std::vector<serviceRoute> routes() const override;
  std::vector<std::uint8_t> binaryKinds() const override { return {7}; }
  void receive(const inputEvent&, std::string_view message, msgFrom) override { text(message); }
  void receiveBinary(std::string_view message, msgFrom) override { voiceIn(message); }
  void announce(capsLevels& levels) const override;
  // At the session's end: stops the sound and the call; tells the viewer nothing.
  void close() override;

  // One "sound" or "call" message; one that does not decode, or an unknown action, is ignored.
  // Never waits: the replies are queued, and what takes time runs on tasks of its own.
  void text(std::string_view message);
  // Starts the computer's sound (again, when it runs) or stops it.
  void setSound(bool on);
  // Rings the person unless a call rings or runs already.
  void ring(const std::string& from);
  // Hangs up the call that rings or runs, telling the viewer `reason`.
  void hangup(const std::string& reason);
  // One voice frame (kind 7) from the technician: played while a call runs, else dropped.
  void voiceIn(std::string_view message);

  // The state of the call, for tests.
  const callMachine& call() const { return call_; }

  struct soundCapture;

 private:
  sessionAudio(const Context& ctx, std::shared_ptr<sessionOutput> out, std::shared_ptr<callDialogs> dialogs);

  void startCall(const std::string& from, std::uint64_t id);
  void stopCall();
  void callFailed(std::uint64_t id, const Error& err);
  void frameOut(const Context& ctx, int stream, adpcm& coder, std::span<const std::int16_t> samples);
  void soundBroke(const std::shared_ptr<soundCapture>& capture, const Error& err);
  bool voiceAllowed(std::size_t samples);
  void reply(std::string json);
  void replyCall(std::string_view state, std::string said);

  const std::shared_ptr<sessionOutput> out_;
  const std::shared_ptr<callDialogs> dialogs_;
  const sendOpts textOpts_, frameOpts_;
  callMachine call_;

  std::mutex mu_;  // guards the fields below; never held while sending or waiting
  std::shared_ptr<soundCapture> sound_;  // the computer's sound that runs
  std::uint64_t soundN_ = 0;             // grows at every start of the computer's sound
  std::shared_ptr<Canceler> callEnd_;    // ends the running call's microphone and speaker
  std::shared_ptr<speaker> spk_;
  std::function<void()> boxDone_;  // closes the on-call box
  // Grows with every ring and every stop of a call, so that the tasks of a call that has ended
  // leave the next one alone.
  std::uint64_t callId_ = 0;
  bool closed_ = false;

  std::mutex voiceMu_;  // guards the voice allowance
  double voiceTokens_ = audioLimits::voiceBurstSamples;
  Clock::time_point voiceAt_{};

  // The captures, the question and the call's waits. Last: its tasks use what is above.
  TaskGroup tasks_;
};

}  // namespace vlm
