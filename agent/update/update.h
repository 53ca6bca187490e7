// Self-update: after every check-in the service compares the announced release with its own
// version, downloads a newer one (the release signature, the announced size and digest), and
// starts the downloaded program's own `install`, which puts it in place and restarts the daemon.
// Attempts are throttled, never made while a remote session is open, and reported on the control
// channel as "update_status" messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/checkin_answer.h"
#include "agent/base/config.h"
#include "agent/lib/clock.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"

namespace vlm {

namespace updateLimits {
using namespace std::chrono_literals;
// The whole download, from the request to the last byte.
inline constexpr auto downloadLimit = 600s;
// The wait after an attempt for one version: `retryWait` while it has had fewer than
// `attemptsBeforeLongWait` attempts, `longRetryWait` from then on.
inline constexpr auto retryWait = 3600s;
inline constexpr auto longRetryWait = 86'400s;
inline constexpr int attemptsBeforeLongWait = 4;
// Progress reports during a download: at most one per this time, and one when all bytes are in.
inline constexpr auto progressEvery = 1s;
// The local names of the two downloads in the data directory's `update` folder.
inline constexpr std::string_view agentDownload = "vellmor-agent-update";
inline constexpr std::string_view appDownload = "vellmor-remote-app";
}  // namespace updateLimits

inline constexpr const char* sessionOpenText = "a remote session is open on this computer";

// Whether version `a` is newer than `b`: the first three dot-separated parts compared as decimal
// numbers, a missing or non-numeric part counting as 0.
bool newer(std::string_view a, std::string_view b);

// True only in the daemon that launchd started (XPC_SERVICE_NAME is the daemon's label) running as
// root: an agent started from a terminal never replaces itself.
bool canSelfUpdate();

// The control-channel message about an update.
struct UpdateStatus {
  std::string type = "update_status";
  std::string stage;  // "waiting", "downloading", "installing" or "failed"
  std::string version;
  std::int64_t percent = 0;
  std::string error;  // empty when none
};
constexpr auto jsonFields(const UpdateStatus*) {
  using json::field;
  using S = UpdateStatus;
  return std::tuple{field("type", &S::type), field("stage", &S::stage), field("version", &S::version),
                    field("percent", &S::percent), field("error", &S::error)};
}

// Called with the percent done of a download.
using ProgressReport = std::function<void(std::int64_t percent)>;

// The download's progress counter: fed with the size of every piece written; reports when more
// than a second has passed since the last report (or since it was made), and whenever all bytes
// are in. Time is the clock's.
class progress {
 public:
  progress(Clock& clock, std::int64_t total, ProgressReport report);
  void write(std::size_t bytes);
  std::int64_t done() const { return done_; }

 private:
  Clock& clock_;
  std::int64_t total_;
  std::int64_t done_ = 0;
  Clock::time_point last_;
  ProgressReport report_;
};

// Downloads the described file from the server into `localName` in the data directory's `update`
// folder and checks it: the description first (before anything is fetched), then the release
// signature, then within 600 seconds the GET with the device's token, at most size + 1 bytes of the
// body streamed to disk while its SHA-256 is computed, and the byte count and digest. Gives the
// file's path; a download that failed or does not match is deleted, so a cut download is started
// again by the next attempt, never used.
Result<std::string> fetchSigned(const Context& ctx, const Config& config, const updateInfo& info,
                                std::string_view localName, const ProgressReport& report = {});

// Starts the downloaded program's `install` in a session of its own, its working directory the
// file's folder and its output in update.log of the data directory, and returns without waiting.
// The child is reaped on a task of `reaper`; when that group stops first, the child goes on. An
// installer that ends unsuccessfully while this process lives is told to `failed`, with its exit
// and the last line it wrote.
Error applyUpdate(const std::string& path, TaskGroup& reaper, std::function<void(const std::string& why)> failed = {});

// What the updater works with; tests replace the parts they watch.
struct UpdateParts {
  // Writes one message on the control channel; false when it was not delivered (nothing is queued).
  std::function<bool(const UpdateStatus&)> say;
  // The number of remote sessions open now.
  std::function<int()> runningHelpers;
  // None: the real check.
  std::function<bool()> canSelfUpdate;
  // None: the real applyUpdate.
  std::function<Error(const std::string& path)> applyUpdate;
};

// The attempt state of self-update, one per service process, kept only in memory.
class Updater {
 public:
  // Progress reports and the installer's reaping run on tasks under `owner`.
  Updater(const Context& owner, UpdateParts parts);

  // After every successful check-in, on the check-in loop's task: updates when `announced` is newer
  // than this agent and the throttle and the open sessions allow it.
  void maybeUpdate(const Context& ctx, const Config& config, const std::optional<updateInfo>& announced);

  // Update-now: the next check-in may try at once.
  void clearLastUpdateCheck();

  // Sends one status message on the control channel.
  void updateSay(std::string stage, std::string version, std::int64_t percent, std::string error);

 private:
  UpdateParts parts_;
  // Guards the attempt state; update-now may clear it from another task.
  std::mutex mu_;
  std::optional<Clock::time_point> next_;
  std::map<std::string, int> attempts_;
  // Last: its tasks use the parts above, so it stops first.
  TaskGroup tasks_;
};

}  // namespace vlm
