// The session's one sender. Every message of every part of a session goes out here: to the direct
// link's channels when they are open and the message asks for them, else to the relay. Messages
// wait in lanes by priority (control answers, input echo, sound and voice, pictures, file frames),
// and a channel is handed its next message only while it holds no more than its low-water mark, so
// what queues inside a channel stays short and a control answer overtakes a stream of pictures or
// file frames after at most the message being written.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "agent/lib/chan.h"
#include "agent/lib/channel.h"
#include "agent/lib/context.h"
#include "agent/services/service.h"
#include "agent/session/direct.h"

namespace vlm {

namespace senderLimits {
// Bytes a lane may hold of messages posted without waiting.
inline constexpr std::size_t postedBytes = 1 << 20;
}  // namespace senderLimits

class sessionSender final : public sessionOutput {
 public:
  // Writes to `relay` and, while it is open, to `direct` (none in a session without one).
  sessionSender(std::shared_ptr<MessageChannel> relay, std::shared_ptr<directLink> direct);
  ~sessionSender() override;
  sessionSender(const sessionSender&) = delete;
  sessionSender& operator=(const sessionSender&) = delete;

  Error send(const Context& ctx, ChannelMessage m, const sendOpts& o) override;
  bool post(ChannelMessage m, const sendOpts& o) override;

  // Hands waiting messages to the channels as they get room, until `ctx` ends or close(), then
  // closes; run it on a task of its own. A message that finds room at once is handed over by its
  // sender's own call; this task sends what had to wait. Its own waits are on the real clock: they
  // are about the network, and a session on a test's clock must not see them.
  void run(const Context& ctx);
  // Fails everything waiting and every later send with errors::channelClosed.
  void close();

  // While on, messages that ask for it are copied to the relay after they went over the direct link.
  void setRecording(bool on) { recording_ = on; }

  // Messages waiting, for tests.
  std::size_t waiting() const;

  struct pending;

 private:
  enum target : std::uint8_t { toRelay, toMain, toFast, targets };

  using channelSet = std::array<std::shared_ptr<MessageChannel>, targets>;
  // The channels as they are now: the relay, and the direct link's while it is open.
  channelSet channels() const;
  // One pass over the lanes: hands over what the channels take now, highest lane first. Fills
  // `blocked` with the channels that had no room; true when a direct channel that refused a message
  // must be closed.
  bool pass(const channelSet& chans, std::array<bool, targets>& blocked);

  const std::shared_ptr<MessageChannel> relay_;
  const std::shared_ptr<directLink> direct_;
  std::atomic<bool> recording_{false};
  Signal wake_;  // a message came, or close()

  mutable std::mutex mu_;  // guards the fields below; held only while handing messages to channels
  std::array<std::deque<std::shared_ptr<pending>>, laneCount> lanes_;
  std::array<std::size_t, laneCount> posted_{};
  bool closed_ = false;
};

}  // namespace vlm
