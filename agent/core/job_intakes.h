// Signed jobs: the intakes of the check-in answer's job lists.
#pragma once

#include "agent/core/checkin_loop.h"
#include "agent/jobs/restart.h"

namespace vlm {

// Plugs the job intakes (scripts and cancels, OS patches, update installs, file runs, application
// jobs, restart prompts, network discovery) into `intakes`, the check-in's table. Restart prompts ask through `asker`,
// which must outlive the service (the service passes a HubAsker, agent/jobs/hub_asker.h).
void plugJobIntakes(CheckinIntakes& intakes, RestartAsker& asker);

}  // namespace vlm
