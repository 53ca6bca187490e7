// The signed-in person's GUI session: who owns the console, and how to start a program inside
// that person's session while keeping the caller's user id.
#pragma once

#include <string>
#include <vector>

#include "agent/lib/process.h"

namespace vlm {

// Where the console's owner is read from; tests point it elsewhere.
struct GuiSessionPlaces {
  // This system: the folder of the X display sockets; the console user owns the display's socket.
  std::string x11SocketDir = "/tmp/.X11-unix";
};
GuiSessionPlaces& guiSessionPlaces();

// The user id of the console's owner, or -1 when it cannot be read.
int consoleUID();

// How to start `program` with `args` in the GUI session of user `uid`, keeping this process's
// user id (the user's session gives the program the screen, the input and the clipboard).
ProcessSpec asUser(int uid, const std::string& program, const std::vector<std::string>& args);

}  // namespace vlm
