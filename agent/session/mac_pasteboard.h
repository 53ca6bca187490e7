// The system's pasteboard for the clipboard session, through the native seam (agent/native/vlm.h).
#pragma once

#include <memory>

#include "agent/services/clipsync.h"

namespace vlm {

// This computer's clipboard. Reads that fail are logged and read as empty.
std::shared_ptr<pasteboard> systemPasteboard();

}  // namespace vlm
