// The control channel: one WebSocket kept open to the server so that the console can act at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/config_store.h"
#include "agent/lib/chan.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"

namespace vlm {

// One message from the server. Keys are the field names (win_session aside), matched without regard
// to case.
struct ControlMessage {
  std::string Type, Session, Ticket, Technician, Mode;
  std::optional<bool> Notify;
  std::optional<std::int64_t> WinSession;
  std::string ID, Text, From;
  std::vector<std::string> Macs, IPs;
};
constexpr auto jsonFields(const ControlMessage*) {
  using json::field;
  using M = ControlMessage;
  return std::tuple{field("Type", &M::Type),         field("Session", &M::Session), field("Ticket", &M::Ticket),
                    field("Technician", &M::Technician), field("Mode", &M::Mode),  field("Notify", &M::Notify),
                    field("win_session", &M::WinSession), field("ID", &M::ID),     field("Text", &M::Text),
                    field("From", &M::From),         field("Macs", &M::Macs),       field("IPs", &M::IPs)};
}

struct PowerSystem;
struct ServiceSystem;
class hub;

// What the control channel acts through: realControlParts() in the service; tests replace the parts
// they watch.
struct ControlParts {
  // Replaces one connection from dial to loss (tests); none dials the server.
  std::function<Error(const Context&, const Config&)> once;
  std::function<void(const Context&, const std::string& raw)> power;
  std::function<void(const std::vector<std::string>& macs, const std::vector<std::string>& ips)> wake;
  std::function<void(const Context&)> remoteUninstall;
  std::function<Error(const Config&, const std::string& session, const std::string& ticket, const std::string& mode,
                      const std::string& technician, bool quiet)>
      startHelper;
  // Started by controlLoop on a task of its own group.
  std::function<void(const Context&)> sleepWatch;
  // Read limit per message.
  std::size_t readLimit = 65'536;
  // Where power orders, wake requests and the uninstall run: they outlive the connection that
  // brought them (the service's job group). Without one they are dropped.
  TaskGroup* orders = nullptr;
  // The local user processes' hub, which the connection serves while it is up; without one their
  // messages are dropped.
  hub* users = nullptr;
};
// The parts that act on this computer: power orders and the sleep watch through `power`, the
// uninstall through `service`, the user processes through `users` (all must outlive the parts),
// wake requests, the session helper. `orders` is left for the service to set.
ControlParts realControlParts(PowerSystem& power, ServiceSystem& service, hub& users);

// Keeps the channel up until `ctx` ends, with back-off: 5 seconds, doubling below 300 seconds,
// back to 5 after a connection that lasted over a minute or on reconnect-now. A connection pings the
// server every 30 seconds and counts as lost after 60 seconds without any frame from it. Each
// connection works with the configuration snapshot current when it was dialled.
void controlLoop(const Context& ctx, const ConfigStore& config, ControlParts& parts);

// One connection: dial, read and act on messages until the connection is lost.
Error controlOnce(const Context& ctx, const Config& config, ControlParts& parts);

// Acts on one message text; unknown types and text that is not JSON are ignored.
void handleControl(const Context& ctx, const Config& config, const std::string& raw, ControlParts& parts);

// The channel's address: the server's with "http" replaced by "ws", then "/api/agent/ws".
std::string controlAddress(const std::string& server);

}  // namespace vlm
