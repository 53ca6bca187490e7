// Entries of subsystems that this build does not hold yet. Each ends with notBuilt, so that its
// role fails clearly instead of pretending to work; a subsystem deletes its stub when it lands.
#include "agent/core/cli.h"
#include "agent/core/roles.h"

namespace vlm {

Error runSOS(const std::string&, const std::string&, bool, bool) { return notBuilt; }

void sosFail(const Error& err) { printError(err); }

}  // namespace vlm
