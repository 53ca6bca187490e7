// The peer-to-peer path to the viewer, as the rest of the session sees it: whether it is open, its
// generation (raised each time it opens or closes, so that others notice a change without locking),
// its mode, its two data channels, which the session's sender writes to like the relay, the video
// track of the open connection, and the signalling that makes a connection (the viewer's offers and
// route checks). The stack behind it is the link's own business: its callbacks never block and hand
// what the viewer sends to the session through the callbacks installed here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "agent/lib/channel.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/session/remote_direct.h"

namespace vlm {

// The picture as RTP video on the open connection, with a send-side bandwidth estimate.
class videoTrack {
 public:
  virtual ~videoTrack() = default;
  // The estimator's current target in kbit/s; 0 while there is none yet.
  virtual int targetKbps() const = 0;
  // Sends one H.264 access unit (Annex B) as RTP packets with the 90 kHz time stamp `ts`; the first
  // write error.
  virtual Error write(std::span<const std::uint8_t> frame, std::uint32_t ts) = 0;
  // True once after the viewer asked for a key frame (a picture loss indication or a full intra
  // request).
  virtual bool takeKeyRequest() = 0;
};

// What the link hands to the session. Called on the stack's threads: each must return at once.
struct directCallbacks {
  // A text message the link admitted in its mode, for the dispatcher.
  std::function<void(std::string)> onText;
  // The connection opened over this kind of path ("lan", "internet" or "turn").
  std::function<void(std::string)> onPath;
  // A voice message the link admitted.
  std::function<void(std::string)> onBinary;
};

class directLink {
 public:
  virtual ~directLink() = default;
  virtual bool isOpen() const = 0;
  // Raised by one each time the link opens and each time it closes.
  virtual std::uint64_t generation() const = 0;
  // Full control, or view only: what the link admits from the viewer depends on it.
  virtual bool viewOnly() const = 0;
  // The open link's main channel, or with `fast` its channel for answers that must not wait behind
  // pictures; none while the link is not open or has no such channel. Binary messages larger than a
  // channel message are cut into pieces by the channel's send.
  virtual std::shared_ptr<MessageChannel> channel(bool fast) = 0;
  // Closes the connection (and the route check); the session goes on over the relay. True when the
  // link was open until then.
  virtual bool close() = 0;

  // Installs the callbacks; before the first offer.
  virtual void setCallbacks(directCallbacks cb) = 0;
  // Answers a viewer's offer with the answer's SDP (its candidates in it, none trickled later).
  virtual Result<std::string> offer(const Context& ctx, const rtcMsg& m) = 0;
  // Answers a route check: a throw-away connection, closed after a while on its own.
  virtual Result<std::string> probeOffer(const Context& ctx, const rtcMsg& m) = 0;
  // Forgets and closes the current route check, if any.
  virtual void closeProbe() = 0;
  // The open connection's video track, present only when the viewer accepted the video.
  virtual std::shared_ptr<videoTrack> track() = 0;
  // The screen loop's current video rate in kbit/s: the starting estimate of a new track.
  std::atomic<std::int32_t> startKbps{0};
  // The end of the session: closes everything and ends the link's own threads. Nothing opens after.
  virtual void shutdown() { close(); }
};

}  // namespace vlm
