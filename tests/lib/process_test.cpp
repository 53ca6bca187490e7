#include "agent/lib/process.h"
#include "agent/lib/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vlm {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Reads until the end of the stream, or only up to the first line break (not kept), giving up after
// a few seconds so that a fault shows as a failure instead of a hang.
std::string readPipe(Fd& fd, bool oneLine = false) {
  std::string s;
  auto deadline = SteadyClock::now() + 5s;
  char c;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    pollfd p{fd.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ADD_FAILURE() << "the pipe did not close in time";
      return s;
    }
    ssize_t n = ::read(fd.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (oneLine && c == '\n')) return s;
    s.push_back(c);
  }
}

std::string readAll(Fd& fd) { return readPipe(fd); }
std::string readLine(Fd& fd) { return readPipe(fd, true); }

struct ProcStat {
  char state = '?';
  pid_t ppid = 0, pgrp = 0, session = 0;
};

std::optional<ProcStat> procStat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  // The command name is in parentheses and may hold blanks; the fields after it are fixed.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  ProcStat s;
  rest >> s.state >> s.ppid >> s.pgrp >> s.session;
  return s;
}

// Waits for `pid` (a process of any parent) to end, and reaps it when it is ours, as orphans of the
// tree tests are (see ProcessTree). False when it still runs after `limit`.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  ::close(fd);
  if (ended) ::waitpid(pid, nullptr, WNOHANG);
  return ended;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Processes other than zombies in process group `pgid`.
std::vector<pid_t> liveMembers(pid_t pgid) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto st = procStat(pid);
    if (st && st->pgrp == pgid && st->state != 'Z') found.push_back(pid);
  }
  return found;
}

