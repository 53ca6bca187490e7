/*
 * Hands application commands to the shared locked intake, with appsKind describing them and
 * runAppsJob as the job to run. The job changes no application: it sends a started event, then a
 * result whose error depends on the action, and asks for a new report.
 */
#include "agent/jobs/apps.h"

#include "agent/base/log.h"
#include "agent/base/signals.h"
#include "agent/inventory/collect.h"
#include "agent/jobs/events.h"
#include "agent/jobs/intake.h"

namespace vlm {

namespace {

const LockedKind<AppsCommand> appsKind{.word = "application command",
                                       .idField = "target_id",
                                       .id = &AppsCommand::target_id,
                                       .seenPrefix = "apps:",
                                       .verify = verifyApps,
                                       .events = EventKind::apps,
                                       .lock = appsLock,
                                       .busy = appsBusy};

void runAppsJob(const Context& ctx, const Config& config, const AppsCommand& c, LockHold& hold) {
  logf("{} {}{} for {} (approved in the console)", c.action, c.package_id, c.product_code, c.target_id);
  appsKind.send(ctx, config, appsKind.event(c, "started"));
  AppResult result;
  // No installer runs, so there is no real exit code to pass on.
  result.exit_code = -1;
  if (c.action == "install") result.error = "Installing applications is available on Windows only";
  else if (c.action == "upgrade") result.error = "Updating applications is available on Windows only";
  else result.error = "Removing applications is available on Windows only";
  changeFlags().appsChanged = true;
  appsKind.send(ctx, config, appsKind.event(c, "result").setRecord("result", result).keep(appsKind.key(c), c.expires_at_utc));
  reportNow().send();
  // Released last, so the hold covers both events and the report request.
  hold.release();
}

}  // namespace

void handleApps(TaskGroup& jobs, const Config& config, std::vector<AppsCommand> commands) {
  lockedIntake(jobs, config, std::move(commands), appsKind, runAppsJob);
}

}  // namespace vlm
