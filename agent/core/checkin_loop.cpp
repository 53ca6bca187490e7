/*
 * Repeats one cycle until its context ends: wait, collect a report, post it, pass the answer on,
 * and compute the next wait. runLoop drives the cycle, checkin does the exchange, and
 * CheckinSchedule turns the outcome into a delay. Job lists leave through startIntake for a
 * separate task group, so a slow intake does not hold up the next report. Configuration is read
 * through snapshots of the store, which checkin replaces when the server changes the uninstall
 * protection.
 */
#include "agent/core/checkin_loop.h"

#include <random>
#include <thread>

#include "agent/base/client.h"
#include "agent/base/log.h"
#include "agent/base/signals.h"
#include "agent/core/control.h"
#include "agent/inventory/collect.h"
#include "agent/jobs/events.h"

namespace vlm {

using namespace std::chrono_literals;

namespace {

// How long the loop's own tasks (the control loop, the collector's refresh) may take to end when
// the service stops; the jobs and the event senders follow within the rest of its 10 seconds.
constexpr auto loopsStopLimit = 2500ms;

void tooMany(std::size_t offered, std::string_view name) {
  if (offered <= jobListCap) return;
  logf("the check-in answer carried {} {}; only the first {} are taken", offered, name, jobListCap);
}

template <class T>
void capList(std::vector<T>& list, std::string_view name) {
  // Logged before the resize, while the size still shows what the server sent.
  tooMany(list.size(), name);
  if (list.size() > jobListCap) list.resize(jobListCap);
}

// This form only logs the offered count; it does not shorten the list.
template <class... Cmd>
void capList(const JobItems<Cmd...>& list, std::string_view name) {
  tooMany(list.offered, name);
}

// Runs an intake on a task of the job group, which outlives this check-in.
template <class Fn, class... Args>
void startIntake(TaskGroup* jobs, std::string name, const Fn& intake, const Config& config, Args... lists) {
  if (!intake || !jobs) return;
  // The task may run after checkin has returned, so it owns copies of the intake and the
  // configuration as well as the moved lists. It is mutable because the lists are moved on into
  // the intake.
  jobs->start(std::move(name), [jobs, intake, config, ... lists = std::move(lists)](const Context&) mutable {
    intake(*jobs, config, std::move(lists)...);
  });
}

}  // namespace

void stopGroup(TaskGroup& group, Clock::duration limit) {
  for (const std::string& name : group.stop(limit)) logf("{} did not end when the service stopped", name);
}

CheckinResult checkin(const Context& ctx, ConfigStore& store, const Report& report, CheckinIntakes& intakes) {
  std::shared_ptr<const Config> snapshot = store.snapshot();
  CheckinAnswer answer;
  PostResult r = post(ctx, snapshot->server, "/api/agent/checkin", snapshot->token, report, &answer);
  if (!r.err) {
    if (intakes.setWatch) intakes.setWatch(answer.watch);
    setEscrowed(answer.escrowed);
    // Compared first, so that the configuration is published and saved only on a change, not at
    // every check-in.
    if (answer.uninstall && (answer.uninstall->locked != snapshot->uninstall_locked ||
                             answer.uninstall->code_hash != snapshot->uninstall_code_hash)) {
      snapshot = store.update([&](Config& c) {
        c.uninstall_locked = answer.uninstall->locked;
        c.uninstall_code_hash = answer.uninstall->code_hash;
      });
      (void)saveConfig(*snapshot);
    }
    // Bound after the possible update above, so the intakes see the new uninstall fields.
    const Config& config = *snapshot;
    capList(answer.commands, "script commands");
    capList(answer.cancels, "cancels");
    capList(answer.discover, "discovery commands");
    capList(answer.updates, "update commands");
    capList(answer.files, "file commands");
    capList(answer.apps, "application commands");
    capList(answer.restarts, "restart prompts");
    TaskGroup* jobs = intakes.jobs;
    auto& scripts = answer.commands.of<ScriptCommand>();
    // Cancels alone also start the intake, with an empty script list.
    if (!scripts.empty() || !answer.cancels.empty())
      startIntake(jobs, "script intake", intakes.scripts, config, std::move(scripts), std::move(answer.cancels));
    if (auto& l = answer.discover.of<DiscoverCommand>(); !l.empty())
      startIntake(jobs, "discovery intake", intakes.discover, config, std::move(l));
    if (auto& l = answer.updates.of<UpdatesCommand>(); !l.empty())
      startIntake(jobs, "updates intake", intakes.updates, config, std::move(l));
    // Update installs and patches share one answer list but are separate types, so each intake
    // gets only its own items.
    if (auto& l = answer.updates.of<PatchCommand>(); !l.empty())
      startIntake(jobs, "patch intake", intakes.patch, config, std::move(l));
    if (auto& l = answer.files.of<FileCommand>(); !l.empty())
      startIntake(jobs, "file intake", intakes.files, config, std::move(l));
    if (auto& l = answer.apps.of<AppsCommand>(); !l.empty())
      startIntake(jobs, "application intake", intakes.apps, config, std::move(l));
    if (auto& l = answer.restarts.of<RestartPrompt>(); !l.empty())
      startIntake(jobs, "restart intake", intakes.restarts, config, std::move(l));
  }
  // Tested before the general error, because next() gives a rejected token a fixed half-hour wait
  // instead of the growing failure delay.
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
    // An offer outside 30 to 3600 seconds is ignored and the last accepted interval stays: an
    // offer of 10 leaves the initial 60.
    if (offered >= minInterval && offered <= maxInterval) interval_ = offered;
    failures_ = 0;
    rejections_ = 0;
    // The next timed report spends ten seconds sampling, so that time comes off here: an interval
    // of 60 waits 50 seconds plus up to 5 of jitter.
    return interval_ - sampleSpent + milliseconds(random_(successJitterMs));
  }
  if (result.err.is(tokenRejected)) {
    if (rejections_++ == 0) logf("the server no longer accepts this device; enroll it again with a new token");
    return rejectedWait;
  }
  int n = ++failures_;
  // Logs failures 1, 30, 60 and so on, to keep a long outage from filling the log.
  if (n == 1 || n % 30 == 0) logf("report not sent ({} in a row): {}", n, result.err);
  // The delay grows by 30 seconds per failure and reaches its 600-second cap at the 20th. Jitter
  // is added after the cap, so a wait can come close to 615 seconds.
  return std::min<milliseconds>(failureStep * n, maxFailureWait) + milliseconds(random_(failureJitterMs));
}