// Tests whose children start grandchildren. This process becomes the reaper of its orphaned
// descendants, so that a killed grandchild is reaped here instead of lingering as a zombie, and
// "gone" can mean gone.
class ProcessTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char tmpl[] = "/tmp/process-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pidFile_ = dir_ + "/pids";
  }
  void TearDown() override {
    for (pid_t pid : recorded_) {
      // Only our own leftovers: a pid that is no longer our child may belong to anyone now.
      auto st = procStat(pid);
      if (st && st->ppid == ::getpid()) {
        ::kill(pid, SIGKILL);
        endsWithin(pid, 5s);
      }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::filesystem::remove_all(dir_);
  }

  // The shell's pid and its background child's pid, as the script wrote them to pidFile_.
  std::pair<pid_t, pid_t> recordedPids() {
    std::ifstream f(pidFile_);
    pid_t leader = 0, child = 0;
    f >> leader >> child;
    if (leader > 0) recorded_.push_back(leader);
    if (child > 0) recorded_.push_back(child);
    return {leader, child};
  }

  // Expects the shell `leader` to be reaped, its background `child` to be gone, and nothing left
  // running in the group that `leader` led.
  void expectTreeGone(pid_t leader, pid_t child) {
    ASSERT_GT(leader, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(gone(leader)) << "the child was not reaped";
    EXPECT_TRUE(endsWithin(child, 5s)) << "the grandchild still runs";
    EXPECT_TRUE(gone(child));
    EXPECT_EQ(liveMembers(leader), std::vector<pid_t>{});
  }

  std::string dir_;
  std::string pidFile_;
  std::vector<pid_t> recorded_;
};

// --- ExitStatus -------------------------------------------------------------------------------

TEST(ProcessExitStatus, Describe) {
  struct Case {
    ExitStatus status;
    std::string want;
  } cases[] = {
      {{0, 0}, "exit status 0"},
      {{3, 0}, "exit status 3"},
      {{255, 0}, "exit status 255"},
      {{-1, SIGKILL}, "signal: killed"},
      {{-1, SIGTERM}, "signal: terminated"},
      {{-1, SIGINT}, "signal: interrupt"},
      {{-1, SIGSEGV}, "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.describe(), c.want);
    Error err = exitError(c.status);
    if (c.status.success()) {
      EXPECT_TRUE(err.ok()) << c.want;
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

// --- Process::start ---------------------------------------------------------------------------

TEST(ProcessStart, StreamsEnvironmentAndDirectory) {
  auto spec = [](std::string program, std::vector<std::string> args) {
    ProcessSpec s;
    s.program = std::move(program);
    s.args = std::move(args);
    return s;
  };
  struct Case {
    std::string name;
    ProcessSpec spec;
    std::string wantOut, wantErr;
  };
  std::vector<Case> cases;
  cases.push_back({"defaults: stdin and stderr are the null device",
                   spec("/bin/sh", {"-c", "readlink /proc/self/fd/0 /proc/self/fd/2"}), "/dev/null\n/dev/null\n", ""});
  {
    auto s = spec("/bin/sh", {"-c", "echo out; echo err >&2"});
    s.mergeErr = true;
    cases.push_back({"merged stderr", s, "out\nerr\n", ""});
  }
  {
    auto s = spec("/bin/sh", {"-c", "echo out; echo err >&2"});
    s.err = Stdio::pipe;
    cases.push_back({"separate stderr pipe", s, "out\n", "err\n"});
  }
  {
    // A bare name is looked up on this process's search path even when the child's environment
    // has none.
    auto s = spec("sh", {"-c", "echo \"$VLM_A:${HOME-none}\""});
    s.env = std::vector<std::string>{"VLM_A=1"};
    cases.push_back({"environment replaced", s, "1:none\n", ""});
  }
  {
    ::setenv("VLM_PROCESS_TEST_INHERITED", "yes", 1);
    cases.push_back({"environment inherited", spec("sh", {"-c", "echo $VLM_PROCESS_TEST_INHERITED"}), "yes\n", ""});
  }
  {
    // A relative program path is taken from the working directory.
    auto s = spec("./sh", {"-c", "pwd"});
    s.dir = "/usr/bin";
    cases.push_back({"working directory", s, "/usr/bin\n", ""});
  }
  {
    auto s = spec("/bin/sh", {"-c", "cat; echo done"});
    s.in = Stdio::pipe;
    cases.push_back({"stdin pipe", s, "fed\ndone\n", ""});
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::start(c.spec);
    ASSERT_TRUE(p) << p.error().message();
    if (c.spec.in == Stdio::pipe) {
      ASSERT_EQ(::write(p->stdinPipe().get(), "fed\n", 4), 4);
      p->stdinPipe().reset();
    } else {
      EXPECT_FALSE(p->stdinPipe().valid());
    }
    EXPECT_EQ(p->stderrPipe().valid(), c.spec.err == Stdio::pipe && !c.spec.mergeErr);
    EXPECT_EQ(readAll(p->stdoutPipe()), c.wantOut);
    if (p->stderrPipe()) {
      EXPECT_EQ(readAll(p->stderrPipe()), c.wantErr);
    }
    auto st = p->waitFor(5s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success()) << st->describe();
    EXPECT_TRUE(p->exited());
  }
  ::unsetenv("VLM_PROCESS_TEST_INHERITED");
}

TEST(ProcessStart, OutputAndErrorToAnOpenFile) {
  char path[] = "/tmp/vellmor-process-out-XXXXXX";
  Fd file(::mkstemp(path));
  ASSERT_TRUE(file);
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", "echo out; echo err >&2"};
  s.outFile = file.get();
  auto p = Process::start(s);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->stdoutPipe().valid());
  EXPECT_FALSE(p->stderrPipe().valid());
  auto st = p->waitFor(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "out\nerr\n");
  ::unlink(path);
}

TEST(ProcessStart, GroupAndSession) {
  struct Case {
    bool newGroup, newSession;
    bool wantOwnGroup, wantOwnSession;
  } cases[] = {
      {false, false, false, false},
      {true, false, true, false},
      {false, true, true, true},
      {true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "newGroup=" << c.newGroup << " newSession=" << c.newSession);
    ProcessSpec s;
    s.program = "cat";
    s.in = Stdio::pipe;
    s.out = Stdio::null;
    s.newGroup = c.newGroup;
    s.newSession = c.newSession;
    auto p = Process::start(s);
    ASSERT_TRUE(p) << p.error().message();
    // The group and session are set before the program runs, so they are in place already.
    auto st = procStat(p->pid());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pgrp, c.wantOwnGroup ? p->pid() : ::getpgrp());
    EXPECT_EQ(st->session, c.wantOwnSession ? p->pid() : ::getsid(0));
    p->stdinPipe().reset();
    auto end = p->waitFor(5s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->success()) << end->describe();
  }
}

TEST(ProcessStart, ChildStartsWithCleanSignals) {
  // This process blocks SIGTERM and ignores SIGPIPE, as a service with a signal thread may; the
  // child must not inherit either, or it could not be stopped politely or would miss broken pipes.
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  ProcessSpec s;
  s.program = "cat";
  s.args = {"/proc/self/status"};
  auto p = Process::start(s);

  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_TRUE(p) << p.error().message();

  std::istringstream status(readAll(p->stdoutPipe()));
  std::optional<unsigned long long> blocked, ignored;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  ASSERT_TRUE(blocked && ignored);
  EXPECT_EQ(*blocked, 0u);
  EXPECT_EQ((*ignored >> (SIGPIPE - 1)) & 1, 0u);
  EXPECT_TRUE(p->waitFor(5s));
}

TEST(ProcessStart, PipesWorkWithStandardStreamsClosed) {
  // With 0 and 1 closed here, a new pipe's ends are 0 and 1, where the child's redirections of its
  // own stdin and stdout land. Either may have been closed before; it is then closed afterwards.
  Fd saved[2]{Fd(::fcntl(0, F_DUPFD_CLOEXEC, 10)), Fd(::fcntl(1, F_DUPFD_CLOEXEC, 10))};
  auto restore = [&] {
    for (int fd : {0, 1}) {
      if (saved[fd]) {
        ::dup2(saved[fd].get(), fd);
      } else {
        ::close(fd);
      }
    }
  };
  ::close(0);
  ::close(1);
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", "echo err >&2"};
  s.out = Stdio::null;
  s.err = Stdio::pipe;
  // The Process may hold descriptors 0 and 1 itself, so it is done with before they are restored.
  std::string startErr, got;
  bool ended = false;
  {
    auto p = Process::start(s);
    if (p) {
      got = readAll(p->stderrPipe());
      ended = p->waitFor(5s).has_value();
    } else {
      startErr = p.error().message();
    }
  }
  restore();
  EXPECT_EQ(startErr, "");
  EXPECT_EQ(got, "err\n");
  EXPECT_TRUE(ended);
}

TEST(ProcessStart, FailuresAreReported) {
  struct Case {
    ProcessSpec spec;
    std::string want;
  };
  auto spec = [](std::string program, std::string dir = "") {
    ProcessSpec s;
    s.program = std::move(program);
    s.dir = std::move(dir);
    return s;
  };
  std::vector<Case> cases = {
      {spec("/nonexistent/prog"), "could not start /nonexistent/prog: No such file or directory"},
      {spec("vellmor-no-such-tool"), "could not start vellmor-no-such-tool: No such file or directory"},
      {spec("/etc/passwd"), "could not start /etc/passwd: Permission denied"},
      {spec("/bin/true", "/nonexistent-dir"),
       "could not start /bin/true: working directory /nonexistent-dir: No such file or directory"},
  };
  ProcessSpec merged = spec("/bin/true");
  merged.out = Stdio::null;
  merged.mergeErr = true;
  cases.push_back({merged, "could not start /bin/true: mergeErr needs a stdout pipe"});

  for (const auto& c : cases) {
    auto p = Process::start(c.spec);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
    // A failed start leaves no child behind, not even a zombie.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.want;
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ProcessStart, PipesAreNotInheritedByOtherChildren) {
  ProcessSpec catSpec;
  catSpec.program = "cat";
  catSpec.in = Stdio::pipe;
  catSpec.out = Stdio::null;
  auto reader = Process::start(catSpec);
  ASSERT_TRUE(reader) << reader.error().message();

  ProcessSpec other;
  other.program = "sleep";
  other.args = {"30"};
  other.out = Stdio::null;
  auto bystander = Process::start(other);
  ASSERT_TRUE(bystander) << bystander.error().message();

  // Closing our end of cat's stdin must end cat; it would not if the bystander held a copy.
  reader->stdinPipe().reset();
  auto st = reader->waitFor(5s);
  ASSERT_TRUE(st) << "cat did not see the end of its input";
  EXPECT_TRUE(st->success());
}

// --- waiting, killing, destroying ------------------------------------------------------------

TEST(ProcessWait, ExitCodeAndSignal) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", "exit 3"};
  s.out = Stdio::null;
  auto p = Process::start(s);
  ASSERT_TRUE(p);
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(exitError(*st).message(), "exit status 3");
  // A second wait gives the same status without waiting.
  auto again = p->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 3);

  s.program = "sleep";
  s.args = {"30"};
  auto sleeper = Process::start(s);
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE(sleeper->waitFor(20ms));
  EXPECT_FALSE(sleeper->exited());
  EXPECT_TRUE(sleeper->kill(SIGTERM).ok());
  auto ended = sleeper->waitFor(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_EQ(ended->code, -1);
  EXPECT_EQ(ended->describe(), "signal: terminated");
  EXPECT_TRUE(sleeper->exited());
  EXPECT_TRUE(gone(sleeper->pid()));
  EXPECT_FALSE(sleeper->kill(SIGTERM).ok()) << "kill after the end must not reach a reused pid";
}

ProcessSpec treeSpec() {
  // The shell starts a background sleep, reports its pid, and waits for it.
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", "sleep 30 & echo $!; wait"};
  s.newGroup = true;
  return s;
}

TEST_F(ProcessTree, WaitEndsWithTheContext) {
  struct Case {
    std::string name;
    bool cancelFirst;
  } cases[] = {{"deadline while waiting", false}, {"canceled before waiting", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::start(treeSpec());
    ASSERT_TRUE(p) << p.error().message();
    pid_t grandchild = std::stoi(readLine(p->stdoutPipe()));
    recorded_.push_back(grandchild);

    auto [ctx, cancel] = withTimeout(Context::background(), 100ms);
    if (c.cancelFirst) cancel.cancel();
    auto start = SteadyClock::now();
    auto st = p->wait(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(c.cancelFirst ? errors::canceled : errors::deadlineExceeded)) << st.error().message();
    EXPECT_LT(SteadyClock::now() - start, 3s);
    EXPECT_TRUE(p->exited());
    EXPECT_TRUE(gone(p->pid()));
    EXPECT_TRUE(endsWithin(grandchild, 5s)) << "the group was not killed";
  }
}

TEST_F(ProcessTree, DestructorKillsGroupAndReaps) {
  pid_t child = 0, grandchild = 0;
  {
    auto p = Process::start(treeSpec());
    ASSERT_TRUE(p) << p.error().message();
    child = p->pid();
    grandchild = std::stoi(readLine(p->stdoutPipe()));
    recorded_.push_back(grandchild);
  }
  EXPECT_TRUE(gone(child));
  EXPECT_TRUE(endsWithin(grandchild, 5s));
  EXPECT_EQ(liveMembers(child), std::vector<pid_t>{});
}

TEST(ProcessMove, OwnershipMoves) {
  ProcessSpec s;
  s.program = "sleep";
  s.args = {"30"};
  s.out = Stdio::null;
  auto a = Process::start(s);
  ASSERT_TRUE(a);
  pid_t first = a->pid();

  Process b = std::move(*a);
  EXPECT_EQ(a->pid(), -1);
  EXPECT_EQ(b.pid(), first);
  *a = Process(std::move(b));  // a moved-from Process is reusable as a target
  EXPECT_EQ(a->pid(), first);
  EXPECT_FALSE(gone(first)) << "moving must not kill the child";

  auto c = Process::start(s);
  ASSERT_TRUE(c);
  pid_t second = c->pid();
  *a = std::move(*c);  // the child that `a` held is killed and reaped
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(a->pid(), second);
  EXPECT_TRUE(a->kill(SIGKILL).ok());
  auto st = a->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
}

// --- run ---------------------------------------------------------------------------------------

TEST(Run, Results) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string wantOut, wantErr;
    int wantCode;
  } cases[] = {
      {"echo", {"hello", "world"}, "hello world\n", "", 0},
      {"/bin/sh", {"-c", "printf partial; exit 3"}, "partial", "exit status 3", 3},
      {"/bin/sh", {"-c", "printf x; kill -TERM $$"}, "x", "signal: terminated", -1},
      {"/bin/sh", {"-c", "echo err >&2; readlink /proc/self/fd/0 /proc/self/fd/2"}, "/dev/null\n/dev/null\n", "", 0},
      {"/nonexistent/prog", {}, "", "could not start /nonexistent/prog: No such file or directory", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.back()));
    RunResult r = systemRunner().run(Context::background(), 5s, c.program, c.args);
    EXPECT_EQ(r.exitCode, c.wantCode);
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err.message(), c.wantErr);
  }
}

