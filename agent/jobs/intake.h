// The intake pipeline shared by the job kinds: decode, verify, look up in the seen store, take the
// kind's lock, and start the runner on a task of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/checkin_answer.h"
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

// The command of kind Cmd in `raw`; none when it does not decode or carries another type.
template <class Cmd>
std::optional<Cmd> decodeCommand(const json::Raw& raw) {
  Cmd c;
  if (raw.text.empty() || json::decode(raw.text, c)) return std::nullopt;
  if (c.type != Cmd::kindType) return std::nullopt;
  return c;
}

// How the pipeline treats one kind that runs one command at a time.
template <class Cmd>
struct LockedKind {
  std::string_view word;        // "patch": starts the refusal line
  std::string Cmd::*logID;      // the ID named in the refusal line
  std::string_view seenPrefix;  // "patch:"
  Error (*verify)(const Cmd&, std::string_view, WallTime);
  Event (*event)(const Cmd&, std::string_view name);  // an event with the kind's identifiers
  void (*send)(const Context&, const Config&, Event);
  JobLock& (*lock)();
  std::string_view busy;
  EventKind events;
};

// Takes the commands in list order. `run` (context, config, command, lock hold) runs on a task of
// `jobs` and releases the lock when it is done.
template <class Cmd, class Run>
void lockedIntake(TaskGroup& jobs, const Config& config, const JobList& list, const LockedKind<Cmd>& kind,
                  Run run) {
  const Context& ctx = jobs.context();
  for (const json::Raw& raw : list) {
    auto cmd = decodeCommand<Cmd>(raw);
    if (!cmd) continue;
    auto now = std::chrono::system_clock::now();
    if (Error e = kind.verify(*cmd, config.device_id, now)) {
      logf("{} {} refused: {}", kind.word, (*cmd).*kind.logID, e);
      kind.send(ctx, config, kind.event(*cmd, "rejected").setText("reason", e.message()));
      continue;
    }
    std::string key = std::string(kind.seenPrefix) + cmd->command_id;
    if (alreadySeen(key, parseRFC3339(cmd->expires_at_utc), now)) {
      // Offered again: the server has not taken its answer yet.
      (void)resendResult(kind.events, key);
      continue;
    }
    LockHold hold(kind.lock());
    if (!hold) {
      // The command stays marked as seen: the console sends a new one when it wants a retry. The
      // refusal is its answer, kept like a result.
      kind.send(ctx, config, kind.event(*cmd, "rejected").setText("reason", kind.busy).keep(key, cmd->expires_at_utc));
      continue;
    }
    std::string name = fmt::format("{} {}", kind.word, (*cmd).*kind.logID);
    auto task = std::make_shared<std::pair<Cmd, LockHold>>(std::move(*cmd), std::move(hold));
    jobs.start(std::move(name), [config, task, run](const Context& c) { run(c, config, task->first, task->second); });
  }
}

}  // namespace vlm
