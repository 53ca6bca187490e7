// The dialogs of a voice call in the person's session: the question whether to take the call, and
// the box that shows while it runs. The session's call manager sees only this; the real ones are
// `mac-ui` processes (macui.h), fake_call_dialogs.h is the one for tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/lib/context.h"

namespace vlm {

class callDialogs {
 public:
  virtual ~callDialogs() = default;
  // Asks the person whether to take a call from `who`, and blocks for the whole question (the
  // question answers itself within 40 s): "accept", "timeout" or "decline" (also when it cannot be
  // shown, is ended by endCallBoxes, or `ctx` ends).
  virtual std::string askCall(const Context& ctx, const std::string& who) = 0;
  // Shows the on-call box for `who`; `onHangUp` runs, on a task of its own, when the person presses
  // "Hang up". Gives the function that closes the box: it acts once, and after it no hang-up is
  // reported. It does nothing when the box could not be shown.
  virtual std::function<void()> showOnCall(const std::string& who, std::function<void()> onHangUp) = 0;
  // Ends a call question or on-call box that still shows; a question ended so answers "decline".
  virtual void endCallBoxes() = 0;
};

// Dialogs where none can be shown: every question answers "decline", and there is no box.
std::shared_ptr<callDialogs> noCallDialogs();

// The dialogs of this computer's session process, whose tasks end with `ctx`.
std::shared_ptr<callDialogs> sessionCallDialogs(const Context& ctx);

}  // namespace vlm
