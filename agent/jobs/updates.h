// Update installs by update ID: this system has no service that installs updates by ID, so each
// verified command is answered at once, under the install lock it shares with OS patches.
#pragma once

#include "agent/base/job_commands.h"
#include "agent/base/config.h"
#include "agent/lib/context.h"
#include "agent/lib/tasks.h"

namespace vlm {

void handleUpdates(TaskGroup& jobs, const Config& config, std::vector<UpdatesCommand> commands);

}  // namespace vlm
