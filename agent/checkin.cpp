#include "agent/checkin.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "agent/client.h"
#include "agent/control.h"
#include "agent/inventory/collect.h"
#include "agent/jobs/events.h"
#include "agent/jobs/hub_asker.h"
#include "agent/jobs/jobs.h"
#include "agent/log.h"
#include "agent/power.h"
#include "agent/service_darwin.h"
#include "agent/signals.h"
#include "build_settings.h"

namespace vlm {

using namespace std::chrono_literals;

const Error tokenRejected = Error::sentinel("the server does not accept this device's token");

CheckinIntakes& checkinIntakes() {
  static CheckinIntakes intakes;
  return intakes;
}

namespace {

// How many items of each list one answer may carry. The rest are ignored (the server offers them
// again at a later check-in), so that one answer cannot make thousands of tasks or posts.
constexpr std::size_t answerListCap = 100;

// How long each group may take to end when the service stops: loops, then jobs, then the event
// senders, all within 10 seconds.
constexpr auto loopsStopLimit = 2500ms;
constexpr auto jobsStopLimit = 4s;
constexpr auto eventsFlushLimit = 1500ms;
constexpr auto eventsStopLimit = 1s;

template <class T>
void capList(std::vector<T>& list, std::string_view name) {
  if (list.size() <= answerListCap) return;
  logf("the check-in answer carried {} {}; only the first {} are taken", list.size(), name, answerListCap);
  list.resize(answerListCap);
}

// Runs an intake on a task of the job group, which outlives this check-in.
template <class Fn, class... Args>
void startIntake(TaskGroup* jobs, std::string name, const Fn& intake, const Config& config, Args... lists) {
  if (!intake || !jobs) return;
  jobs->start(std::move(name), [jobs, intake, config, ... lists = std::move(lists)](const Context&) mutable {
    intake(*jobs, config, std::move(lists)...);
  });
}

void stopGroup(TaskGroup& group, Clock::duration limit) {
  for (const std::string& name : group.stop(limit)) logf("{} did not end when the service stopped", name);
}

}  // namespace

CheckinResult checkin(const Context& ctx, Config& config, const Report& report, CheckinIntakes& intakes) {
  CheckinAnswer answer;
  PostResult r = post(ctx, config.server, "/api/agent/checkin", config.token, report, &answer);
  if (!r.err) {
    if (intakes.setWatch) intakes.setWatch(answer.watch);
    setEscrowed(answer.escrowed);
    if (answer.uninstall && (answer.uninstall->locked != config.uninstall_locked ||
                             answer.uninstall->code_hash != config.uninstall_code_hash)) {
      config.uninstall_locked = answer.uninstall->locked;
      config.uninstall_code_hash = answer.uninstall->code_hash;
      (void)saveConfig(config);
    }
    capList(answer.commands, "script commands");
    capList(answer.cancels, "cancels");
    capList(answer.discover, "discovery commands");
    capList(answer.updates, "update commands");
    capList(answer.files, "file commands");
    capList(answer.apps, "application commands");
    capList(answer.restarts, "restart prompts");
    TaskGroup* jobs = intakes.jobs;
    if (!answer.commands.empty() || !answer.cancels.empty())
      startIntake(jobs, "script intake", intakes.scripts, config, answer.commands, answer.cancels);
    if (!answer.discover.empty()) startIntake(jobs, "discovery intake", intakes.discover, config, answer.discover);
    if (!answer.updates.empty()) {
      startIntake(jobs, "updates intake", intakes.updates, config, answer.updates);
      startIntake(jobs, "patch intake", intakes.patch, config, answer.updates);
    }
    if (!answer.files.empty()) startIntake(jobs, "file intake", intakes.files, config, answer.files);
    if (!answer.apps.empty()) startIntake(jobs, "application intake", intakes.apps, config, answer.apps);
    if (!answer.restarts.empty()) startIntake(jobs, "restart intake", intakes.restarts, config, answer.restarts);
  }
  if (r.status == 401) return {0, std::nullopt, tokenRejected};
  if (r.err) return {0, std::nullopt, r.err};
  return {answer.interval, answer.agent, {}};
}

CheckinSchedule::CheckinSchedule(std::function<std::uint32_t(std::uint32_t)> random) : random_(std::move(random)) {}

std::chrono::milliseconds CheckinSchedule::next(const CheckinResult& result) {
  using std::chrono::milliseconds;
  if (!result.err) {
    if (failures_ > 0 || rejections_ > 0) logf("reporting again");
    std::chrono::seconds offered(result.interval);
    if (offered >= minInterval && offered <= maxInterval) interval_ = offered;
    failures_ = 0;
    rejections_ = 0;
    return interval_ - sampleSpent + milliseconds(random_(successJitterMs));
  }
  if (result.err.is(tokenRejected)) {
    if (rejections_++ == 0) logf("the server no longer accepts this device; enroll it again with a new token");
    return rejectedWait;
  }
  int n = ++failures_;
  if (n == 1 || n % 30 == 0) logf("report not sent ({} in a row): {}", n, result.err);
  return std::min<milliseconds>(failureStep * n, maxFailureWait) + milliseconds(random_(failureJitterMs));
}

void runLoop(const Context& ctx, Config& config, LoopParts parts) {
  if (!parts.random) {
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    parts.random = [engine](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(*engine); };
  }
  // The loop's own tasks: the control channel and the collector's background refresh.
  TaskGroup loops(ctx);
  std::shared_ptr<collector> col;
  if (!parts.collect) {
    CollectorParts cp;
    cp.tasks = &loops;
    col = std::make_shared<collector>(std::move(cp));
    parts.collect = [col](std::chrono::milliseconds sample, const Context& c) { return col->collect(sample, c); };
  }
  if (!parts.checkin) {
    parts.checkin = [](const Context& c, Config& cfg, const Report& rep) { return checkin(c, cfg, rep); };
  }
  CheckinIntakes& intakes = checkinIntakes();
  if (intakes.controlLoop) loops.start("control loop", [&](const Context& c) { intakes.controlLoop(c, config); });

  CheckinSchedule schedule(parts.random);
  std::chrono::milliseconds wait{0};
  Signal& report = reportNow();
  Signal& update = updateNow();
  for (;;) {
    Woken w = waitFirst(ctx, {&report, &update}, wait);
    if (w.kind == Woken::done) break;
    if (w.is(1) && intakes.clearLastUpdateCheck) intakes.clearLastUpdateCheck();
    auto sample = w.kind == Woken::timeout ? 10s : 2s;
    Report rep = parts.collect(sample, ctx);
    CheckinResult result;
    {
      auto [limited, cancel] = withTimeout(ctx, 45s);
      result = parts.checkin(limited, config, rep);
    }
    if (!result.err) {
      if (intakes.maybeUpdate) intakes.maybeUpdate(ctx, config, result.agent);
      if (intakes.ensureHelperApp) intakes.ensureHelperApp(ctx, config, result.agent);
    }
    wait = schedule.next(result);
  }
  stopGroup(loops, loopsStopLimit);
}

Error runService() {
  auto loaded = loadConfig();
  if (!loaded) return errorf("{} (run: sudo vellmor-agent install --token <token>)", loaded.error());
  Config config = std::move(*loaded);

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

  static HubAsker hubAsker;
  CheckinIntakes& intakes = checkinIntakes();
  plugJobIntakes(intakes, hubAsker);
  intakes.jobs = &jobs;
  intakes.controlLoop = [](const Context& c, Config& cfg) { controlLoop(c, cfg); };
  // Orders, halts and the uninstall outlive the connection that brought them: they are the
  // service's jobs. The uninstall ends the service as a stop signal would.
  controlParts().orders = &jobs;
  powerSystem().halts = &jobs;
  serviceSystem().endService = [cancelFn = &cancel] { cancelFn->cancel(); };
  startEventSenders(events, config);

  const char* service = std::getenv("XPC_SERVICE_NAME");
  if (service && std::string_view(service) == "com.vellmor.agent") {
    logToFile();
    logf("agent {} started, reporting to {}", VELLMOR_VERSION, config.server);
  } else {
    logf("reporting to {} as device {} (Ctrl+C to stop)", config.server, config.device_id);
  }

  runLoop(ctx, config);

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
  intakes.jobs = nullptr;
  controlParts().orders = nullptr;
  powerSystem().halts = nullptr;
  serviceSystem().endService = nullptr;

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