void runLoop(const Context& ctx, ConfigStore& config, CheckinIntakes& intakes, LoopParts parts) {
  if (!parts.random) {
    // Shared, so that copies of the function draw from one sequence. The distribution includes
    // both ends, hence n - 1, and n must be at least 1.
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    parts.random = [engine](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(*engine); };
  }
  // The loop's own tasks: the control channel and the collector's background refresh.
  TaskGroup loops(ctx);
  std::shared_ptr<collector> col;
  if (!parts.collect) {
    CollectorParts cp;
    cp.tasks = &loops;
    cp.watched = intakes.watched;
    col = std::make_shared<collector>(std::move(cp));
    parts.collect = [col](std::chrono::milliseconds sample, const Context& c) { return col->collect(sample, c); };
  }
  if (!parts.checkin) {
    parts.checkin = [&intakes](const Context& c, ConfigStore& cfg, const Report& rep) {
      return checkin(c, cfg, rep, intakes);
    };
  }
  // The task refers to the intakes and the store without copying them, so both must outlive it.
  if (intakes.controlLoop) loops.start("control loop", [&](const Context& c) { intakes.controlLoop(c, config); });

  CheckinSchedule schedule(parts.random);
  // A zero wait makes the first report go out at once.
  std::chrono::milliseconds wait{0};
  Signal& report = reportNow();
  Signal& update = updateNow();
  for (;;) {
    // The position in this list is what is(1) tests below, so the update signal must stay second.
    Woken w = waitFirst(ctx, {&report, &update}, wait);
    if (w.kind == Woken::done) break;
    if (w.is(1) && intakes.clearLastUpdateCheck) intakes.clearLastUpdateCheck();
    // Ten seconds matches the sampleSpent that next() subtracts; a signal asks for a prompt report
    // and gets a short sample.
    auto sample = w.kind == Woken::timeout ? 10s : 2s;
    Report rep = parts.collect(sample, ctx);
    CheckinResult result;
    {
      // The 45 seconds cover only the check-in; collecting and the update steps run on the loop's
      // own context.
      auto [limited, cancel] = withTimeout(ctx, 45s);
      result = parts.checkin(limited, config, rep);
    }
    if (!result.err) {
      // Taken afresh, since the check-in may have just published a newer configuration.
      std::shared_ptr<const Config> now = config.snapshot();
      if (intakes.maybeUpdate) intakes.maybeUpdate(ctx, *now, result.agent);
      if (intakes.ensureHelperApp) intakes.ensureHelperApp(ctx, *now, result.agent);
    }
    wait = schedule.next(result);
  }
  stopGroup(loops, loopsStopLimit);
}

}  // namespace vlm
