// The direct link on this computer's WebRTC stack (GStreamer's webrtcbin with libnice). This header
// is all the rest of the agent sees of it: the stack's own headers stay in this folder's sources.
#pragma once

#include <memory>

#include "agent/lib/context.h"
#include "agent/session/direct.h"

namespace vlm {

// A direct link whose one GLib main-loop thread runs under `session` (it ends with the session, or
// with shutdown()). None when the stack cannot be used here (its plugins are missing).
std::shared_ptr<directLink> makeWebrtcLink(const Context& session);

}  // namespace vlm
