/*
 * Answers update commands without installing anything: the job sends a "started" event, then a
 * result that carries a fixed error. handleUpdates passes the commands to lockedIntake with
 * updatesKind, which names the verifier, the lock and the event kind, and with runUpdatesJob as
 * the work. The job builds and sends both events through the same updatesKind.
 */
#include "agent/jobs/updates.h"

#include "agent/base/log.h"
#include "agent/base/signals.h"
#include "agent/inventory/collect.h"
#include "agent/jobs/events.h"
#include "agent/jobs/intake.h"
#include "agent/jobs/patch.h"

namespace vlm {

namespace {

const LockedKind<UpdatesCommand> updatesKind{.word = "updates",
                                             .idField = "target_id",
                                             .id = &UpdatesCommand::target_id,
                                             .seenPrefix = "updates:",
                                             .verify = verifyUpdates,
                                             .events = EventKind::updates,
                                             .lock = installLock,
                                             .busy = installBusy};

void runUpdatesJob(const Context& ctx, const Config& config, const UpdatesCommand& c, LockHold& hold) {
  logf("installing {} update(s) for {} (approved in the console)", c.update_ids.size(), c.target_id);
  updatesKind.send(ctx, config, updatesKind.event(c, "started"));
  changeFlags().updatesChanged = true;
  UpdateInstall result;
  result.error = "Installing updates is available on Windows only";
  logf("updates for {} finished: {} result(s), restart required {}", c.target_id, result.results.size(),
       result.reboot_required);
  // The result carries the command's key and expiry, so that it can be kept for a command offered
  // again.
  updatesKind.send(ctx, config,
                   updatesKind.event(c, "result").setRecord("result", result).keep(updatesKind.key(c), c.expires_at_utc));
  reportNow().send();
  // Released only after both sends, so the install lock is held for the whole answer.
  hold.release();
}

}  // namespace

void handleUpdates(TaskGroup& jobs, const Config& config, std::vector<UpdatesCommand> commands) {
  lockedIntake(jobs, config, std::move(commands), updatesKind, runUpdatesJob);
}

}  // namespace vlm
