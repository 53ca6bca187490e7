// One session's shared object: its relay, flags and queues, the table of services that the
// dispatcher routes each viewer message to, the one sender every part of the session answers
// through, and the workers that run the answers that take time. The reading task and the direct
// link's receive task dispatch at the same time; all they share with the screen loop is the atomic
// flags and the three queues.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lib/chan.h"
#include "agent/lib/channel.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/tasks.h"
#include "agent/lib/workers.h"
#include "agent/services/service.h"
#include "agent/session/direct.h"
#include "agent/session/protocol.h"
#include "agent/session/screen.h"
#include "agent/session/sender.h"

namespace vlm {

// What a session may hold at once, and how long its sends wait.
namespace sessionLimits {
using namespace std::chrono_literals;
inline constexpr std::size_t readLimit = 6 * 1024 * 1024;  // bytes: the largest incoming message
inline constexpr auto dialTimeout = 30s;
// The relay is pinged this often, and given up after this long without a word from it.
inline constexpr auto relayPing = 30s;
inline constexpr auto relaySilence = 60s;
// The relay's own queue: the sender hands it a message while it holds at most the low-water mark
// (bytes), so a control answer waits behind at most the message being written and one more.
inline constexpr std::size_t relayLowWater = 256 * 1024;
inline constexpr std::size_t relayBudget = 8 * 1024 * 1024;
inline constexpr auto sendTimeout = 5s;  // sendMsg, sendBin
inline constexpr std::size_t acks = 8;   // places: acknowledgements waiting for the screen loop
inline constexpr std::size_t directTextLimit = 65'536;  // bytes
inline constexpr std::size_t directVoiceLimit = 4'096;  // bytes
// Answers that take time run on this many workers; this many more wait, then the reader waits.
inline constexpr std::size_t workers = 8;     // threads
inline constexpr std::size_t workQueue = 32;  // places
inline constexpr auto stopWait = 5s;  // for the session's tasks to end at its end
}  // namespace sessionLimits

// Notices for the person at the Mac, shown in their GUI session.
class sessionNotices {
 public:
  virtual ~sessionNotices() = default;
  // Replaces any notice on screen with this one.
  virtual void showToast(std::string_view kind, std::string_view text) = 0;
  // Waits until the current notice has gone, at most 9 seconds.
  virtual void waitToast(const Context& ctx) = 0;
  virtual void showRecordingBadge(bool on) = 0;
};

// Whether a text message from the direct link may reach the dispatcher.
bool directAdmitsText(std::string_view text, bool viewOnly);
// Whether a binary message from the direct link is voice the session takes.
bool directAdmitsBinary(std::string_view bytes, bool viewOnly);

class remoteSession {
 public:
  // `scr` is none in a tools session, and so is `direct`. Everything the session's tasks use is
  // shared with them, so a task that outlives the session's end touches nothing freed.
  remoteSession(const Context& ctx, std::shared_ptr<MessageChannel> relay, std::shared_ptr<screen> scr,
                std::shared_ptr<directLink> direct, std::shared_ptr<sessionNotices> notices, bool showNotices);
  ~remoteSession();
  remoteSession(const remoteSession&) = delete;
  remoteSession& operator=(const remoteSession&) = delete;

  const Context& context() const { return ctx_; }
  bool tools() const { return screen_ == nullptr; }
  screen* screenSource() const { return screen_.get(); }
  // The direct link of a screen session, open or not; none in a tools session.
  directLink* direct() const { return direct_.get(); }

  // The sender and the workers, for the services the session is built with.
  const std::shared_ptr<sessionSender>& sender() const { return sender_; }
  const std::shared_ptr<WorkerPool>& workers() const { return workers_; }

  // Registers a service for its message types and binary kinds (a later one takes a type over
  // from an earlier). Services are closed in the reverse order of registration. Only before start().
  void add(std::shared_ptr<sessionService> s);
  // Starts the sender. The services are registered by then.
  void start();

  // Routes one text message; true when it ends the session.
  bool dispatch(std::string_view bytes, msgFrom from);
  // Routes one binary message.
  void dispatchBinary(std::string_view bytes, msgFrom from);

  // The value as one text message: over the direct link when asked and possible, else the relay
  // within 5 s. Failures are dropped.
  void sendMsg(bool viaDirect, std::string json);
  // One binary message: the direct link when open, else the relay within 5 s. Failures dropped.
  void sendBin(std::string bytes);
  // One message of the screen loop (kind 1 text, kind 2 binary); while recording, what goes over
  // the direct link is copied to the relay. A direct link that refuses it is closed. Gives the relay
  // write's error.
  Error sendFrame(int kind, std::string bytes);
  // A write on the relay bounded only by the session context.
  Error relayWrite(ChannelMessage m);

  // The feature levels the session's services announce.
  capsLevels announced() const;

  // Undoes what the session started: the services close in reverse order, the workers and the
  // sender stop. Idempotent.
  void close();

  // ---- Shared with the screen loop ----
  std::atomic<std::int32_t> endedByViewer{0};
  std::atomic<std::int32_t> recording{0};
  std::atomic<std::int32_t> videoWanted{0};
  std::atomic<std::int32_t> sharpen{0};
  std::atomic<bool> h265Wanted{false};
  std::atomic<std::uint64_t> noTrackGeneration{0};
  // Acknowledgements in order; when the loop is behind, the newest folds into the last one waiting.
  BoundedQueue<std::uint32_t> acks{sessionLimits::acks};
  // The newest options always win; a full redraw asked for is kept until taken.
  Mailbox<levelMsg> levels;
  Signal redraw;

 private:
  struct entry {
    std::shared_ptr<sessionService> svc;
    serviceRoute route;
  };
  void route(const inputEvent& ev, std::string_view bytes, msgFrom from);
  bool pictureControl(const inputEvent& ev, msgFrom from);

  Context ctx_;
  std::shared_ptr<MessageChannel> relay_;
  std::shared_ptr<screen> screen_;
  std::shared_ptr<directLink> direct_;
  std::shared_ptr<sessionNotices> notices_;
  bool showNotices_;
  std::shared_ptr<sessionSender> sender_;
  std::shared_ptr<WorkerPool> workers_;
  std::vector<std::shared_ptr<sessionService>> services_;
  std::map<std::string, entry, std::less<>> byType_;
  std::map<std::uint8_t, std::shared_ptr<sessionService>> byKind_;
  bool closed_ = false;
  TaskGroup tasks_;  // last: the sender's task uses what is above
};

}  // namespace vlm
