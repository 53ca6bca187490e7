#include "agent/jobs/apps.h"

#include "agent/base/log.h"
#include "agent/base/signals.h"
#include "agent/inventory/collect.h"
#include "agent/jobs/events.h"
#include "agent/jobs/intake.h"

namespace vlm {

namespace {

Event appsEventFor(const AppsCommand& c, std::string_view name) {
  Event e(name);
  e.setText("target_id", c.target_id).setText("command_id", c.command_id);
  return e;
}

const LockedKind<AppsCommand> appsKind{"application command", &AppsCommand::target_id, "apps:", verifyApps,
                                       appsEventFor,          appsEvent,               appsLock, appsBusy,
                                       EventKind::apps};

void runAppsJob(const Context& ctx, const Config& config, const AppsCommand& c, LockHold& hold) {
  logf("{} {}{} for {} (approved in the console)", c.action, c.package_id, c.product_code, c.target_id);
  appsEvent(ctx, config, appsEventFor(c, "started"));
  AppResult result;
  result.exit_code = -1;
  if (c.action == "install") result.error = "Installing applications is available on Windows only";
  else if (c.action == "upgrade") result.error = "Updating applications is available on Windows only";
  else result.error = "Removing applications is available on Windows only";
  changeFlags().appsChanged = true;
  appsEvent(ctx, config, appsEventFor(c, "result").setRecord("result", result).keep("apps:" + c.command_id, c.expires_at_utc));
  reportNow().send();
  hold.release();
}

}  // namespace

void handleApps(TaskGroup& jobs, const Config& config, JobList commands) {
  lockedIntake(jobs, config, commands, appsKind, runAppsJob);
}

}  // namespace vlm
