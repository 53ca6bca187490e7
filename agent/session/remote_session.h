// One session's shared object: its relay connection, flags, queues and services, the dispatcher
// that routes each viewer message, and the send operations every part of the session uses.
// The reading task and the direct link's receive task dispatch at the same time; all they share
// with the screen loop is the atomic flags and the three queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lib/chan.h"
#include "agent/lib/channel.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/tasks.h"
#include "agent/services/files.h"
#include "agent/services/tools.h"
#include "agent/session/protocol.h"
#include "agent/session/screen.h"

namespace vlm {

// What a session may hold at once, and how long its sends wait.
namespace sessionLimits {
inline constexpr std::size_t readLimit = 6 * 1024 * 1024;  // largest incoming message
inline constexpr auto dialTimeout = std::chrono::seconds(30);
inline constexpr auto sendTimeout = std::chrono::seconds(5);  // sendMsg, sendBin
inline constexpr std::size_t acks = 8;
inline constexpr std::size_t levels = 4;
inline constexpr std::size_t directTextLimit = 65'536;
inline constexpr std::size_t directVoiceLimit = 4'096;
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

// The peer-to-peer path to the viewer, when one is open; the relay carries everything else.
class directLink {
 public:
  virtual ~directLink() = default;
  virtual bool isOpen() const = 0;
  // Raised each time the link is opened again.
  virtual std::uint64_t generation() const = 0;
  // Full control, or view only: what the link admits from the viewer depends on it.
  virtual bool viewOnly() const = 0;
  virtual Error sendText(std::string_view text) = 0;
  // Waits for room on the link.
  virtual Error sendBinary(std::string_view bytes) = 0;
  // The unordered fast channel, for answers that must not wait behind pictures.
  virtual Error sendFast(std::string_view text) = 0;
  virtual void close() = 0;
};

// Whether a text message from the direct link may reach the dispatcher.
bool directAdmitsText(std::string_view text, bool viewOnly);
// Whether a binary message from the direct link is voice the session takes.
bool directAdmitsBinary(std::string_view bytes, bool viewOnly);

class remoteSession {
 public:
  // `relay`, `scr` (null in a tools session) and `notices` must outlive the session object; `direct`
  // is the session's direct link (none in a tools session). The services are made here and run
  // under `ctx`, the session context.
  remoteSession(const Context& ctx, MessageChannel& relay, screen* scr, std::unique_ptr<directLink> direct,
                sessionNotices& notices, bool showNotices, fileServerParts fileParts, toolParts toolParts);
  ~remoteSession();

  const Context& context() const { return ctx_; }
  bool tools() const { return screen_ == nullptr; }
  screen* screenSource() const { return screen_; }
  // The direct link of a screen session, open or not; none in a tools session.
  directLink* direct() const { return direct_.get(); }

  // Routes one text message; true when it ends the session.
  bool dispatch(std::string_view bytes, bool fromDirect);
  // Routes one binary message from the relay.
  void dispatchBinary(std::string_view bytes);

  // The value as one text message: over the direct link when asked and possible, else the relay
  // within 5 s. Failures are dropped.
  void sendMsg(bool viaDirect, std::string json);
  // One binary message: the direct link when open, else the relay within 5 s. Failures dropped.
  void sendBin(std::string bytes);
  // One message of the screen loop (kind 1 text, kind 2 binary); while recording, what goes over
  // the direct link is copied to the relay. Gives the relay write's error.
  Error sendFrame(int kind, std::string bytes);
  // A write on the relay bounded only by the session context.
  Error relayWrite(ChannelMessage m);

  // Undoes what the session started: the services close what they hold, the handlers stop.
  void close();

  // ---- Shared with the screen loop ----
  std::atomic<std::int32_t> endedByViewer{0};
  std::atomic<std::int32_t> recording{0};
  std::atomic<std::int32_t> videoWanted{0};
  std::atomic<std::int32_t> sharpen{0};
  std::atomic<bool> h265Wanted{false};
  std::atomic<std::uint64_t> noTrackGeneration{0};
  BoundedQueue<std::uint32_t> acks{sessionLimits::acks};
  BoundedQueue<levelMsg> levels{sessionLimits::levels};
  Signal redraw;

 private:
  void route(const inputEvent& ev, std::string_view bytes, bool fromDirect);
  void answerOnTask(std::string name, std::string json);
  directLink* openDirect() const;

  Context ctx_;
  MessageChannel& relay_;
  screen* screen_;
  sessionNotices& notices_;
  bool showNotices_;
  std::unique_ptr<directLink> direct_;
  fileServer files_;
  toolServer tools_;
  TaskGroup handlers_;
};

}  // namespace vlm
