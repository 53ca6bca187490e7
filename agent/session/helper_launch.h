// Starting a session process: the agent program again, with the single argument remote-helper,
// inside the signed-in person's GUI session when the session shows the screen. The service keeps
// only a count of the helpers it started that still run.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "agent/base/config.h"
#include "agent/base/gui_session.h"
#include "agent/lib/chan.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/tasks.h"

namespace vlm {

inline constexpr const char* nobodySignedIn =
    "nobody is signed in at this Mac: the screen can be shared once someone signs in";

// Session processes that run at once, at most. Each holds a screen source, an encoder and their
// buffers (some 25 MB), so a flood of orders must not start a helper for each.
inline constexpr int maxSessionProcesses = 4;

struct HelperLaunchParts {
  // The program to start; empty: this program's own file.
  std::string program;
  // The effective user id of this process.
  std::function<int()> effectiveUID;
  // Where the console's owner is read from.
  GuiSessionPlaces places;
  // The program file inside the screen-sharing helper app, or empty when that copy is unusable.
  std::function<std::string()> helperAppExe;
};

class HelperLauncher {
 public:
  // The exit watches run under `owner`; when it ends they stop watching and leave the helpers
  // running (a service restart does not end a session).
  HelperLauncher(const Context& owner, HelperLaunchParts parts);

  // Starts one helper and hands it its record; returns once the child runs, without waiting for
  // the session. While maxSessionProcesses helpers run (or are being started) it starts nothing
  // and says so.
  Error startHelper(const Config& config, const std::string& session, const std::string& ticket,
                    const std::string& mode, const std::string& technician, bool quiet);

  // Helpers started and not yet ended; any value above zero means a session is open.
  int running() const { return running_.load(); }
  // Ready while no helper runs.
  Waitable& idle() { return idle_; }

 private:
  Error start(const Config& config, const std::string& session, const std::string& ticket, const std::string& mode,
              const std::string& technician, bool quiet);

  HelperLaunchParts parts_;
  std::atomic<int> running_{0};
  // Helpers running or being started: what the limit counts, so that starts at once cannot pass it.
  std::atomic<int> places_{0};
  LevelSignal idle_{[this] { return running_.load() == 0; }};
  TaskGroup watches_;
};

}  // namespace vlm
