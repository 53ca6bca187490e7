#include "agent/core/power.h"

#include <unistd.h>

#include <array>

#include "agent/base/gui_session.h"
#include "agent/base/log.h"
#include "agent/base/patterns.h"
#include "agent/base/signals.h"
#include "agent/core/hub.h"
#include "agent/lib/text.h"
#include "agent/services/macui.h"
#include "build_settings.h"

namespace vlm {

using namespace std::chrono_literals;

namespace {

constexpr auto abruptPause = 1s;
constexpr auto restartDelay = 5s;
constexpr auto sleepTick = 15s;
constexpr auto sleepThreshold = 45s;

// The names parsePower lets through. A name here can still be refused by powerReady, as safe_mode
// is; a new action needs a branch there and in doPower too.
constexpr std::array knownActions = {"restart", "safe_mode", "normal_restart", "sign_out", "lock", "shutdown", "hibernate"};

const char* const notUnderstood = "This computer did not understand the request.";
const char* const notService = "The agent is not running as the Mac's background service, so it cannot do this.";
const char* const nobodySignedIn = "Nobody is signed in at this Mac's screen.";
const char* const noSafeMode = "A Mac has no Safe Mode that can be started from a remote session. Restart, sign out and lock work.";
const char* const restartText = "Vellmor is restarting this Mac in 5 seconds. Save your work now.";
const char* const shutdownText = "Vellmor is shutting down this Mac in 5 seconds. Save your work now.";

struct PowerOrder {
  std::string type, id, action;
};
// The pointer selects the overload by type and is not read. The quoted names are the wire keys, so
// renaming a member leaves the message format unchanged.
constexpr auto jsonFields(const PowerOrder*) {
  using json::field;
  return std::tuple{field("type", &PowerOrder::type), field("id", &PowerOrder::id), field("action", &PowerOrder::action)};
}

struct PowerStatus {
  std::string type = "power_status";
  std::string id, action, stage, said;
  // Holds false unless sayStatus empties it for an order that did not parse, which keeps "no"
  // apart from "nothing to say".
  std::optional<bool> safe_mode = false;
};
constexpr auto jsonFields(const PowerStatus*) {
  using json::field;
  return std::tuple{field("type", &PowerStatus::type),   field("id", &PowerStatus::id),
                    field("action", &PowerStatus::action), field("stage", &PowerStatus::stage),
                    field("said", &PowerStatus::said),   field("safe_mode", &PowerStatus::safe_mode, json::omitEmpty)};
}

struct Woke {
  std::string type;
  std::int64_t slept_s = 0;
};
constexpr auto jsonFields(const Woke*) {
  return std::tuple{json::field("type", &Woke::type), json::field("slept_s", &Woke::slept_s)};
}

// Drops the result of say, so a status that could not be said is not repeated, unlike the "woke"
// message.
void sayStatus(PowerSystem& sys, const ParsedPower& order, const std::string& stage, const std::string& said,
               bool parsed = true) {
  PowerStatus s;
  s.id = order.id;
  s.action = order.action;
  s.stage = stage;
  s.said = said;
  if (!parsed) s.safe_mode.reset();
  sys.say(json::encode(s));
}

// User ID 0 counts as nobody, as do negative values.
bool signedIn(PowerSystem& sys) { return sys.consoleUID() > 0; }

// Says what would run and succeeds, so that the order's answers are those of a real run.
class DryRunner final : public Runner {
 public:
  RunResult runTool(const Context&, const std::string& program, const std::vector<std::string>& args,
                    const RunOptions&) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    logf("dry run: would run {}", line);
    return {};
  }
};

Runner& toolsOf(PowerSystem& sys) {
  static DryRunner dry;
  return sys.dryRun ? dry : *sys.runner;
}

// Restart and shutdown: the notice first when someone is there, the command 5 seconds later. The
// halt outlives the order's handler; a service stop during the 5 seconds calls it off.
Error scheduleHalt(PowerSystem& sys, const char* notice, const char* flag, const char* what) {
  if (!sys.halts) return Error("the agent is stopping");
  if (signedIn(sys)) sys.notice(*sys.halts, "disconnecting", notice);
  Runner* runner = &toolsOf(sys);
  bool started = sys.halts->start(std::string("power ") + what, [runner, flag, what](const Context& halt) {
    if (sleepFor(halt, restartDelay)) return;
    RunResult r = runner->runCombined(halt, "/sbin/shutdown", {flag, "now"});
    if (r.err) logf("power: {} failed: {} {}", what, r.err, trimSpace(r.out));
  });
  if (!started) return Error("the agent is stopping");
  return {};
}

}  // namespace

PowerSystem realPowerSystem(const GuiSessionPlaces& places, hub& users) {
  return PowerSystem{
      .isRoot = [] { return ::geteuid() == 0; },
      .consoleUID = [&places] { return consoleUID(places); },
      .runner = &systemRunner(),
      .lockScreen = [&places](const Context& ctx) { return lockScreen(ctx, places); },
      .notice = [&places](TaskGroup& tasks, const std::string& kind,
                          const std::string& text) { startDetached(tasks, uiCmd(places, {"toast", kind, text}, uiFrom::service)); },
      .say = [&users](const std::string& text) { return users.sayText(text); },
      .dryRun = VELLMOR_DRY_RUN != 0,
  };
}

