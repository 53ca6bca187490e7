// The entries of the agent's roles that the command line dispatches to. Those of subsystems that
// are not built yet end with notBuilt (see unbuilt.cpp); each subsystem replaces its stubs.
#pragma once

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/helper_spec.h"
#include "agent/inventory/collect.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/sos/sos.h"

namespace vlm {

struct ServiceSystem;

// "this command is not built into this agent yet"
extern const Error notBuilt;

// ---- Roles of this folder's command line ----

// `status`: the product line, the service line and the enrolment lines; always status 0.
int statusCommand(const ServiceSystem& sys);
// `report`: the inventory report as indented JSON.
int reportCommand();
// `install` with its flags.
int installCommand(const ServiceSystem& sys, const std::string& token, const std::string& server, bool pauseAtEnd);
// `uninstall` with its flags.
int uninstallCommand(const ServiceSystem& sys, const std::string& code, bool pauseOnError, bool fromService);
// `setup`, and the no-argument start of a downloaded installer: install with the default server and
// the program's own token, then pause.
Error runSetup(const ServiceSystem& sys);

// ---- Entries of other parts of the agent ----

// The service: check in until SIGINT or SIGTERM. Its composition root: it builds the real parts.
Error runService();
// Installs (or re-installs) the daemon, enrolling when a token is given.
Error install(const ServiceSystem& sys, const std::string& server, const std::string& token);
// Removes the agent from this computer.
Error uninstall(const ServiceSystem& sys);
// No error when this computer's uninstall protection lets the code (or none) remove the agent.
Error mayUninstallLocally(const Config* config, const std::string& code);
// Support mode (runSOS) and how it reports a failure to the person (sosFail) are in agent/sos.
// The dialog process; returns the exit status.
int macUIMain(const std::vector<std::string>& args);

// `remote-helper`: reads the helperSpec from standard input and runs the session.
Error remoteHelperCommand();

}  // namespace vlm
