// The service process: its composition root. Loads the configuration, builds the parts and passes
// them in, checks in until SIGINT or SIGTERM, then stops the loops, the jobs and the event senders in that order.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "agent/base/log.h"
#include "agent/core/checkin_loop.h"
#include "agent/core/control.h"
#include "agent/core/hub.h"
#include "agent/core/hub_asker.h"
#include "agent/core/job_intakes.h"
#include "agent/core/launchd_service.h"
#include "agent/core/power.h"
#include "agent/core/roles.h"
#include "agent/jobs/events.h"
#include "agent/lib/run.h"
#include "agent/lib/tasks.h"
#include "agent/net/watch.h"
#include "agent/session/helper_launch.h"
#include "agent/update/helperapp.h"
#include "agent/update/update.h"
#include "build_settings.h"

namespace vlm {

using namespace std::chrono_literals;

namespace {

// How long the jobs and the event senders may take to end once the loops have: with the loops'
// 2.5 seconds, all within 10 seconds.
constexpr auto jobsStopLimit = 4s;
constexpr auto eventsFlushLimit = 1500ms;
constexpr auto eventsStopLimit = 1s;

}  // namespace

Error runService() {
  auto loaded = loadConfig();
  if (!loaded) return errorf("{} (run: sudo vellmor-agent install --token <token>)", loaded.error());
  ConfigStore config(std::move(*loaded));
  std::shared_ptr<const Config> started = config.snapshot();

  // SIGINT and SIGTERM end the context; they are blocked in every thread and taken by one.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  Context root = Context::background();
  // The loops end first, on the signal; jobs and the event senders have contexts of their own so
  // that they are ended after the loops, in that order.
  auto [ctx, cancel] = withCancel(root);
  // The parts are made before the groups whose tasks use them, so that they outlive those tasks.
  GuiSessionPlaces places;
  ServiceSystem service = realServiceSystem();
  hub users;
  PowerSystem power = realPowerSystem(places, users);
  ControlParts control = realControlParts(power, service, users);
  // Session processes: counted while they run, and left running when the service stops.
  HelperLaunchParts helperParts;
  helperParts.places = places;
  helperParts.helperAppExe = [] { return helperAppExe(); };
  HelperLauncher helpers(root, helperParts);
  // Self-update and the helper app: nothing is replaced while a session is open.
  auto openSessions = [&helpers] { return helpers.running(); };
  Updater updater(root, UpdateParts{.say = [&users](const UpdateStatus& s) { return users.say(s); },
                                    .runningHelpers = openSessions,
                                    .canSelfUpdate = {},
                                    .applyUpdate = {}});
  HelperAppParts helperApp{.places = {}, .runningHelpers = openSessions, .effectiveUID = {}};
  control.startHelper = [&helpers](const Config& cfg, const std::string& session, const std::string& ticket,
                                   const std::string& mode, const std::string& technician, bool quiet) {
    return helpers.startHelper(cfg, session, ticket, mode, technician, quiet);
  };
  HubAsker hubAsker(users);
  CheckinIntakes intakes;
  TaskGroup events(root);
  TaskGroup jobs(root);
  std::atomic<bool> leaving{false};
  std::jthread watcher([&, cancelFn = &cancel] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) == 0 && !leaving) {
      cancelFn->cancel();
      return;
    }
  });

  plugJobIntakes(intakes, hubAsker);
  intakes.jobs = &jobs;
  // The watch list's runs are background work of the service, ended with its jobs.
  Watcher watchList(jobs, systemRunner());
  intakes.setWatch = [&watchList](const json::Raw& wanted) { watchList.setWatch(wanted); };
  intakes.watched = [&watchList] { return watchList.watched(); };
  intakes.controlLoop = [&control](const Context& c, const ConfigStore& cfg) { controlLoop(c, cfg, control); };
  intakes.maybeUpdate = [&updater](const Context& c, const Config& cfg, const std::optional<updateInfo>& info) {
    updater.maybeUpdate(c, cfg, info);
  };
  intakes.ensureHelperApp = [&helperApp](const Context& c, const Config& cfg, const std::optional<updateInfo>& info) {
    ensureHelperApp(c, cfg, info, helperApp);
  };
  intakes.clearLastUpdateCheck = [&updater] { updater.clearLastUpdateCheck(); };
  // Orders, halts and the uninstall outlive the connection that brought them: they are the
  // service's jobs. The uninstall ends the service as a stop signal would.
  control.orders = &jobs;
  power.halts = &jobs;
  service.endService = [cancelFn = &cancel] { cancelFn->cancel(); };
  startEventSenders(events, *started);

  const char* launchdName = std::getenv("XPC_SERVICE_NAME");
  if (launchdName && std::string_view(launchdName) == "com.vellmor.agent") {
    logToFile();
    logf("agent {} started, reporting to {}", VELLMOR_VERSION, started->server);
  } else {
    logf("reporting to {} as device {} (Ctrl+C to stop)", started->server, started->device_id);
  }

  runLoop(ctx, config, intakes);

  // In order: the loops have ended, so nothing starts new jobs; the jobs end through their context
  // (a script's process group is killed), then the senders post what they can of the results
  // (undelivered ones stay on disk for the next start).
  cancel.cancel();
  stopGroup(jobs, jobsStopLimit);
  {
    auto [flushing, stopFlushing] = withTimeout(root, eventsFlushLimit);
    (void)flushEvents(flushing);
  }
  stopGroup(events, eventsStopLimit);

  // Release the signal registration: wake the watcher if it still waits, then unblock.
  leaving = true;
  if (!ctx.done()) pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  // A second stop signal that came during the shutdown is taken here rather than killing the
  // process once the mask is restored.
  const timespec now{0, 0};
  while (sigtimedwait(&stopSignals, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return {};
}

}  // namespace vlm
