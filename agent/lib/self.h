// The running program's own file.
#pragma once

#include <string>

namespace vlm {

// Remembers how the process was started, for ownPath(). Call first thing in main.
void rememberStart(const char* argv0);

// The running program's own path: argv[0] made absolute against the working directory at start
// (a leading "./" dropped first); the executable's path when argv[0] named no path; empty when
// neither is known.
std::string ownPath();

// The first command-line word as it was given to rememberStart.
std::string startWord();

}  // namespace vlm
