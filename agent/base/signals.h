// Process-wide signals that any subsystem may send and one loop takes. Sending never blocks.
#pragma once

#include "agent/lib/chan.h"

namespace vlm {

// Check in at once (a short processor sample): "report_now", waking from sleep, the end of a job
// that changed the computer.
Signal& reportNow();
// Check for an agent update and check in at once.
Signal& updateNow();
// Drop the control channel's back-off and dial again at once.
Signal& reconnectNow();

}  // namespace vlm
