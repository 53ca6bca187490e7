#include "agent/core/job_intakes.h"

#include "agent/jobs/apps.h"
#include "agent/jobs/files_run.h"
#include "agent/jobs/patch.h"
#include "agent/jobs/script.h"
#include "agent/jobs/updates.h"

namespace vlm {

void plugJobIntakes(CheckinIntakes& intakes, RestartAsker& asker) {
  intakes.scripts = handleScripts;
  intakes.updates = handleUpdates;
  intakes.patch = handlePatch;
  intakes.files = handleFiles;
  intakes.apps = handleApps;
  intakes.restarts = [&asker](TaskGroup& jobs, const Config& config, std::vector<RestartPrompt> commands) {
    handleRestarts(jobs, config, std::move(commands), asker);
  };
}

}  // namespace vlm
