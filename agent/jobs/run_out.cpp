/*
 * Runs a program until it ends or its time limit passes, and returns what it wrote. The pump
 * appends the output under a mutex while the caller waits first for the pipe to close, then for
 * the exit. Both waits share one limited context; when either fails, the child is killed, given a
 * short drain and reaped.
 */
#include "agent/jobs/run_out.h"

#include <signal.h>

#include <mutex>

#include "agent/jobs/output.h"
#include "agent/lib/process.h"


namespace vlm {

using namespace std::chrono_literals;

namespace {
// After a kill, how long the output may take to close before it is abandoned.
constexpr auto drainAfterKill = 1s;
}  // namespace

OutResult runOut(std::chrono::milliseconds limit, const std::vector<std::string>& extraEnv, const std::string& program,
                 const std::vector<std::string>& args, const Context& ctx) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.newGroup = true;
  spec.in = Stdio::null;
  spec.out = Stdio::pipe;
  spec.mergeErr = true;
  if (!extraEnv.empty()) {
    std::vector<std::string> env = environment();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    spec.env = std::move(env);
  }
  auto proc = Process::start(spec);
  if (!proc) return {"", -1, proc.error()};

  std::mutex mu;
  std::string output;
  OutputPump pump(std::move(proc->stdoutPipe()), [&](std::string_view data) {
    std::lock_guard lock(mu);
    output.append(data);
  });
  auto [limited, cancel] = withTimeout(ctx, limit);
  bool closed = pump.awaitClosed(limited);
  // Stands as the failure when the output did not close in time; otherwise the wait below replaces
  // it.
  Result<ExitStatus> status = fail(limited.err());
  if (closed) status = proc->wait(limited);
  if (!status) {
    (void)proc->kill(SIGKILL);
    // A fresh context, because `limited` may have ended already and would cut the drain short.
    pump.awaitClosed(Context::background(), drainAfterKill);
    pump.stop();
    (void)proc->wait();
    // Tells the two ends apart: `ctx` is done only when the caller's own context ended, not when
    // `limit` passed.
    Error why = ctx.done() ? ctx.err() : Error("it did not finish in time");
    std::lock_guard lock(mu);
    return {output, -1, why};
  }
  pump.stop();
  std::lock_guard lock(mu);
  int code = status->signal != 0 ? -1 : status->code;
  return {output, code, exitError(*status)};
}

}  // namespace vlm
