#include <iostream>
#include <iterator>

#include "agent/base/installer_token.h"
#include "agent/base/log.h"
#include "agent/core/cli.h"
#include "agent/core/launchd_service.h"
#include "agent/core/roles.h"
#include "agent/lib/self.h"
#include "agent/services/macui.h"
#include "agent/session/remote.h"
#include "build_settings.h"

namespace vlm {


int statusCommand(const ServiceSystem& sys) {
  std::cout << productTitle << " " << VELLMOR_VERSION << "\n";
  std::cout << "Service: " << serviceState(sys) << "\n";
  if (auto config = loadConfig()) {
    std::cout << "Server:  " << config->server << "\n";
    std::cout << "Device:  " << config->device_id << "\n";
  } else {
    std::cout << "Enrollment: none found (or not readable without administrator rights)\n";
  }
  return 0;
}

int macUIMain(const std::vector<std::string>& args) { return macUICommand(args, std::cout); }

int reportCommand() {
  auto text = reportText(std::chrono::seconds(1));
  if (!text) return exitWith(text.error());
  std::cout << *text << std::flush;
  return 0;
}

// An empty token falls back to the one taken from the program's own file name. With pauseAtEnd the
// error is printed before the pause, so it can be read while the window is still open.
int installCommand(const ServiceSystem& sys, const std::string& token, const std::string& server, bool pauseAtEnd) {
  Error err = install(sys, server, token.empty() ? tokenFromName(ownPath()) : token);
  if (pauseAtEnd) {
    if (err) printError(err);
    pause();
  }
  return exitWith(err);
}

int uninstallCommand(const ServiceSystem& sys, const std::string& code, bool pauseOnError, bool fromService) {
  Error err;
  auto config = loadConfig();
  if (!config || fromService) {
    err = uninstall(sys);
  } else {
    // Asked before anything is removed, so a refused code leaves the installation whole.
    err = mayUninstallLocally(&*config, code);
    if (!err) err = uninstall(sys);
  }
  if (err && pauseOnError) {
    printError(err);
    pause();
  }
  return exitWith(err);
}

Error runSetup(const ServiceSystem& sys) {
  Error err = install(sys, VELLMOR_DEFAULT_SERVER, tokenFromName(ownPath()));
  pause();
  return err;
}

// Standard input is read to its end before decoding, so the starter must close its side. A session
// that fails is only logged; the command itself still returns no error.
Error remoteHelperCommand() {
  logToFile();
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  helperSpec spec;
  if (json::decode(input, spec) || spec.Session.empty())
    return Error("remote-helper is started by the agent, not by hand");
  Error err = runHelper(Context::background(), spec);
  if (err) logf("remote session {} ended with an error: {}", spec.Session, err);
  else logf("remote session {} ended", spec.Session);
  return {};
}

}  // namespace vlm
