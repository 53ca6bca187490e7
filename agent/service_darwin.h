// The launchd daemon: its fixed places, the one launchctl function, and the daemon's state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/lib/error.h"
#include "agent/lib/process.h"

namespace vlm {

inline constexpr const char* daemonLabel = "com.vellmor.agent";
inline constexpr const char* daemonTarget = "system/com.vellmor.agent";

// Runs a program and gives its combined standard output and error, and the run's error.
using ToolRunner = std::function<RunResult(const std::string& program, const std::vector<std::string>& args)>;

// The places and the tool runner the service code works on: the real ones in the program, a
// temporary tree and a recording runner in tests.
struct ServiceSystem {
  std::string installDir = "/Library/Application Support/Vellmor";
  std::string plistPath = "/Library/LaunchDaemons/com.vellmor.agent.plist";
  std::string launchctlProgram = "/bin/launchctl";
  ToolRunner runTool;
};

// The process's service system; tests replace its members before using the functions below.
ServiceSystem& serviceSystem();

// The runner that really runs programs, collecting combined output.
RunResult runCombined(const std::string& program, const std::vector<std::string>& args);

// Runs launchctl with `args`; gives its trimmed combined output and the run's error.
RunResult launchctl(const std::vector<std::string>& args);

// "not installed", "installed, not running", the daemon's launchd state (e.g. "running"), or
// "installed" when launchd names none.
std::string serviceState();

}  // namespace vlm
