#include "agent/lib/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "agent/lib/os.h"

extern char** environ;

namespace vlm {

namespace {

using os::errorText;

// Owners of the spawn attribute objects, so every early return releases them.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { ::posix_spawn_file_actions_init(&fa); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { ::posix_spawnattr_init(&attr); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
};

std::vector<char*> cStrings(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<char*> v;
  v.reserve(rest.size() + 2);
  v.push_back(const_cast<char*>(first.c_str()));
  for (const auto& s : rest) v.push_back(const_cast<char*>(s.c_str()));
  v.push_back(nullptr);
  return v;
}

// Milliseconds for poll until `deadline`, rounded up so that a wake-up is never early.
int pollTimeout(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Blocks until `fd` is readable or `timeoutMs` passes (-1: no limit); true when readable.
bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void killTarget(pid_t pid, bool group, int sig) { ::kill(group ? -pid : pid, sig); }

// Collects the status of a child that has ended (its watch is readable).
ExitStatus reap(pid_t pid) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus s;
  if (r < 0) return s;  // reaped elsewhere (SIGCHLD ignored): the status is unknown
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

}  // namespace

std::vector<std::string> environment(const std::function<bool(std::string_view name)>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (drop && drop(entry.substr(0, entry.find('=')))) continue;
    env.emplace_back(entry);
  }
  return env;
}

std::string ExitStatus::describe() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  std::string s = os::signalText(signal);
  if (s.empty()) return fmt::format("signal: {}", signal);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return "signal: " + s;
}

Error exitError(const ExitStatus& status) {
  if (status.success()) return {};
  return Error(status.describe());
}

