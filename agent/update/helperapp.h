// The screen-sharing helper app, "Vellmor Remote.app": a bundle around a signed copy of the agent
// program, so that the permissions the person grants name that app. The service builds it after a
// check-in that announces a helper-app release of its own version; session and dialog processes
// start from its executable while it is present and current.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/checkin_answer.h"
#include "agent/base/config.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/run.h"

namespace vlm {

// Where the bundle lives and what checks its signature; tests point these at a temporary tree and
// a recording runner.
struct HelperAppPlaces {
  std::string installDir = "/Library/Application Support/Vellmor";
  std::string codesignProgram = "/usr/bin/codesign";
  // Runs codesign; none: the system runner.
  Runner* runner = nullptr;

  std::string bundle() const { return installDir + "/Vellmor Remote.app"; }
};

// The two files of the bundle that the agent writes. They are the ones the release build signed the
// executable with, byte for byte; any other byte and the signature check fails.
extern const std::string_view helperInfoPlist;
extern const std::string_view helperCodeResources;

// The executable inside the bundle: Contents/MacOS/vellmor-agent.
std::string helperAppExePath(const HelperAppPlaces& places = {});
// helper-app.txt in the data directory: "<agent version> <lower-case SHA-256>\n".
std::string helperAppMark();
// The executable's path when the bundle is usable (the mark names this agent's version and the
// executable exists with an execute bit), else empty.
std::string helperAppExe(const HelperAppPlaces& places = {});

// Builds the bundle around `file` beside the live one (".new"), checks its signature with
// `codesign --verify --strict`, and swaps it in, keeping the previous one as ".old" until the new one
// is in place. A failed check gives appErr with the tool's output and leaves the live bundle alone.
Error installHelperApp(const std::string& file, const HelperAppPlaces& places = {},
                       const Context& ctx = Context::background());

// What ensureHelperApp works with.
struct HelperAppParts {
  HelperAppPlaces places;
  // The number of remote sessions open now.
  std::function<int()> runningHelpers;
  // The effective user id of this process; none: the real one.
  std::function<int()> effectiveUID;
};

// After every successful check-in, on the check-in loop's task, right after the self-update step:
// builds the bundle when the announced helper app (`announced->app`) is of this agent's version and
// differs from the mark, as root and while no session is open. Every failure is logged and leaves
// the previous bundle in place.
void ensureHelperApp(const Context& ctx, const Config& config, const std::optional<updateInfo>& announced,
                     const HelperAppParts& parts);

}  // namespace vlm
