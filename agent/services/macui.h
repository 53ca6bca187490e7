// The short-lived `mac-ui` dialog processes in the signed-in person's session: the command itself
// (macui_cmd.cpp), and the helpers that start them, remember the ones that must be replaced, waited
// for or ended, and read their answers. The helpers may be called from any task; one mutex guards
// what they remember (at most one notice, one badge, one call question and one on-call box), and is
// never held while waiting for a process.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/gui_session.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/process.h"
#include "agent/lib/tasks.h"

namespace vlm {

// ---- The dialog process ----

// A notice's kind word as its number (which picks its colour) and how long it shows, in seconds.
struct toastKind {
  int number = 0;
  int seconds = 5;
};
toastKind toastKindOf(std::string_view word);

// `mac-ui` with its arguments (the command word first): shows the window, writes its answer to
// `out`, and gives the exit status (2 for no or an unknown command).
int macUICommand(const std::vector<std::string>& args, std::ostream& out);

// ---- Starting dialogs ----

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

// On: shows the recording badge unless one is remembered (one that ended by itself stays
// remembered until the next off). Off: kills the badge and forgets it.
void showRecordingBadge(TaskGroup& tasks, const GuiSessionPlaces& places, uiFrom from, bool on);

// Asks the person whether to take a call from `who` ("Your technician" when empty): "accept",
// "timeout" or "decline" (also when the question cannot be shown, is killed, or `ctx` ends). Blocks
// for the whole question.
std::string askCall(const Context& ctx, const GuiSessionPlaces& places, uiFrom from, const std::string& who);

// Shows the on-call box for `who` (the box says "your technician" when empty) and calls `onHangUp`
// on a task of `tasks` when the person presses "Hang up". Gives the function that closes the box
// (at most once; then no hang-up is reported); it does nothing when the box could not be shown.
std::function<void()> showOnCall(TaskGroup& tasks, const GuiSessionPlaces& places, uiFrom from,
                                 const std::string& who, std::function<void()> onHangUp);

// Kills the call question and the on-call box, if any, and forgets both: a killed question
// answers "decline".
void endCallBoxes();

// Locks the screen through the `lock` dialog command within 10 seconds.
Error lockScreen(const Context& ctx, const GuiSessionPlaces& places);

}  // namespace vlm
