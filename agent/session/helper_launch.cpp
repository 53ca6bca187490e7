#include "agent/session/helper_launch.h"

#include <unistd.h>

#include "agent/base/helper_spec.h"
#include "agent/lib/fd.h"
#include "agent/lib/file.h"
#include "agent/lib/json.h"
#include "agent/lib/process.h"
#include "agent/lib/self.h"

namespace vlm {

HelperLauncher::HelperLauncher(const Context& owner, HelperLaunchParts parts)
    : parts_(std::move(parts)), watches_(owner) {
  // Calling an empty std::function throws, so startHelper relies on this default.
  if (!parts_.effectiveUID) parts_.effectiveUID = [] { return static_cast<int>(::geteuid()); };
}

Error HelperLauncher::startHelper(const Config& config, const std::string& session, const std::string& ticket,
                                  const std::string& mode, const std::string& technician, bool quiet) {
  int taken = places_.load();
  do {
    if (taken >= maxSessionProcesses)
      return errorf("{} sessions are already open on this Mac, the most at once", maxSessionProcesses);
  } while (!places_.compare_exchange_weak(taken, taken + 1));
  Error err = start(config, session, ticket, mode, technician, quiet);
  if (err) places_.fetch_sub(1);
  return err;
}

// Once the child runs, its place is given back when it exits.
Error HelperLauncher::start(const Config& config, const std::string& session, const std::string& ticket,
                            const std::string& mode, const std::string& technician, bool quiet) {
  std::string self = parts_.program.empty() ? ownPath() : parts_.program;
  if (self.empty()) return Error("cannot find executable path");

  ProcessSpec spec;
  spec.program = self;
  spec.args = {"remote-helper"};
  if (parts_.effectiveUID() == 0 && mode != "tools") {
    int uid = consoleUID(parts_.places);
    if (uid <= 0) return Error(nobodySignedIn);
    // The copy inside the helper app is what the person grants the screen and input rights to.
    std::string program = parts_.helperAppExe ? parts_.helperAppExe() : std::string();
    if (program.empty()) program = self;
    spec = asUser(parts_.places, uid, program, {"remote-helper"});
  }
  spec.in = Stdio::pipe;
  spec.out = Stdio::null;
  spec.err = Stdio::null;

  auto child = Process::start(spec);
  if (!child) return child.error();

  helperSpec record{config.server, session, ticket, mode, technician, quiet};
  // A failed write leaves the helper without a usable record: it says so in its log and exits.
  (void)writeAll(child->stdinPipe().get(), json::encode(record) + "\n");
  child->stdinPipe().reset();

  running_.fetch_add(1);
  idle_.changed();
  auto owned = std::make_shared<Process>(std::move(*child));
  bool watched = watches_.start("session process " + session, [this, owned](const Context& ctx) {
    if (owned->waitOrLeave(ctx)) {
      running_.fetch_sub(1);
      places_.fetch_sub(1);
      idle_.changed();
    } else {
      owned->release();
    }
  });
  if (!watched) owned->release();
  return {};
}

}  // namespace vlm
