// The signed-in person's GUI session: who owns the console, and how to start a program inside
// that person's session while keeping the caller's user id.
#pragma once

#include <string>
#include <vector>

#include "agent/lib/process.h"

namespace vlm {

// Where the console's owner is read from: the defaults are this computer's; tests point them at a
// tree of their own.
struct GuiSessionPlaces {
  // This system: the folder of the X display sockets; the console user owns the display's socket.
  std::string x11SocketDir = "/tmp/.X11-unix";
};

// The user id of the console's owner, or -1 when it cannot be read.
int consoleUID(const GuiSessionPlaces& places);

// How to start `program` with `args` in the GUI session of user `uid`, keeping this process's
// user id (the user's session gives the program the screen, the input and the clipboard).
ProcessSpec asUser(const GuiSessionPlaces& places, int uid, const std::string& program,
                   const std::vector<std::string>& args);

}  // namespace vlm
