#include "agent/jobs/updates.h"

#include "agent/base/log.h"
#include "agent/base/signals.h"
#include "agent/inventory/collect.h"
#include "agent/jobs/events.h"
#include "agent/jobs/intake.h"
#include "agent/jobs/patch.h"

namespace vlm {

namespace {

Event updatesEventFor(const UpdatesCommand& c, std::string_view name) {
  Event e(name);
  e.setText("target_id", c.target_id).setText("command_id", c.command_id);
  return e;
}

const LockedKind<UpdatesCommand> updatesKind{"updates",    &UpdatesCommand::target_id, "updates:",  verifyUpdates,
                                             updatesEventFor, updatesEvent,            installLock, installBusy,
                                             EventKind::updates};

void runUpdatesJob(const Context& ctx, const Config& config, const UpdatesCommand& c, LockHold& hold) {
  logf("installing {} update(s) for {} (approved in the console)", c.update_ids.size(), c.target_id);
  updatesEvent(ctx, config, updatesEventFor(c, "started"));
  changeFlags().updatesChanged = true;
  UpdateInstall result;
  result.error = "Installing updates is available on Windows only";
  logf("updates for {} finished: {} result(s), restart required {}", c.target_id, result.results.size(),
       result.reboot_required);
  updatesEvent(ctx, config, updatesEventFor(c, "result").setRecord("result", result).keep("updates:" + c.command_id, c.expires_at_utc));
  reportNow().send();
  hold.release();
}

}  // namespace

void handleUpdates(TaskGroup& jobs, const Config& config, JobList commands) {
  lockedIntake(jobs, config, commands, updatesKind, runUpdatesJob);
}

}  // namespace vlm
