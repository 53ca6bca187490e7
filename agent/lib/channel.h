// A message channel that does not care what carries it: the relay WebSocket today, a direct link's
// data channels later. Sends never block on the network; they queue up to a byte budget and the
// channel writes them out on a thread of its own, so a slow peer costs a bounded queue, not a stuck
// sender, and the sender can see how much is queued and choose what to send next.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/lib/chan.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"

namespace vlm {

namespace errors {
// The channel is closed, by either end. Message "channel: closed".
extern const Error channelClosed;
}  // namespace errors

// One whole message: text (UTF-8) or binary.
struct ChannelMessage {
  bool binary = false;
  std::string data;
};

class MessageChannel {
 public:
  virtual ~MessageChannel() = default;

  // Queues `m` to go out after everything queued before it, without blocking. `full` when the queued
  // bytes would go over the budget, unless they are at or below the low-water mark: then `m` is
  // taken whatever its size, so a large message is not starved. `closed` once the channel is closed.
  // `m` is moved from only when the answer is `queued`.
  virtual SendResult trySend(ChannelMessage&& m) = 0;

  // Bytes queued and not yet written out.
  virtual std::size_t queuedBytes() const = 0;

  // Ready while the queued bytes are at or below the channel's low-water mark, or once it is closed:
  // a sender told `full` waits on it (with waitFirst, beside anything else), then tries again.
  virtual Waitable& lowWater() = 0;

  // Blocks for the next whole message. Fails when the channel closes or breaks or `ctx` ends; each
  // of these closes the channel. Reads come from one task at a time.
  virtual Result<ChannelMessage> read(const Context& ctx) = 0;

  // Closes at once: queued messages are dropped, blocked reads and later sends fail. Idempotent.
  virtual void close() = 0;
};

// Waits for room for up to `limit` on the context's clock (none: only `ctx` bounds the wait), then
// queues `m`. Fails with errors::timeout when no room came in time, with the context's error when
// it ended, and with errors::channelClosed once the channel is closed. Room is all a slow peer can
// hold up: what is queued then goes out on the channel's own thread.
Error sendWithin(const Context& ctx, MessageChannel& ch, ChannelMessage m,
                 std::optional<Clock::duration> limit = std::nullopt);

// Two connected in-memory ends, for tests of what runs over a channel: what one end sends, the other
// reads, each direction budgeted like a real channel's send queue; a reader that stops reading makes
// the sender's queue fill. Closing either end closes both; a read still returns what was sent before.
struct ChannelPair {
  std::unique_ptr<MessageChannel> a, b;
};
ChannelPair makeChannelPair(std::size_t budget, std::size_t lowWater);

}  // namespace vlm
