// The launchd daemon: its fixed places, the one launchctl function, the daemon's state, and the
// pieces of installing and removing the agent (install, uninstall and mayUninstallLocally are
// declared in roles.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/lib/chan.h"
#include "agent/lib/error.h"
#include "agent/lib/run.h"

namespace vlm {

inline constexpr const char* daemonLabel = "com.vellmor.agent";
inline constexpr const char* daemonTarget = "system/com.vellmor.agent";

// Starts a program in a session of its own and does not wait for it, so that it outlives this
// process.
using DetachedStarter = std::function<Error(const std::string& program, const std::vector<std::string>& args)>;

// The places, tools and process seams the service code works on: realServiceSystem() in the
// program's roles, a temporary tree and recorders in tests.
struct ServiceSystem {
  std::string installDir = "/Library/Application Support/Vellmor";
  std::string plistPath = "/Library/LaunchDaemons/com.vellmor.agent.plist";
  std::string launchctlProgram = "/bin/launchctl";
  std::string xattrProgram = "/usr/bin/xattr";
  // Runs launchctl and xattr (combined output).
  Runner* runner = nullptr;
  DetachedStarter startDetached;
  // Ends the running service as a stop signal would: it stops in order and the process returns
  // from main with status 0. Set by the service while it runs; empty elsewhere.
  std::function<void()> endService;
  // How long enrolment measures the processor for its report.
  std::chrono::milliseconds enrolSample{1000};
  // The demo's agent: the server's uninstall order logs what it would remove and run, and the
  // service goes on.
  bool dryRun = false;

  // The installed program: `vellmor-agent` in the install folder.
  std::string installedProgram() const { return installDir + "/vellmor-agent"; }
};

// This Mac's places and tools, the system runner, a real detached start and the build's dry-run
// setting; no endService.
ServiceSystem realServiceSystem();


// Really starts a program in a new session of its own, its standard streams on /dev/null, and gives
// its process ID; the caller reaps it or ends before it.
Result<pid_t> startInNewSession(const std::string& program, const std::vector<std::string>& args);

// Runs launchctl with `args`; gives its trimmed combined output and the run's error.
RunResult launchctl(const ServiceSystem& sys, const std::vector<std::string>& args);

// "not installed", "installed, not running", the daemon's launchd state (e.g. "running"), or
// "installed" when launchd names none.
std::string serviceState(const ServiceSystem& sys);

// The daemon definition: runs the installed program with "run", kept alive by launchd, with its
// output in launchd.log of the data directory.
std::string plistText(const ServiceSystem& sys);

// Copies `source` over `destination` through "<destination>.new" (mode 0755) and a rename, so the
// running program can be replaced; the ".new" file is removed when copying fails.
Error copyFile(const std::string& source, const std::string& destination);

// The uninstall-code hash as the server stores it: lower-case hex SHA-256 of the salt followed by
// the code trimmed and in upper case; empty for an empty code.
std::string codeHash(const std::string& code);

// The server's uninstall order: removes the definition, the program and the data directory, has a
// detached shell boot the daemon out two seconds later, waits five seconds and ends the service,
// whose process then exits with status 0. Asks for no uninstall code.
void remoteUninstall(const Context& ctx, const ServiceSystem& sys);

}  // namespace vlm
