// The intake pipeline shared by the job kinds: verify, look up in the seen store, take the kind's
// lock, and start the runner on a task of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/job_commands.h"
#include "agent/base/config.h"
#include "agent/base/log.h"
#include "agent/jobs/envelope.h"
#include "agent/jobs/events.h"
#include "agent/jobs/locks.h"
#include "agent/jobs/seen.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"
#include "agent/lib/times.h"

namespace vlm {

// How the pipeline treats one kind that runs one command at a time. The kinds differ only in this
// data: their identifier, the seen-store prefix, the checks, the sender, the lock and its refusal.
template <class Cmd>
struct LockedKind {
  std::string_view word;        // "patch": starts the refusal line and names the task
  std::string_view idField;     // "target_id": the event member that names the job beside command_id
  std::string Cmd::*id;         // its value, also named in the refusal line
  std::string_view seenPrefix;  // "patch:"
  Error (*verify)(const Cmd&, std::string_view, WallTime);
  EventKind events;             // the sender of the kind's events
  JobLock& (*lock)();
  std::string_view busy;

  // An event `name` with the kind's identifiers.
  Event event(const Cmd& c, std::string_view name) const {
    Event e(name);
    e.setText(idField, c.*id).setText("command_id", c.command_id);
    return e;
  }
  // The key of the command's result in the seen store and among the kept results.
  std::string key(const Cmd& c) const { return std::string(seenPrefix) + c.command_id; }
  void send(const Context& ctx, const Config& config, Event e) const {
    sendEvent(events, ctx, config, std::move(e));
  }
};

// Takes the commands in list order. `run` (context, config, command, lock hold) runs on a task of
// `jobs` and releases the lock when it is done.
template <class Cmd, class Run>
void lockedIntake(TaskGroup& jobs, const Config& config, std::vector<Cmd> list, const LockedKind<Cmd>& kind,
                  Run run) {
  const Context& ctx = jobs.context();
  for (Cmd& cmd : list) {
    auto now = std::chrono::system_clock::now();
    if (Error e = kind.verify(cmd, config.device_id, now)) {
      logf("{} {} refused: {}", kind.word, cmd.*kind.id, e);
      kind.send(ctx, config, kind.event(cmd, "rejected").setText("reason", e.message()));
      continue;
    }
    std::string key = kind.key(cmd);
    if (alreadySeen(key, parseRFC3339(cmd.expires_at_utc), now)) {
      // Offered again: its answer goes at once if the server has not taken it yet, else nothing.
      (void)resendResult(kind.events, key);
      continue;
    }
    LockHold hold(kind.lock());
    if (!hold) {
      // The command stays marked as seen: the console sends a new one when it wants a retry. The
      // refusal is its answer, kept like a result.
      kind.send(ctx, config, kind.event(cmd, "rejected").setText("reason", kind.busy).keep(key, cmd.expires_at_utc));
      continue;
    }
    std::string name = fmt::format("{} {}", kind.word, cmd.*kind.id);
    auto task = std::make_shared<std::pair<Cmd, LockHold>>(std::move(cmd), std::move(hold));
    jobs.start(std::move(name), [config, task, run](const Context& c) { run(c, config, task->first, task->second); });
  }
}

}  // namespace vlm