ParsedPower parsePower(std::string_view raw) {
  PowerOrder order;
  ParsedPower p;
  if (json::decode(raw, order, {.lenient = true}) || order.type != "power") {
    p = {order.type, order.id, order.action, Error("not a power order")};
    return p;
  }
  p = {order.type, order.id, order.action, {}};
  // The refused id stays in the result, because handlePower uses it to address its "failed"
  // answer.
  if (!matches(Pattern::powerID, order.id)) {
    p.err = Error("the order has no valid id");
    return p;
  }
  if (std::find(knownActions.begin(), knownActions.end(), order.action) == knownActions.end())
    p.err = Error(fmt::format("unknown action {}", trimSpace(order.action)));
  return p;
}

Error powerReady(const std::string& action, PowerSystem& sys) {
  // Checked first, so without root even safe_mode gets this answer instead of its own.
  if (!sys.isRoot()) return Error(notService);
  if (action == "restart" || action == "shutdown" || action == "hibernate") return {};
  if (action == "lock" || action == "sign_out") return signedIn(sys) ? Error() : Error(nobodySignedIn);
  if (action == "safe_mode" || action == "normal_restart") return Error(noSafeMode);
  return Error("unknown action");
}

Error doPower(const Context& ctx, const std::string& action, PowerSystem& sys) {
  if (action == "lock") {
    if (!signedIn(sys)) return Error(nobodySignedIn);
    if (Error e = sys.lockScreen(ctx)) return errorf("The Mac's screen could not be locked ({})", e);
    return {};
  }
  if (action == "restart") return scheduleHalt(sys, restartText, "-r", "restart");
  if (action == "shutdown") return scheduleHalt(sys, shutdownText, "-h", "shut down");
  if (action == "sign_out") {
    int uid = sys.consoleUID();
    if (uid <= 0) return Error(nobodySignedIn);
    RunResult r = toolsOf(sys).runCombined(ctx, "/bin/launchctl", {"bootout", "gui/" + std::to_string(uid)});
    if (r.err) return errorf("macOS did not sign the person out ({} {})", r.err, trimSpace(r.out));
    return {};
  }
  if (action == "hibernate") {
    RunResult r = toolsOf(sys).runCombined(ctx, "/usr/bin/pmset", {"sleepnow"});
    if (r.err) return errorf("The Mac did not go to sleep ({} {})", r.err, trimSpace(r.out));
    return {};
  }
  return Error("unknown action");
}

void handlePower(const Context& ctx, std::string_view raw, PowerSystem& sys) {
  ParsedPower order = parsePower(raw);
  if (order.err) {
    logf("power order refused: {}", order.err);
    // Without an id the sender could not match an answer to its order, so the refusal is just
    // logged.
    if (!order.id.empty()) sayStatus(sys, order, "failed", notUnderstood, false);
    return;
  }
  logf("power order {}: {}", order.id, order.action);
  if (Error e = powerReady(order.action, sys)) {
    sayStatus(sys, order, "failed", e.message());
    return;
  }
  sayStatus(sys, order, "accepted", "");
  const std::string& a = order.action;
  // Gives "accepted" time to leave before the connection may drop. For a restart the notice and
  // "done" follow at about 1 second and the halt at about 6.
  if (a == "restart" || a == "safe_mode" || a == "normal_restart" || a == "shutdown" || a == "hibernate")
    (void)sleepFor(ctx, abruptPause);
  if (Error e = doPower(ctx, a, sys)) {
    logf("power {} failed: {}", a, e);
    sayStatus(sys, order, "failed", e.message());
    return;
  }
  sayStatus(sys, order, "done", "");
}

void powerAfterBoot() {}

// Zero units below the largest are kept: 3600 gives "1h0m0s", -3725 gives "-1h2m5s" and 0 gives
// "0s".
std::string durationText(std::chrono::seconds d) {
  auto total = d.count();
  std::string sign = total < 0 ? "-" : "";
  if (total < 0) total = -total;
  auto h = total / 3600, m = total % 3600 / 60, s = total % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

// Relies on clock.now() standing still during sleep while wallNow() moves on.
void sleepWatch(const Context& ctx, PowerSystem& sys) {
  Clock& clock = ctx.clock();
  auto lastWall = clock.wallNow();
  auto lastMono = clock.now();
  std::chrono::seconds pending{0};
  while (!sleepFor(ctx, sleepTick)) {
    auto wall = clock.wallNow();
    auto mono = clock.now();
    // If the wall clock moved 615 seconds and the monotonic one 15, the sleep was 600. The cast
    // brings both differences to one unit.
    auto slept = (wall - lastWall) - std::chrono::duration_cast<std::chrono::system_clock::duration>(mono - lastMono);
    // Both marks move on every tick, so a sleep is counted once and small gaps never add up to the
    // threshold.
    lastWall = wall;
    lastMono = mono;
    if (slept > sleepThreshold) {
      auto seconds = std::chrono::round<std::chrono::seconds>(slept);
      logf("woke after sleeping about {}", durationText(seconds));
      // Adds rather than replaces: sleeps of 600 and 300 seconds with no successful say between
      // them go out as one slept_s of 900.
      pending += seconds;
      reconnectNow().send();
      reportNow().send();
    }
    // Stands outside the sleep check so that an unsaid total is tried again on each later tick.
    if (pending > std::chrono::seconds::zero()) {
      if (sys.say(json::encode(Woke{"woke", pending.count()}))) pending = std::chrono::seconds::zero();
    }
  }
}

}  // namespace vlm
