// Process entry: picks the role from the program's file name and the first argument, parses the
// role's flags and runs it.
#include <iostream>
#include <string>
#include <vector>

#include "agent/base/installer_token.h"
#include "agent/base/patterns.h"
#include "agent/core/cli.h"
#include "agent/core/launchd_service.h"
#include "agent/core/roles.h"
#include "agent/lib/self.h"
#include "agent/lib/text.h"
#include "build_settings.h"

namespace vlm {
namespace {

using Args = std::vector<std::string>;

int noArguments(const std::string& program) {
  std::string base(baseName(program));
  if (isSOS(program)) {
    if (Error err = runSOS(VELLMOR_DEFAULT_SERVER, "", false, false)) {
      sosFail(err);
      return 1;
    }
    return 0;
  }
  if (!tokenFromName(program).empty()) {
    if (Error err = runSetup(realServiceSystem())) {
      printError(err);
      pause();
      return 1;
    }
    return 0;
  }
  std::cout << longHelp(base);
  pause();
  return 2;
}

int install(const Args& args) {
  FlagSet flags("install");
  flags.text("token", "", "the organization's enrollment token from the admin portal");
  flags.text("server", VELLMOR_DEFAULT_SERVER, "the Vellmor server");
  flags.boolean("pause", "keep the window open at the end");
  if (auto status = flags.parseOrExit(args)) return *status;
  return installCommand(realServiceSystem(), flags.get("token"), flags.get("server"), flags.isTrue("pause"));
}

int uninstall(const Args& args) {
  FlagSet flags("uninstall");
  flags.text("code", "", "the client's uninstall code (needed while the agent is protected)");
  flags.boolean("pause", "keep the window open at the end");
  flags.boolean("from-service", "");
  if (auto status = flags.parseOrExit(args)) return *status;
  return uninstallCommand(realServiceSystem(), flags.get("code"), flags.isTrue("pause"), flags.isTrue("from-service"));
}

int sos(const Args& args) {
  FlagSet flags("sos");
  flags.text("server", VELLMOR_DEFAULT_SERVER, "the Vellmor server");
  flags.text("resume", "", "");
  flags.boolean("keep", "");
  flags.boolean("staged", "");
  if (auto status = flags.parseOrExit(args)) return *status;
  std::string resume = flags.get("resume");
  // A malformed resume value is dropped without a word.
  if (!resume.empty() && !matches(Pattern::sosResume, resume)) resume.clear();
  return exitWith(runSOS(flags.get("server"), resume, flags.isTrue("keep"), flags.isTrue("staged")));
}

// Commands without flags still refuse flags they do not know, and answer -h.
int noFlags(const std::string& command, const Args& args) {
  FlagSet flags(command);
  if (auto status = flags.parseOrExit(args)) return *status;
  return -1;
}

int dispatch(const std::string& command, const Args& args) {
  if (command == "-v" || command == "version" || command == "--version") {
    std::cout << VELLMOR_VERSION << "\n";
    return 0;
  }
  if (command == "install") return install(args);
  if (command == "uninstall") return uninstall(args);
  if (command == "sos") return sos(args);
  if (command == "mac-ui") return macUIMain(args);
  if (command == "tray") return exitWith(Error("the chat icon is available on Windows only"));
  if (command == "chat-window") return exitWith(Error("the chat box is available on Windows only"));
  if (command == "run" || command == "status" || command == "report" || command == "setup" ||
      command == "remote-helper") {
    if (int status = noFlags(command, args); status >= 0) return status;
    // The service has stopped every task it started before it returns.
    if (command == "run") return exitWith(runService());
    if (command == "status") return statusCommand(realServiceSystem());
    if (command == "report") return reportCommand();
    if (command == "remote-helper") return exitWith(remoteHelperCommand());
    // runSetup's own wait comes before the error is known: the error line gets a wait of its own,
    // so that a window opened for the installer stays until the person has read why.
    Error err = runSetup(realServiceSystem());
    if (err) {
      printError(err);
      pause();
    }
    return exitWith(err);
  }
  std::cerr << shortUsage();
  return 2;
}

}  // namespace
}  // namespace vlm

int main(int argc, char** argv) {
  // main() already runs on the process's first thread, where the dialog code of `mac-ui` must
  // stay: nothing moves it, so no pinning is needed here.
  vlm::rememberStart(argc > 0 ? argv[0] : "");
  vlm::compilePatterns();
  if (argc < 2) return vlm::noArguments(argc > 0 ? argv[0] : "");
  return vlm::dispatch(argv[1], vlm::Args(argv + 2, argv + argc));
}
