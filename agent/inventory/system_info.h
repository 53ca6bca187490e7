// The system-statistics readers of the machine this process runs on (agent/base/sysinfo.h), over
// libstatgrab and small readers of what it lacks. Made once, by the composition roots.
#pragma once

#include "agent/base/sysinfo.h"

namespace vlm {

// The readers of the machine this process runs on.
SysInfo& systemInfo();

}  // namespace vlm
