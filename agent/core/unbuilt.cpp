// Entries of subsystems that this build does not hold yet. Each ends with notBuilt, so that its
// role fails clearly instead of pretending to work; a subsystem deletes its stub when it lands.
#include "agent/core/cli.h"
#include "agent/core/roles.h"

namespace vlm {

int macUIMain(const std::vector<std::string>&) { return exitWith(notBuilt); }

}  // namespace vlm
