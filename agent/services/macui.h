// Starting the short-lived `mac-ui` dialog processes in the signed-in person's session, and
// remembering the ones that must be replaced or waited for.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/base/gui_session.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/process.h"
#include "agent/lib/tasks.h"

namespace vlm {

// The program that shows the dialogs: the helper app's copy of the agent when there is one, else
// this program's own file.
std::string uiProgram();

// Where a dialog is asked for: the service (as root, outside the person's session), or a session
// process, which already runs in the person's session.
enum class uiFrom { service, session };

// The dialog command `mac-ui <args...>`, prepared but not started: through the console user's GUI
// session when the service runs as root and someone is signed in (read from `places`), else as it is.
ProcessSpec uiCmd(const GuiSessionPlaces& places, const std::vector<std::string>& args, uiFrom from);

// Kills a started dialog process (SIGKILL); does nothing for one that never started.
void stopCmd(Process* process);

// Starts a dialog process and reaps it on a task of `tasks`; false when it could not start. When the
// group stops first, the dialog is killed.
bool startDetached(TaskGroup& tasks, const ProcessSpec& spec);

// Shows a notice, replacing the one that shows now; it is reaped on a task of `tasks`.
void showToast(TaskGroup& tasks, const GuiSessionPlaces& places, uiFrom from, const std::string& kind,
               const std::string& text);
// Waits until the current notice has gone, at most 9 seconds.
void waitToast();

// Locks the screen through the `lock` dialog command within 10 seconds.
Error lockScreen(const Context& ctx, const GuiSessionPlaces& places);

}  // namespace vlm
