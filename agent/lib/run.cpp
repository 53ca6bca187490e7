#include "agent/lib/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "agent/lib/os.h"
#include "agent/lib/process.h"

namespace vlm {

using namespace std::chrono_literals;

namespace {

// After a kill, how long the output may take to close before it is abandoned (a child that left
// the group may hold it open).
constexpr auto drainAfterKill = 1s;

class SystemRunner final : public Runner {
 public:
  RunResult runTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& how) override;
};

// Reads what is there now; false once the output has closed.
bool readSome(int fd, std::string& out) {
  char buf[65536];
  ssize_t got = ::read(fd, buf, sizeof buf);
  if (got > 0) {
    out.append(buf, static_cast<std::size_t>(got));
    return true;
  }
  return got < 0 && (errno == EINTR || errno == EAGAIN);
}

RunResult SystemRunner::runTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                                const RunOptions& how) {
  if (ctx.done()) return {"", ctx.err(), -1};

  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.newGroup = true;
  spec.in = Stdio::null;
  spec.out = Stdio::pipe;
  spec.err = Stdio::null;
  spec.mergeErr = how.withStderr;
  if (!how.extraEnv.empty()) {
    std::vector<std::string> env = environment();
    env.insert(env.end(), how.extraEnv.begin(), how.extraEnv.end());
    spec.env = std::move(env);
  }
  auto started = Process::start(spec);
  if (!started) return {"", started.error(), -1};
  Process& proc = *started;

  auto [limited, cancel] = how.limit ? withTimeout(ctx, *how.limit) : withCancel(ctx);
  // An ending context (or the limit) wakes the poll below through this descriptor.
  auto wake = os::Waker::make();
  if (!wake) return {"", Error(fmt::format("run {}: {}", program, wake.error())), -1};
  OnDone onEnd = limited.onDone([w = &*wake] { w->wake(); });

  int outFd = proc.stdoutPipe().get();
  ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);

  std::string out;
  bool outOpen = true;
  bool ended = false;  // the child has ended; it stays unreaped (a zombie) until the output closes,
                       // which keeps its group id from being reused while the group may be killed
  bool cut = false;
  while (outOpen || !ended) {
    pollfd fds[3];
    int n = 0;
    int outAt = -1, endAt = -1;
    fds[n++] = {wake->fd(), POLLIN, 0};
    if (outOpen) {
      outAt = n;
      fds[n++] = {outFd, POLLIN, 0};
    }
    if (!ended) {
      endAt = n;
      fds[n++] = {proc.endFd(), POLLIN, 0};
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      cut = true;  // treated like the limit: kill and report
      break;
    }
    if (fds[0].revents) {
      cut = true;
      break;
    }
    // One read per wake-up, so that a child that writes without pause cannot keep this loop from
    // seeing the end of the context.
    if (outAt >= 0 && fds[outAt].revents) outOpen = readSome(outFd, out);
    if (endAt >= 0 && fds[endAt].revents) ended = true;
  }

  if (!cut) {
    auto status = proc.wait();
    if (!status) return {std::move(out), status.error(), -1};
    int code = status->signal != 0 ? -1 : status->code;
    return {std::move(out), exitError(*status), code};
  }
  // The limit passed or the context ended first: the group goes, and the child is reaped.
  (void)proc.kill(SIGKILL);
  if (how.keepPartial) {
    auto until = std::chrono::steady_clock::now() + drainAfterKill;
    while (outOpen) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{outFd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      outOpen = readSome(outFd, out);
    }
  }
  (void)proc.wait();
  Error why = ctx.done() ? ctx.err() : how.timeoutError;
  return {how.keepPartial ? std::move(out) : std::string(), why, -1};
}

}  // namespace

RunResult Runner::run(const Context& ctx, std::chrono::milliseconds limit, const std::string& program,
                      const std::vector<std::string>& args) {
  RunOptions how;
  how.limit = limit;
  return runTool(ctx, program, args, how);
}

RunResult Runner::runOut(const Context& ctx, std::chrono::milliseconds limit, const std::vector<std::string>& extraEnv,
                         const std::string& program, const std::vector<std::string>& args) {
  RunOptions how;
  how.limit = limit;
  how.withStderr = true;
  how.extraEnv = extraEnv;
  how.keepPartial = true;
  how.timeoutError = Error("it did not finish in time");
  return runTool(ctx, program, args, how);
}

RunResult Runner::runCombined(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  RunOptions how;
  how.withStderr = true;
  how.keepPartial = true;
  return runTool(ctx, program, args, how);
}

Runner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace vlm
