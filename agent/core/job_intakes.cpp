/*
 * Fills the check-in's table with a handler for each kind of job, so the check-in can hand over
 * job lists without knowing the job code.
 */
#include "agent/core/job_intakes.h"

#include "agent/jobs/apps.h"
#include "agent/jobs/files_run.h"
#include "agent/jobs/patch.h"
#include "agent/jobs/script.h"
#include "agent/jobs/updates.h"
#include "agent/net/discover.h"

namespace vlm {

void plugJobIntakes(CheckinIntakes& intakes, RestartAsker& asker) {
  intakes.scripts = handleScripts;
  intakes.updates = handleUpdates;
  intakes.patch = handlePatch;
  intakes.files = handleFiles;
  intakes.apps = handleApps;
  intakes.discover = [](TaskGroup& jobs, const Config& config, std::vector<DiscoverCommand> commands) {
    handleDiscover(jobs, config, std::move(commands));
  };
  // Wrapped in a lambda because handleRestarts takes one argument more than the table passes;
  // `asker` is held by reference and used at each call.
  intakes.restarts = [&asker](TaskGroup& jobs, const Config& config, std::vector<RestartPrompt> commands) {
    handleRestarts(jobs, config, std::move(commands), asker);
  };
}

}  // namespace vlm
