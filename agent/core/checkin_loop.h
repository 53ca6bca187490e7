// The check-in loop: posts the report on the server's schedule, hands each job list of the answer
// to its intake, and backs off through failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/checkin_answer.h"
#include "agent/base/config.h"
#include "agent/base/config_store.h"
#include "agent/inventory/report.h"
#include "agent/inventory/watched.h"
#include "agent/lib/chan.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"

namespace vlm {


// Where the check-in answer's parts go; the service builds it (runService) and tests fill in what
// they watch. A list without an intake is dropped. Each intake runs on a task of `jobs`, the group
// that outlives the check-in loop's turn (the service's job group), and starts its jobs there too.
// Each gets the configuration snapshot of its check-in.
struct CheckinIntakes {
  template <class Cmd>
  using Intake = std::function<void(TaskGroup& jobs, const Config&, std::vector<Cmd>)>;
  std::function<void(TaskGroup& jobs, const Config&, std::vector<ScriptCommand>, std::vector<std::string> cancels)>
      scripts;
  Intake<DiscoverCommand> discover;
  Intake<UpdatesCommand> updates;  // update installs
  Intake<PatchCommand> patch;      // OS patches, from the same list
  Intake<FileCommand> files;
  Intake<AppsCommand> apps;
  Intake<RestartPrompt> restarts;
  // Where the intakes run; none drops every job list.
  TaskGroup* jobs = nullptr;
  // The watch list; called on every successful check-in, also with an absent one.
  std::function<void(const json::Raw& watch)> setWatch;
  // The watch results that every report carries; none gives the collector's own (nothing).
  std::function<WatchResults()> watched;
  // After each successful check-in, in the loop's task.
  std::function<void(const Context&, const Config&, const std::optional<updateInfo>&)> maybeUpdate;
  std::function<void(const Context&, const Config&, const std::optional<updateInfo>&)> ensureHelperApp;
  // On update-now: forget when updates were last checked.
  std::function<void()> clearLastUpdateCheck;
  // Started by runLoop on a task of the loop's group.
  std::function<void(const Context&, const ConfigStore&)> controlLoop;
};

// What one check-in gave.
struct CheckinResult {
  std::int64_t interval = 0;
  std::optional<updateInfo> agent;
  Error err;
};

// Posts the report, acts on the answer (watch list, escrowed keys, uninstall protection, job
// lists) and gives the interval and release. A 401 answer is tokenRejected. A changed uninstall
// protection is published in `config` and saved.
CheckinResult checkin(const Context& ctx, ConfigStore& config, const Report& report, CheckinIntakes& intakes);

// The loop's timing: the accepted interval and the failure and rejection counts.
class CheckinSchedule {
 public:
  static constexpr std::chrono::seconds firstInterval{60};
  static constexpr std::chrono::seconds minInterval{30};
  static constexpr std::chrono::seconds maxInterval{3600};
  static constexpr std::chrono::seconds sampleSpent{10};
  static constexpr std::chrono::seconds rejectedWait{1800};
  static constexpr std::chrono::seconds failureStep{30};
  static constexpr std::chrono::seconds maxFailureWait{600};
  static constexpr std::uint32_t successJitterMs = 5000;
  static constexpr std::uint32_t failureJitterMs = 15000;

  // `random(n)` gives a number in [0, n).
  explicit CheckinSchedule(std::function<std::uint32_t(std::uint32_t)> random);

  // The wait before the next check-in after this outcome; logs as the outcome requires.
  std::chrono::milliseconds next(const CheckinResult& result);

  std::chrono::seconds interval() const { return interval_; }
  int failures() const { return failures_; }
  int rejections() const { return rejections_; }

 private:
  std::function<std::uint32_t(std::uint32_t)> random_;
  std::chrono::seconds interval_ = firstInterval;
  int failures_ = 0;
  int rejections_ = 0;
};

// What runLoop works with; tests replace the randomness, the report and the check-in (and root the
// context on a fake clock).
struct LoopParts {
  std::function<std::uint32_t(std::uint32_t)> random;
  std::function<Report(std::chrono::milliseconds sample, const Context&)> collect;
  std::function<CheckinResult(const Context&, ConfigStore&, const Report&)> checkin;
};

// Checks in until `ctx` ends: at once first, then on the schedule, or at once on report-now or
// update-now. The loop is the only writer of `config`.
void runLoop(const Context& ctx, ConfigStore& config, CheckinIntakes& intakes, LoopParts parts = {});

// Stops `group` within `limit` and logs each task that outlived it by name.
void stopGroup(TaskGroup& group, Clock::duration limit);

}  // namespace vlm
