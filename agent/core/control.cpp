#include "agent/core/control.h"


#include "agent/base/log.h"
#include "agent/base/patterns.h"
#include "agent/base/signals.h"
#include "agent/core/hub.h"
#include "agent/core/launchd_service.h"
#include "agent/core/power.h"
#include "agent/core/roles.h"
#include "agent/lib/websocket.h"
#include "agent/net/wake.h"
#include "build_settings.h"

namespace vlm {

using namespace std::chrono_literals;

namespace {

constexpr auto firstDelay = 5s;
// Compared with the delay before it is doubled, so the longest wait is above it: 160 is below 300
// and becomes 320, and 320 stays.
constexpr auto maxDoublingBelow = 300s;
constexpr auto steadyConnection = 60s;
constexpr auto dialLimit = 30s;
// A peer that vanished without closing (a dropped NAT entry, a pulled cable) would otherwise leave the
// channel looking up but unreachable: ping it, and give up after two intervals without a frame.
constexpr auto keepAlive = 30s;
constexpr auto silenceLimit = 2 * keepAlive;
constexpr auto uninstallPause = 2s;

struct UninstallStatus {
  std::string type = "uninstall_status";
  std::string stage = "removing";
};
constexpr auto jsonFields(const UninstallStatus*) {
  return std::tuple{json::field("type", &UninstallStatus::type), json::field("stage", &UninstallStatus::stage)};
}

Error dialAndRead(const Context& ctx, const Config& config, ControlParts& parts) {
  WebSocketOptions opt;
  opt.headers = {{"Authorization", "Bearer " + config.token}, {"User-Agent", "VellmorAgent/" VELLMOR_VERSION}};
  opt.dialTimeout = dialLimit;
  opt.readLimit = parts.readLimit;
  opt.pingInterval = keepAlive;
  opt.idleTimeout = silenceLimit;
  auto dialed = WebSocket::dial(ctx, controlAddress(config.server), opt);
  if (!dialed) return dialed.error();
  std::shared_ptr<WebSocket> conn = std::move(*dialed);
  if (parts.users) parts.users->setConn(ctx, conn);
  Error err;
  for (;;) {
    auto msg = conn->read(ctx);
    if (!msg) {
      err = msg.error();
      break;
    }
    if (!msg->binary) handleControl(ctx, config, msg->data, parts);
  }
  if (parts.users) parts.users->setConn(ctx, nullptr);
  conn->close();
  return err;
}

void onItsOwnTask(ControlParts& parts, std::string name, std::function<void(const Context&)> fn) {
  if (parts.orders) parts.orders->start(std::move(name), std::move(fn));
}

}  // namespace

ControlParts realControlParts(PowerSystem& power, ServiceSystem& service, hub& users) {
  return ControlParts{
      .once = {},
      .power = [&power](const Context& ctx, const std::string& raw) { handlePower(ctx, raw, power); },
      .wake = [](const std::vector<std::string>& macs, const std::vector<std::string>& ips) { wakeOnLAN(macs, ips); },
      .remoteUninstall = [&service](const Context& ctx) { remoteUninstall(ctx, service); },
      .startHelper = {},
      .sleepWatch = [&power](const Context& ctx) { sleepWatch(ctx, power); },
      .readLimit = 65'536,
      .orders = nullptr,
      .users = &users,
  };
}

std::string controlAddress(const std::string& server) {
  std::string_view rest = server;
  // Only the four letters "http" go, so the "s" of an "https" address survives and "ws" in front
  // of it makes "wss".
  if (rest.starts_with("http")) rest.remove_prefix(4);
  return "ws" + std::string(rest) + "/api/agent/ws";
}

void handleControl(const Context& /*connection: what starts here outlives it*/, const Config& config, const std::string& raw,
                   ControlParts& parts) {
  ControlMessage m;
  if (json::decode(raw, m, {.lenient = true})) return;
  const std::string& type = m.Type;
  if (type == "power") {
    onItsOwnTask(parts, "power order", [fn = parts.power, raw](const Context& c) { fn(c, raw); });
  } else if (type == "wake") {
    onItsOwnTask(parts, "wake", [fn = parts.wake, macs = m.Macs, ips = m.IPs](const Context&) { fn(macs, ips); });
  } else if (type == "report_now") {
    reportNow().send();
  } else if (type == "update_now") {
    updateNow().send();
  } else if (type == "uninstall") {
    logf("uninstall asked from the portal");
    if (parts.users) parts.users->say(UninstallStatus{});
    // The task outlives the connection, not the service: a stop during the pause wins.
    onItsOwnTask(parts, "remote uninstall", [fn = parts.remoteUninstall](const Context& c) {
      if (!sleepFor(c, uninstallPause)) fn(c);
    });
  } else if (type == "fixes") {
    if (parts.users) parts.users->setFixes(m.Text);
  } else if (type == "help_upload") {
    if (!matches(Pattern::helpUploadID, m.ID)) return;
    std::string base = config.server;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (parts.users) parts.users->helpUpload(base + "/api/agent/help-image/" + m.ID);
  } else if (type == "chat" || type == "ask") {
    if (!m.ID.empty() && parts.users) parts.users->fromServer(type, m.ID, m.Text, m.From);
  } else if (type == "remote_start") {
    if (m.Session.empty() || m.Ticket.empty()) return;
    logf("remote session {} requested by {}", m.Session, m.Technician);
    bool quiet = m.Notify.has_value() && !*m.Notify;
    if (Error e = parts.startHelper(config, m.Session, m.Ticket, m.Mode, m.Technician, quiet))
      logf("remote session could not start: {}", e);
  }
}

Error controlOnce(const Context& ctx, const Config& config, ControlParts& parts) {
  return parts.once ? parts.once(ctx, config) : dialAndRead(ctx, config, parts);
}

// The result of a connection is ignored, as any loss leads to the same wait and a new dial. Quick
// losses in a row wait 10, 20, 40, 80, 160 and then 320 seconds each, because the delay doubles
// before the wait. After a connection of more than 60 seconds the wait is 5.
void controlLoop(const Context& ctx, const ConfigStore& config, ControlParts& parts) {
  Clock& clock = ctx.clock();
  TaskGroup watch(ctx);
  if (parts.sleepWatch) watch.start("sleep watch", [&](const Context& c) { parts.sleepWatch(c); });
  Clock::duration delay = firstDelay;
  Signal& reconnect = reconnectNow();
  for (;;) {
    Clock::time_point started = clock.now();
    (void)controlOnce(ctx, *config.snapshot(), parts);
    // Checked before the back-off, so a stop that broke the connection ends the loop without a
    // wait.
    if (ctx.done()) return;
    if (clock.now() - started > steadyConnection) delay = firstDelay;
    else if (delay < maxDoublingBelow) delay *= 2;
    Woken w = waitFirst(ctx, {&reconnect}, delay);
    if (w.kind == Woken::done) return;
    // A reconnect signal cuts the wait short and also resets the delay, so if the next dial fails
    // quickly the wait is 10 seconds and not the long one reached before.
    if (w.kind == Woken::source) delay = firstDelay;
  }
}

}  // namespace vlm
