// Power orders from the control channel (restart, shut down, sleep, sign out, lock) and the sleep
// watch that notices the computer slept.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/base/gui_session.h"
#include "agent/lib/chan.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/run.h"
#include "agent/lib/tasks.h"

namespace vlm {

class hub;

// What power orders act through: realPowerSystem() in the service, recorders in tests.
struct PowerSystem {
  std::function<bool()> isRoot;
  std::function<int()> consoleUID;
  // Runs the system tools (combined output, bound to the order's context).
  Runner* runner = nullptr;
  std::function<Error(const Context&)> lockScreen;
  // Starts the person's notice and does not wait for it; it is reaped on a task of `tasks`.
  std::function<void(TaskGroup& tasks, const std::string& kind, const std::string& text)> notice;
  // Says a JSON text on the control channel.
  std::function<bool(const std::string& json)> say;
  // Where a scheduled restart or shutdown waits out its 5 seconds: it outlives the order (the
  // service's job group). Without one the halt is refused.
  TaskGroup* halts = nullptr;
  // The demo's agent: the system tools are logged as what would run, and not run.
  bool dryRun = false;
};
// This computer's: root check, console owner (through `places`), the system runner, the dialogs and
// the hub, and the build's dry-run setting; `halts` is left for the service to set.
PowerSystem realPowerSystem(const GuiSessionPlaces& places, hub& users);

struct ParsedPower {
  std::string type, id, action;
  Error err;
};

// Reads a "power" control message; type, id and action are there even with an error.
ParsedPower parsePower(std::string_view raw);
// Whether this computer can carry the action out now.
Error powerReady(const std::string& action, PowerSystem& sys);
// Carries the action out (restart and shutdown are scheduled 5 seconds ahead).
Error doPower(const Context& ctx, const std::string& action, PowerSystem& sys);
// The whole order: parse, check, answer "accepted", act, answer "done" or "failed".
void handlePower(const Context& ctx, std::string_view raw, PowerSystem& sys);

// After a restart ordered here: nothing to finish on this system.
void powerAfterBoot();

// Ticks every 15 seconds until the context ends; a gap of more than 45 seconds between the wall
// clock and the monotonic clock is sleep: logged, reconnect-now and report-now sent, and "woke"
// said on the control channel until that succeeds.
void sleepWatch(const Context& ctx, PowerSystem& sys);

// "10m0s": a duration of whole seconds as hours, minutes and seconds.
std::string durationText(std::chrono::seconds d);

}  // namespace vlm
