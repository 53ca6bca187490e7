// The peer-to-peer path to the viewer, as the rest of the session sees it: whether it is open, its
// generation (raised each time it opens or closes, so that others notice a change without locking),
// its mode, and its two data channels, which the session's sender writes to like the relay.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/lib/channel.h"

namespace vlm {

class directLink {
 public:
  virtual ~directLink() = default;
  virtual bool isOpen() const = 0;
  // Raised by one each time the link opens and each time it closes.
  virtual std::uint64_t generation() const = 0;
  // Full control, or view only: what the link admits from the viewer depends on it.
  virtual bool viewOnly() const = 0;
  // The open link's main channel, or with `fast` its channel for answers that must not wait behind
  // pictures; none while the link is not open or has no such channel.
  virtual std::shared_ptr<MessageChannel> channel(bool fast) = 0;
  // Closes the connection; the session goes on over the relay.
  virtual void close() = 0;
};

}  // namespace vlm