TEST(Run, LargeOutputArrivesWhole) {
  // seq writes about 10.9 MB, far more than a pipe holds.
  constexpr int last = 1500000;
  std::string want;
  for (int i = 1; i <= last; ++i) want += std::to_string(i) + '\n';
  RunResult r = systemRunner().run(Context::background(), 10s, "seq", {"1", std::to_string(last)});
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.out.size(), want.size());
  EXPECT_TRUE(r.out == want);
}

TEST(Run, EndlessWriterIsStoppedAtTheLimit) {
  auto start = SteadyClock::now();
  RunResult r = systemRunner().run(Context::background(), 50ms, "yes", {});
  EXPECT_TRUE(r.err.is(errors::timeout)) << r.err.message();
  EXPECT_EQ(r.out, "");
  EXPECT_LT(SteadyClock::now() - start, 3s) << "the output kept run from seeing its limit";
}

TEST(Run, CanceledContextStartsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel.cancel();
  std::string marker = ::testing::TempDir() + "run-canceled-marker";
  std::filesystem::remove(marker);
  RunResult r = systemRunner().run(ctx, 5s, "touch", {marker});
  EXPECT_TRUE(r.err.is(errors::canceled)) << r.err.message();
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTree, RunKillsTheTreeWhenTheLimitOrContextEnds) {
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::milliseconds> ctxTimeout;
    Error want;
  };
  const std::string waits = "sleep 30 & echo $$ $! > \"$1\"; printf output; wait";
  const std::string leaves = "sleep 30 & echo $$ $! > \"$1\"; printf output";
  std::vector<Case> cases = {
      {"limit passes while the child runs", waits, 300ms, std::nullopt, errors::timeout},
      {"limit passes while a grandchild holds the output", leaves, 300ms, std::nullopt, errors::timeout},
      {"context deadline passes", waits, 10s, 200ms, errors::deadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pidFile_);
    auto start = SteadyClock::now();
    auto [ctx, cancel] = withTimeout(Context::background(), c.ctxTimeout.value_or(1h));
    RunResult r = systemRunner().run(ctx, c.limit, "/bin/sh", {"-c", c.script, "sh", pidFile_});
    auto took = SteadyClock::now() - start;

    EXPECT_TRUE(r.err.is(c.want)) << r.err.message();
    EXPECT_EQ(r.err.message(), c.want.message());
    EXPECT_EQ(r.out, "");
    EXPECT_GE(took, std::min(c.limit, c.ctxTimeout.value_or(c.limit)));
    EXPECT_LT(took, 3s) << "run waited for the sleeping process";
    auto [leader, child] = recordedPids();
    expectTreeGone(leader, child);
  }
}

