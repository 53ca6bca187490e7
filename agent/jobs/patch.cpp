/*
 * Installs approved updates with one softwareupdate run per command and reports how it went.
 * Commands pass through lockedIntake to runPatchJob, which sends the events around runPatch. One
 * run handles all labels of a command, so they share a single outcome.
 */
#include "agent/jobs/patch.h"

#include "agent/base/log.h"
#include "agent/base/signals.h"
#include "agent/inventory/collect.h"
#include "agent/jobs/events.h"
#include "agent/jobs/intake.h"
#include "agent/lib/run.h"
#include "agent/lib/text.h"

namespace vlm {

namespace {

const LockedKind<PatchCommand> patchKind{.word = "patch",
                                         .idField = "target_id",
                                         .id = &PatchCommand::target_id,
                                         .seenPrefix = "patch:",
                                         .verify = verifyPatch,
                                         .events = EventKind::updates,
                                         .lock = installLock,
                                         .busy = installBusy};

// The last `n` bytes of `text`, after "…" when anything was cut.
std::string tail(std::string_view text, std::size_t n) {
  // Counts bytes, and the mark comes on top of `n`: 500 bytes with n = 400 give the mark and the
  // last 400.
  if (text.size() <= n) return std::string(text);
  return "…" + std::string(text.substr(text.size() - n));
}

// Gives each item the same result code. `found` is the number of items asked for, not a number the
// tool reported.
UpdateInstall everyItem(const std::vector<std::string>& items, std::int64_t result) {
  UpdateInstall u;
  u.found = static_cast<std::int64_t>(items.size());
  for (const auto& item : items) u.results.push_back({item, "", result, ""});
  return u;
}

void runPatchJob(const Context& ctx, const Config& config, const PatchCommand& c, LockHold& hold) {
  logf("patch {} for {}: {} item(s) (approved in the console)", c.kind, c.target_id, c.items.size());
  patchKind.send(ctx, config, patchKind.event(c, "started"));
  UpdateInstall result = runPatch(ctx, c.kind, c.items, [&](std::string_view phase) {
    updatesProgress(ctx, config, patchKind.event(c, "progress").setText("phase", phase));
  });
  // The next report rescans the update listing.
  changeFlags().updatesChanged = true;
  logf("patch {} for {} finished: {} result(s), restart required {}", c.kind, c.target_id, result.results.size(),
       result.reboot_required);
  patchKind.send(ctx, config,
                 patchKind.event(c, "result").setRecord("result", result).keep(patchKind.key(c), c.expires_at_utc));
  // Sent after updatesChanged is set, so a report it sets off can see the flag. The lock is
  // released last, which keeps other installs out until the result has been handed over.
  reportNow().send();
  hold.release();
}

}  // namespace

UpdateInstall runPatch(const Context& ctx, std::string_view kind, const std::vector<std::string>& items,
                       const std::function<void(std::string_view phase)>& progress) {
  // Another kind fails all its items at once, with no progress call and no program started.
  if (kind != "mac") {
    UpdateInstall u = everyItem(items, itemFailed);
    u.error = fmt::format("{} cannot run on this computer", quote(kind));
    return u;
  }
  progress("Downloading and installing");
  // The licence is accepted by argument because nobody is there to answer a question from the
  // tool.
  std::vector<std::string> args = {"--install", "--agree-to-license"};
  args.insert(args.end(), items.begin(), items.end());  // each label one argument, never shell text
  RunResult r = systemRunner().runOut(ctx, patchLimit, {}, "softwareupdate", args);
  // The exit code speaks for the whole run: three labels and exit code 1 give three results of 4.
  // The error text comes from the end of the tool's output.
  if (r.err || r.exitCode != 0) {
    UpdateInstall u = everyItem(items, itemFailed);
    u.error = "softwareupdate: " + tail(trimSpace(r.out), patchErrorTail);
    return u;
  }
  UpdateInstall u = everyItem(items, itemInstalled);
  std::string lower = toLower(r.out);
  // The need for a restart is read from the tool's wording, in lower case so that "Restart"
  // matches too. It is looked for only after a successful run.
  u.reboot_required = lower.find("restart") != std::string::npos || lower.find("reboot") != std::string::npos;
  return u;
}

void handlePatch(TaskGroup& jobs, const Config& config, std::vector<PatchCommand> commands) {
  lockedIntake(jobs, config, std::move(commands), patchKind, runPatchJob);
}

}  // namespace vlm
