// A Runner that answers from a table instead of running programs, recording every call.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/lib/run.h"

namespace vlm::test {

// A recorded tool output from tests/inventory/data.
inline std::string sample(const std::string& name) {
  std::ifstream in(std::string(VELLMOR_TEST_DATA) + "/" + name);
  if (!in) throw std::runtime_error("missing test data " + name);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FakeRunner final : public Runner {
 public:
  struct Call {
    std::chrono::milliseconds limit;
    std::string command;  // program and arguments joined by blanks
  };

  // The command line is the program and its arguments joined by blanks.
  void answer(const std::string& commandLine, std::string out, Error err = {}) {
    std::lock_guard lock(mu_);
    replies_[commandLine] = [out = std::move(out), err] { return RunResult{out, err, err ? 1 : 0}; };
  }
  // A tool that exceeded its limit: killed, no output, the time-out error.
  void timeOut(const std::string& commandLine) { answer(commandLine, "", errors::timeout); }
  // A reply computed when the tool runs (it may block, to stand for a slow tool).
  void answerWith(const std::string& commandLine, std::function<RunResult()> reply) {
    std::lock_guard lock(mu_);
    replies_[commandLine] = std::move(reply);
  }

  RunResult runTool(const Context&, const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& how) override {
    std::chrono::milliseconds limit = how.limit.value_or(std::chrono::milliseconds::zero());
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    std::function<RunResult()> reply;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({limit, line});
      auto it = replies_.find(line);
      if (it != replies_.end()) reply = it->second;
    }
    // Anything not in the table is missing from this machine.
    if (!reply) return {"", Error("exec: \"" + program + "\": executable file not found in $PATH")};
    return reply();
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int count(const std::string& commandLine) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_)
      if (c.command == commandLine) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::function<RunResult()>> replies_;
  std::vector<Call> calls_;
};

// The tool answers of a healthy Apple-silicon Mac on macOS 14.5.
inline void answerLikeAMac(FakeRunner& r) {
  r.answer("/usr/sbin/scutil --get ComputerName", "Jane's MacBook Pro\n");
  r.answer("system_profiler SPHardwareDataType", sample("system_profiler_m2.txt"));
  r.answer("/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate", "Firewall is enabled. (State = 1)\n");
  r.answer("sw_vers -productName", "macOS\n");
  r.answer("sw_vers -productVersion", "14.5\n");
  r.answer("sw_vers -buildVersion", "23F79\n");
  r.answer("uname -m", "arm64\n");
  r.answer("defaults read /Library/Preferences/com.apple.SoftwareUpdate AutomaticCheckEnabled", "1\n");
  r.answer("defaults read /Library/Preferences/com.apple.SoftwareUpdate AutomaticDownload", "0\n");
  r.answer("defaults read /Library/Preferences/com.apple.SoftwareUpdate AutomaticallyInstallMacOSUpdates", "0\n");
  r.answer("defaults read /Library/Preferences/com.apple.SoftwareUpdate CriticalUpdateInstall", "1\n");
  r.answer("stat -f %Su /dev/console", "jane\n");
  r.answer("fdesetup status", sample("fdesetup_on.txt"));
  r.answer("softwareupdate -l", sample("softwareupdate_two.txt"));
  r.answer("/usr/sbin/networksetup -listallhardwareports", sample("networksetup_ports.txt"));
  r.answer("/usr/bin/pmset -g", sample("pmset_desktop.txt"));
}

}  // namespace vlm::test
