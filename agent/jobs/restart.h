// Restart prompts: the console asks for a restart by a deadline, and the signed-in person would be
// asked through the hub. Nothing registers with the hub on this system and the timed restart is
// not available here, so every valid prompt ends in one "failed" event.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agent/base/job_commands.h"
#include "agent/base/config.h"
#include "agent/jobs/envelope.h"
#include "agent/lib/chan.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/tasks.h"

namespace vlm {

// What the person answered: "now", "later" or "none", and who answered.
struct RestartAnswer {
  std::string answer;
  std::string user;
};

// Who can be asked about a restart: the hub in the service, a fake in tests.
class RestartAsker {
 public:
  virtual ~RestartAsker() = default;
  // Whether any user-facing process could be asked.
  virtual bool anyone() = 0;
  // Asks, and waits for the answer: "now", "later" or "none".
  virtual RestartAnswer askRestart(const Context& ctx, const std::string& promptID, const std::string& reason,
                                        std::chrono::system_clock::time_point deadline, bool mayDefer) = 0;
};

// Restarts the computer after `delaySeconds` with a warning `notice`.
using RestartOperation = std::function<Error(int delaySeconds, const std::string& notice)>;

// This system's restart operation: always "restart prompts are available on Windows only".
Error restartComputer(int delaySeconds, const std::string& notice);

// Outcomes of a prompt.
inline constexpr std::string_view restartingNoUser = "restarting_no_user";    // nobody to ask
inline constexpr std::string_view restartingDeadline = "restarting_deadline";  // the deadline passed
inline constexpr std::string_view restartingAsked = "restarting_asked";        // the person said "now"
inline constexpr std::string_view restartFailed = "failed";                    // the restart was refused

// Seconds of warning before the restart of each outcome.
inline constexpr int noUserDelay = 60;
inline constexpr int deadlineDelay = 300;

// Handles one verified prompt: decides the outcome, calls `restart`, and when that fails posts the
// "failed" event and gives "failed".
std::string runRestartPrompt(const Context& ctx, const Config& config, RestartAsker& asker,
                             const RestartOperation& restart, const RestartPrompt& prompt);

// The intake of restart prompts: each verified prompt that is not in progress already runs on a
// task of `jobs`.
void handleRestarts(TaskGroup& jobs, const Config& config, std::vector<RestartPrompt> commands, RestartAsker& asker,
                    RestartOperation restart = restartComputer);

}  // namespace vlm