Result<Process> Process::start(const ProcessSpec& spec) {
  auto failStart = [&](int err) { return fail(fmt::format("could not start {}: {}", spec.program, errorText(err))); };
  if (spec.program.empty()) return failStart(ENOENT);
  if (spec.mergeErr && spec.out != Stdio::pipe && spec.terminal.empty()) {
    return fail(fmt::format("could not start {}: mergeErr needs a stdout pipe", spec.program));
  }
  if (!spec.dir.empty() && ::access(spec.dir.c_str(), X_OK) != 0) {
    return fail(fmt::format("could not start {}: working directory {}: {}", spec.program, spec.dir, errorText(errno)));
  }

  Process p;
  FileActions actions;
  // The child's ends of the pipes; closed here once the child has its copies.
  Fd childIn, childOut, childErr;

  auto makePipe = [&](Fd& parentEnd, Fd& childEnd, bool parentReads) -> int {
    Fd ends[2];
    if (int err = os::makePipe(ends[0], ends[1])) return err;
    // With a standard stream of ours closed, a pipe end could land on 0..2 and be overwritten by
    // the child's own redirections before it is copied; keep the ends above them.
    for (Fd& end : ends) {
      if (end.get() > STDERR_FILENO) continue;
      Fd moved(::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!moved) return errno;
      end = std::move(moved);
    }
    parentEnd = std::move(ends[parentReads ? 0 : 1]);
    childEnd = std::move(ends[parentReads ? 1 : 0]);
    return 0;
  };
  // Connects the child's `target` stream; dup2 clears close-on-exec on the child's copy only.
  auto connect = [&](Stdio how, int target, Fd& parentEnd, Fd& childEnd, bool parentReads) -> int {
    switch (how) {
      case Stdio::inherit:
        return 0;
      case Stdio::null:
        return ::posix_spawn_file_actions_addopen(&actions.fa, target, "/dev/null",
                                                  target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      case Stdio::pipe:
        if (int err = makePipe(parentEnd, childEnd, parentReads)) return err;
        return ::posix_spawn_file_actions_adddup2(&actions.fa, childEnd.get(), target);
    }
    return EINVAL;
  };

  if (!spec.terminal.empty()) {
    // Opened by the child after it made its session: a session leader's first terminal becomes its
    // controlling one.
    if (int err = ::posix_spawn_file_actions_addopen(&actions.fa, STDIN_FILENO, spec.terminal.c_str(), O_RDWR, 0))
      return failStart(err);
    for (int target : {STDOUT_FILENO, STDERR_FILENO})
      if (int err = ::posix_spawn_file_actions_adddup2(&actions.fa, STDIN_FILENO, target)) return failStart(err);
  } else {
    if (int err = connect(spec.in, STDIN_FILENO, p.in_, childIn, false)) return failStart(err);
    if (spec.outFile >= 0) {
      for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
        if (int err = ::posix_spawn_file_actions_adddup2(&actions.fa, spec.outFile, target)) return failStart(err);
      }
    } else if (int err = connect(spec.out, STDOUT_FILENO, p.out_, childOut, true)) {
      return failStart(err);
    } else if (spec.mergeErr) {
      if (int err = ::posix_spawn_file_actions_adddup2(&actions.fa, STDOUT_FILENO, STDERR_FILENO)) return failStart(err);
    } else if (int err = connect(spec.err, STDERR_FILENO, p.err_, childErr, true)) {
      return failStart(err);
    }
  }
  if (!spec.dir.empty()) {
    if (int err = ::posix_spawn_file_actions_addchdir_np(&actions.fa, spec.dir.c_str())) return failStart(err);
  }

  SpawnAttr attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.newSession || !spec.terminal.empty()) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attr.attr, 0);
  }
  // The child starts with no blocked signals and with default dispositions for the signals this
  // process may block or ignore (a signal-handling thread, writes to closed sockets).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(&attr.attr, &none);
  ::posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  ::posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<char*> argv = cStrings(spec.program, spec.args);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = spec.env ? envp.data() : environ;

  // glibc's posix_spawn reports a failed exec (and reaps that child) instead of leaving an exit 127.
  pid_t pid = -1;
  bool search = spec.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, spec.program.c_str(), &actions.fa, &attr.attr, argv.data(), env)
                  : ::posix_spawn(&pid, spec.program.c_str(), &actions.fa, &attr.attr, argv.data(), env);
  if (rc != 0) return failStart(rc);

  p.pid_ = pid;
  p.ownGroup_ = spec.newGroup || spec.newSession || !spec.terminal.empty();
  auto watch = os::ChildWatch::open(pid);
  if (!watch) {
    // Without a watch the child cannot be waited for properly; do not leave it running.
    p.reset();
    return fail(fmt::format("could not watch {}: {}", spec.program, watch.error()));
  }
  p.watch_ = std::move(*watch);
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      watch_(std::move(o.watch_)),
      ownGroup_(o.ownGroup_),
      status_(std::exchange(o.status_, std::nullopt)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = std::exchange(o.pid_, -1);
    watch_ = std::move(o.watch_);
    ownGroup_ = o.ownGroup_;
    status_ = std::exchange(o.status_, std::nullopt);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Process::~Process() { reset(); }

void Process::reset() {
  if (pid_ > 0 && !status_) {
    killTarget(pid_, ownGroup_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  watch_.reset();
  status_.reset();
  in_.reset();
  out_.reset();
  err_.reset();
}

Result<ExitStatus> Process::wait(const Context& ctx) {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("process not started");
  std::atomic<bool> killed{false};
  // The guard is gone before the reap: once reaped, the pid may belong to someone else.
  {
    OnDone guard = ctx.onDone([pid = pid_, group = ownGroup_, &killed] {
      killed = true;
      killTarget(pid, group, SIGKILL);
    });
    waitReadable(watch_.fd(), -1);
  }
  status_ = reap(pid_);
  if (killed) return fail(ctx.err());
  return *status_;
}

Result<ExitStatus> Process::waitOrLeave(const Context& ctx) {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("process not started");
  auto waker = os::Waker::make();
  if (!waker) return fail(waker.error());
  {
    OnDone guard = ctx.onDone([&w = *waker] { w.wake(); });
    pollfd p[2] = {{watch_.fd(), POLLIN, 0}, {waker->fd(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n > 0 && (p[0].revents || p[1].revents)) break;
      if (n < 0 && errno != EINTR) return fail(Error(errorText(errno)));
    }
    if (!(p[0].revents & (POLLIN | POLLHUP))) return fail(ctx.err());
  }
  status_ = reap(pid_);
  return *status_;
}

void Process::release() {
  pid_ = -1;
  reset();
}

std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{watch_.fd(), POLLIN, 0};
    int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n > 0) break;
    if (n == 0 || errno != EINTR) return std::nullopt;
  }
  status_ = reap(pid_);
  return status_;
}

Error Process::kill(int sig) {
  if (pid_ <= 0) return Error("process not started");
  if (status_) return Error("process already finished");
  if (!ownGroup_) {
    if (Error e = watch_.signal(sig)) return Error(fmt::format("kill {}: {}", pid_, e));
    return {};
  }
  if (::kill(-pid_, sig) != 0) return Error(fmt::format("kill {}: {}", pid_, errorText(errno)));
  return {};
}

}  // namespace vlm