TEST_F(ProcessTree, CombinedRunEndsWithItsContextAndKeepsTheOutputSoFar) {
  // The grandchild leaves the group and keeps the output open: the run still ends soon after the
  // context, and the group is gone.
  const std::string script =
      "setsid sleep 30 & echo $! > \"$1.escaped\"; sleep 30 & echo $$ $! > \"$1\"; echo out; echo err >&2; wait";
  auto start = SteadyClock::now();
  auto [ctx, cancel] = withTimeout(Context::background(), 300ms);
  RunResult r = systemRunner().runCombined(ctx, "/bin/sh", {"-c", script, "sh", pidFile_});
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_TRUE(r.err.is(errors::deadlineExceeded)) << r.err.message();
  EXPECT_EQ(r.out, "out\nerr\n");
  EXPECT_EQ(r.exitCode, -1);
  auto [leader, child] = recordedPids();
  expectTreeGone(leader, child);
  std::ifstream escaped(pidFile_ + ".escaped");
  pid_t other = 0;
  ASSERT_TRUE(escaped >> other);
  // It came to this process as an orphan: reaped here, or it would be a zombie child that a later
  // test finds.
  recorded_.push_back(other);
  ::kill(other, SIGKILL);
  EXPECT_TRUE(endsWithin(other, 5s));
}

}  // namespace
}  // namespace vlm
