/*
 * Asks the person at the computer about a restart until there is an answer, nobody to ask, or the
 * deadline has come, then calls the restart operation. handleRestarts verifies each prompt and
 * gives it a task of its own, so different prompts can be open together. The shared set of IDs
 * keeps one prompt from being handled twice at the same time.
 */
#include "agent/jobs/restart.h"

#include <mutex>
#include <set>

#include "agent/base/log.h"
#include "agent/jobs/events.h"
#include "agent/jobs/intake.h"
#include "agent/lib/times.h"

namespace vlm {

using namespace std::chrono_literals;

namespace {

// After a postponement the person is asked again this much later (or at the deadline).
constexpr auto deferWait = 1h;

// The prompt IDs whose prompt is being handled: a prompt delivered again meanwhile is skipped.
struct InProgress {
  std::mutex mu;
  std::set<std::string, std::less<>> ids;

  // Returns false when the ID is already in the set; looking and adding are one step under the
  // mutex.
  bool enter(const std::string& id) {
    std::lock_guard lock(mu);
    return ids.insert(id).second;
  }
  void leave(const std::string& id) {
    std::lock_guard lock(mu);
    ids.erase(id);
  }
};

InProgress& inProgress() {
  static InProgress set;
  return set;
}

Event restartEventFor(const RestartPrompt& p, std::string_view name) {
  Event e(name);
  e.setText("prompt_id", p.prompt_id);
  return e;
}

}  // namespace

// Always fails, so a prompt that uses it as its restart operation ends in a "failed" event.
Error restartComputer(int, const std::string&) { return Error("restart prompts are available on Windows only"); }

std::string runRestartPrompt(const Context& ctx, const Config& config, RestartAsker& asker,
                             const RestartOperation& restart, const RestartPrompt& prompt) {
  Clock& clock = ctx.clock();
  auto deadline = parseRFC3339(prompt.deadline_utc).value_or(std::chrono::system_clock::time_point{});
  // Counting goes on from the deferrals already used: with 1 used and a maximum of 3, "later" is
  // accepted twice more.
  std::int64_t defers = prompt.defers_used;
  std::string reason = prompt.reason.empty() ? "Complete approved updates" : prompt.reason;
  std::string user;

  std::string_view outcome;
  int delay = 0;
  for (;;) {
    auto now = clock.wallNow();
    if (now >= deadline) {
      outcome = restartingDeadline;
      delay = deadlineDelay;
      break;
    }
    if (!asker.anyone()) {
      outcome = restartingNoUser;
      delay = noUserDelay;
      break;
    }
    bool mayDefer = defers < prompt.defers_max;
    RestartAnswer answer = asker.askRestart(ctx, prompt.prompt_id, reason, deadline, mayDefer);
    user = answer.user;
    if (answer.answer == "later" && mayDefer) {
      ++defers;
      // With 20 minutes left the wait is 20 minutes, not an hour, and the next pass then takes the
      // deadline branch.
      auto wait = std::min<Clock::duration>(deadline - now, deferWait);
      // If the wait is cut short, the prompt ends without a restart and without an event.
      if (sleepFor(ctx, wait)) return std::string(restartFailed);
      continue;
    }
    // Any answer but "now" counts as nobody having answered, including a "later" that is no longer
    // allowed.
    outcome = answer.answer == "now" ? restartingAsked : restartingNoUser;
    delay = noUserDelay;
    break;
  }

  std::string notice = fmt::format("{}. This computer restarts in {} seconds.", reason, delay);
  if (Error e = restart(delay, notice)) {
    restartEvent(ctx, config,
                 restartEventFor(prompt, "failed")
                     .setText("reason", e.message())
                     .setInt("defers_used", defers)
                     .setText("user", user));
    return std::string(restartFailed);
  }
  return std::string(outcome);
}

void handleRestarts(TaskGroup& jobs, const Config& config, std::vector<RestartPrompt> commands, RestartAsker& asker,
                    RestartOperation restart) {
  const Context& ctx = jobs.context();
  for (RestartPrompt& p : commands) {
    if (Error e = verifyRestart(p, config.device_id, ctx.clock().wallNow())) {
      logf("restart prompt {} refused: {}", p.prompt_id, e);
      restartEvent(ctx, config, restartEventFor(p, "rejected").setText("reason", e.message()));
      continue;
    }
    // Entered before the task starts, so a second copy in the same list is skipped as well.
    if (!inProgress().enter(p.prompt_id)) continue;
    std::string name = "restart prompt " + p.prompt_id;
    // The task has its own config and prompt but only a reference to the asker, which must outlive
    // it. The name is built earlier because the prompt is moved here.
    jobs.start(std::move(name), [config, p = std::move(p), &asker, restart](const Context& run) {
      runRestartPrompt(run, config, asker, restart, p);
      // Frees the ID, so the same prompt can be handled again if it is delivered later.
      inProgress().leave(p.prompt_id);
    });
  }
}

}  // namespace vlm
