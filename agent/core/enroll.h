// Enrolment of a new device with the organisation's enrolment token.
#pragma once

#include <string>

#include "agent/base/config.h"
#include "agent/inventory/report.h"
#include "agent/lib/context.h"

namespace vlm {

// Enrols this computer, described by `report`, and gives the new configuration (not saved).
Result<Config> enroll(const Context& ctx, const std::string& server, const std::string& enrollToken,
                      const Report& report);

}  // namespace vlm
