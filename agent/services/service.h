// What a session service is to the session engine, and the one way it answers. The session keeps
// a table of services, hands each viewer message to the service registered for its type or binary
// kind, and closes the services in the reverse order of their registration when it ends. Services
// send through the session's one sender, with their own lanes and time limits, and never see a
// channel: whether a message goes over the relay or the direct link is the sender's choice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/session_wire.h"
#include "agent/lib/channel.h"
#include "agent/lib/clock.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"

namespace vlm {

// The sender's queues, highest priority first: what waits in a lower lane never holds up a higher
// one by more than the message a channel is writing.
enum class lane : std::uint8_t { control, input, sound, picture, file };
inline constexpr std::size_t laneCount = 5;

// The channel a message takes.
enum class via : std::uint8_t {
  relay,   // the relay only
  direct,  // the direct link's main channel while it is open, else the relay
  fast,    // the direct link's fast channel, else its main channel, else the relay
};

struct sendOpts {
  lane l = lane::control;
  via v = via::relay;
  // How long the message may wait for room; none: as long as the caller's context lives.
  std::optional<Clock::duration> timeout{};
  // A direct channel that refuses the message closes the direct link (the message then takes the
  // relay), for the picture, whose loss on the direct link means the link is no good.
  bool closeLinkOnFail = false;
  // While the session is recorded, a message that went over the direct link is also written to the
  // relay, wrapped as a copy.
  bool recordCopy = false;
};

// The session's sender, as services see it.
class sessionOutput {
 public:
  virtual ~sessionOutput() = default;
  // Hands `m` to a channel as `o` says, waiting for room at most o.timeout. Fails with
  // errors::timeout when no room came in time, with the context's error when `ctx` ended first, and
  // with errors::channelClosed once the relay is closed. A message handed over is written out by the
  // channel on its own.
  virtual Error send(const Context& ctx, ChannelMessage m, const sendOpts& o) = 0;
  // Queues `m` without waiting, for callers that must never block; it then waits in its lane for
  // o.timeout at most. False, with `m` dropped, when the lane holds too much already.
  virtual bool post(ChannelMessage m, const sendOpts& o) = 0;
};

// The narrow way out of one service: text replies and binary messages, each kind with the lane,
// path and time limit the service chose.
class serviceOut {
 public:
  serviceOut() = default;
  serviceOut(std::shared_ptr<sessionOutput> out, sendOpts text, sendOpts binary)
      : out_(std::move(out)), text_(text), binary_(binary) {}

  // One JSON text message; the error says why it did not go (callers that may drop it ignore it).
  Error reply(const Context& ctx, std::string json) const;
  // One binary message.
  Error sendBinary(const Context& ctx, std::string bytes) const;
  // The same with other options, for the few messages of a service that differ from its others.
  Error send(const Context& ctx, ChannelMessage m, const sendOpts& o) const;

  const sendOpts& textOpts() const { return text_; }

 private:
  std::shared_ptr<sessionOutput> out_;
  sendOpts text_, binary_;
};

// Feature levels of the session's capability announcement that depend on its services; 0 means
// the feature is absent.
struct capsLevels {
  int direct = 0, track = 0, sound = 0, voice = 0, clip = 0, ann = 0, print = 0;
};

// One text message type a service takes, and where the session lets it in.
struct serviceRoute {
  std::string type;         // the viewer's `t`
  bool screenOnly = false;  // ignored in a session without a screen
  bool relayOnly = false;   // ignored when it came over the direct link
};

class sessionService {
 public:
  virtual ~sessionService() = default;
  // The text message types this service takes; read once, when it is registered.
  virtual std::vector<serviceRoute> routes() const = 0;
  // The binary kinds (first byte) it takes from the relay.
  virtual std::vector<std::uint8_t> binaryKinds() const { return {}; }
  // One message of its types, decoded once as `ev`, whole in `message`. Called on the session's
  // reading task, and on the direct link's receive task for what that link admits, so two calls
  // may run at once. Must not block for long: long work goes to the session's workers.
  virtual void receive(const inputEvent& ev, std::string_view message, msgFrom from) = 0;
  // One binary message of its kinds.
  virtual void receiveBinary(std::string_view /*message*/, msgFrom /*from*/) {}
  // Raises the levels of what it offers in the session's capability announcement.
  virtual void announce(capsLevels& /*levels*/) const {}
  // Called once at the end of the session: ends what the service holds. No receive comes after.
  virtual void close() = 0;
};

}  // namespace vlm
