#include "agent/core/power.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/base/config.h"
#include "agent/base/log.h"
#include "agent/base/signals.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// A computer that records what would have been done to it.
struct FakeMac {
  // Declared before halts, whose root context is built from this clock.
  FakeClock clock;
  TaskGroup halts{Context::root(clock)};
  bool root = true;
  int console = 501;
  Error lockError;
  RunResult runResult;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> said, ran, notices;
  bool sayWorks = true;
  // Records the program and its arguments joined by blanks before returning runResult, so a
  // failing command is recorded as well. The notify wakes a test that waits for a command started
  // on another thread.
  FunctionRunner runner{[this](const Context&, const std::string& program, const std::vector<std::string>& args,
                               const RunOptions&) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    std::lock_guard lock(mu);
    ran.push_back(line);
    cv.notify_all();
    return runResult;
  }};

  // The callbacks hold this and the address of runner, so the FakeMac must outlive the PowerSystem
  // and stay where it is. They read the fields at call time: changing console or sayWorks later
  // still takes effect.
  PowerSystem system() {
    PowerSystem s;
    s.isRoot = [this] { return root; };
    s.consoleUID = [this] { return console; };
    s.runner = &runner;
    s.lockScreen = [this](const Context&) { return lockError; };
    s.halts = &halts;
    s.notice = [this](TaskGroup&, const std::string& kind, const std::string& text) {
      std::lock_guard lock(mu);
      notices.push_back(kind + ": " + text);
    };
    // The text is kept even when sayWorks is false, so said lists attempts, not deliveries.
    s.say = [this](const std::string& text) {
      std::lock_guard lock(mu);
      said.push_back(text);
      return sayWorks;
    };
    return s;
  }
};

// Builds the exact JSON text, key order included, because the tests compare strings. Nothing is
// escaped, so the arguments must not hold quotes or backslashes.
std::string status(const std::string& id, const std::string& action, const std::string& stage, const std::string& said) {
  return R"({"type":"power_status","id":")" + id + R"(","action":")" + action + R"(","stage":")" + stage +
         R"(","said":")" + said + R"(","safe_mode":false})";
}

TEST(ParsePower, Errors) {
  struct Case {
    std::string raw, error, id;
  } cases[] = {
      {R"({"type":"power","id":"order-001","action":"restart"})", "", "order-001"},
      {R"({"type":"power","id":"order-001","action":" reboot "})", "unknown action reboot", "order-001"},
      {R"({"type":"power","id":"short","action":"restart"})", "the order has no valid id", "short"},
      {R"({"type":"chat","id":"order-001","action":"restart"})", "not a power order", "order-001"},
      {"not json", "not a power order", ""},
  };
  // The id comes back even when the order is refused, which lets a caller answer with it. The
  // action is trimmed before it is judged: " reboot " is reported as reboot.
  for (const auto& c : cases) {
    ParsedPower p = parsePower(c.raw);
    EXPECT_EQ(p.err.message(), c.error) << c.raw;
    EXPECT_EQ(p.id, c.id) << c.raw;
  }
}

TEST(HandlePower, RefusalsAndReadiness) {
  struct Case {
    std::string raw;
    bool root;
    int console;
    std::vector<std::string> said;
  } cases[] = {
      {R"({"type":"power","action":"explode"})", true, 501, {}},
      {R"({"type":"power","id":"order-002","action":"explode"})", true, 501,
       {R"({"type":"power_status","id":"order-002","action":"explode","stage":"failed","said":"This computer did not understand the request."})"}},
      {R"({"type":"power","id":"order-003","action":"safe_mode"})", true, 501,
       {status("order-003", "safe_mode", "failed",
               "A Mac has no Safe Mode that can be started from a remote session. Restart, sign out and lock work.")}},
      {R"({"type":"power","id":"order-004","action":"lock"})", true, 0,
       {status("order-004", "lock", "failed", "Nobody is signed in at this Mac's screen.")}},
      {R"({"type":"power","id":"order-005","action":"lock"})", true, 501,
       {status("order-005", "lock", "accepted", ""), status("order-005", "lock", "done", "")}},
  };
  // An order without an id gets no answer at all, as there is nothing to address it to. A refused
  // one gets a single "failed" without "accepted" before it. Nobody advances the clock here, so
  // none of these orders may wait on it.
  for (const auto& c : cases) {
    FakeMac mac;
    mac.root = c.root;
    mac.console = c.console;
    PowerSystem sys = mac.system();
    handlePower(Context::root(mac.clock), c.raw, sys);
    EXPECT_EQ(mac.said, c.said) << c.raw;
    // Holds for the accepted lock too, since locking goes through lockScreen and not through the
    // runner.
    EXPECT_TRUE(mac.ran.empty());
  }
  // Somebody is at the console here (501 by default), so the missing root right alone must stop
  // all five actions.
  for (const char* action : {"restart", "shutdown", "hibernate", "lock", "sign_out"}) {
    FakeMac mac;
    mac.root = false;
    PowerSystem sys = mac.system();
    EXPECT_EQ(powerReady(action, sys).message(),
              "The agent is not running as the Mac's background service, so it cannot do this.")
        << action;
  }
}

TEST(HandlePower, RestartIsAcceptedDoneAndRunsFiveSecondsLater) {
  FakeMac mac;
  PowerSystem sys = mac.system();
  std::jthread order([&] { handlePower(Context::root(mac.clock), R"({"type":"power","id":"order-100","action":"restart"})", sys); });
  mac.clock.awaitBlocked(1);  // the one-second pause after "accepted"
  {
    std::lock_guard lock(mac.mu);
    EXPECT_EQ(mac.said, (std::vector<std::string>{status("order-100", "restart", "accepted", "")}));
  }
  // Ends the pause, after which handlePower sends "done" and returns. It is joined before the
  // records are read, so they are complete.
  mac.clock.advance(1s);
  order.join();
  EXPECT_EQ(mac.said.back(), status("order-100", "restart", "done", ""));
  EXPECT_EQ(mac.notices, (std::vector<std::string>{"disconnecting: Vellmor is restarting this Mac in 5 seconds. Save your work now."}));
  // The waiter is now the delayed shutdown, which runs in the halts group and goes on after
  // handlePower has returned. Advancing before it blocks could start its five seconds too late.
  mac.clock.awaitBlocked(1);
  EXPECT_TRUE(mac.ran.empty());
  mac.clock.advance(5s);
  std::unique_lock lock(mac.mu);
  // These five seconds are real time, a limit for a failing test; the fake clock has already
  // released the command.
  ASSERT_TRUE(mac.cv.wait_for(lock, 5s, [&] { return !mac.ran.empty(); }));
  EXPECT_EQ(mac.ran, (std::vector<std::string>{"/sbin/shutdown -r now"}));
}

TEST(DoPower, ActionsAndTheirFailures) {
  struct Case {
    std::string action;
    int console;
    Error runError, lockError;
    std::string error, ran;
  } cases[] = {
      {"sign_out", 501, {}, {}, "", "/bin/launchctl bootout gui/501"},
      {"sign_out", 0, {}, {}, "Nobody is signed in at this Mac's screen.", ""},
      {"hibernate", 501, Error("exit status 1"), {}, "The Mac did not go to sleep (exit status 1 busy)", "/usr/bin/pmset sleepnow"},
      {"lock", 501, {}, Error("exit status 2"), "The Mac's screen could not be locked (exit status 2)", ""},
      {"lock", -1, {}, {}, "Nobody is signed in at this Mac's screen.", ""},
  };
  // An empty ran means that no command may be started. A console of 0 or -1 both count as nobody
  // signed in.
  for (const auto& c : cases) {
    FakeMac mac;
    mac.console = c.console;
    // Command output is trimmed and put after the error: "  busy\n" with exit status 1 reads
    // "(exit status 1 busy)". Where the command succeeds, as in sign_out, the same output is
    // ignored.
    mac.runResult = {"  busy\n", c.runError};
    mac.lockError = c.lockError;
    PowerSystem sys = mac.system();
    EXPECT_EQ(doPower(Context::root(mac.clock), c.action, sys).message(), c.error) << c.action;
    EXPECT_EQ(mac.ran, c.ran.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ran}) << c.action;
  }
}

// The demo's agent: the same answers, the tools logged instead of run; the restart still waits its
// five seconds before it would run.
TEST(DoPower, DryRunLogsTheToolsInsteadOfRunningThem) {
  testing::AgentDir dir;
  ASSERT_FALSE(prepareDataDir());
  logToFile();
  for (const char* action : {"sign_out", "hibernate"}) {
    FakeMac mac;
    PowerSystem sys = mac.system();
    sys.dryRun = true;
    EXPECT_FALSE(doPower(Context::root(mac.clock), action, sys)) << action;
    EXPECT_TRUE(mac.ran.empty()) << action;
  }
  FakeMac mac;
  PowerSystem sys = mac.system();
  sys.dryRun = true;
  std::jthread order([&] { handlePower(Context::root(mac.clock), R"({"type":"power","id":"order-200","action":"shutdown"})", sys); });
  mac.clock.awaitBlocked(1);  // the pause after "accepted"
  mac.clock.advance(1s);
  order.join();
  EXPECT_EQ(mac.said.back(), status("order-200", "shutdown", "done", ""));
  mac.clock.awaitBlocked(1);  // the halt's five seconds
  std::string log = testing::readFile(dataPath("agent.log"));
  EXPECT_EQ(log.find("would run /sbin/shutdown"), std::string::npos) << "logged before its five seconds";
  mac.clock.advance(5s);
  ASSERT_TRUE(mac.halts.wait(Context::root(mac.clock)));
  log = testing::readFile(dataPath("agent.log"));
  EXPECT_TRUE(mac.ran.empty());
  for (const char* line : {"dry run: would run /bin/launchctl bootout gui/501\n", "dry run: would run /usr/bin/pmset sleepnow\n",
                           "dry run: would run /sbin/shutdown -h now\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

TEST(SleepWatch, ReportsSleepOnceTheChannelTakesIt) {
  testing::AgentDir dir;
  ASSERT_FALSE(prepareDataDir());
  logToFile();
  (void)reconnectNow().tryTake();
  (void)reportNow().tryTake();
  FakeMac mac;
  mac.sayWorks = false;
  PowerSystem sys = mac.system();
  auto [ctx, cancel] = withCancel(Context::root(mac.clock));
  std::jthread watch([&] { sleepWatch(ctx, sys); });
  // Plays one round of the watcher. advanceWall moves only the wall clock, as a sleeping computer
  // would see it, then 15 seconds pass normally and end the wait. The count is taken before the
  // clock moves, and the watcher's next wait shows that it has finished the round.
  auto tick = [&](std::chrono::seconds slept) {
    std::size_t waits = mac.clock.waitsStarted();
    mac.clock.advanceWall(slept);
    mac.clock.advance(15s);
    mac.clock.awaitWaitsStarted(waits + 1);
  };
  mac.clock.awaitWaitsStarted(1);
  tick(0s);
  EXPECT_TRUE(mac.said.empty());
  tick(600s);
  EXPECT_TRUE(reconnectNow().tryTake());
  EXPECT_TRUE(reportNow().tryTake());
  tick(100s);  // the first say failed; the second sleep adds to it
  EXPECT_TRUE(reconnectNow().tryTake());
  EXPECT_TRUE(reportNow().tryTake());
  // The unsent 700 seconds go out on the next tick although no new sleep happened. The tick after
  // that must stay quiet, which shows that the total is cleared once a message is taken.
  mac.sayWorks = true;
  tick(0s);
  tick(0s);
  // Without the cancel the watcher would wait on the clock for good and the join would hang.
  cancel.cancel();
  watch.join();
  // The three attempts are 600 (failed), 600 + 100 = 700 (failed) and 700 again (taken).
  EXPECT_EQ(mac.said, (std::vector<std::string>{R"({"type":"woke","slept_s":600})", R"({"type":"woke","slept_s":700})",
                                                R"({"type":"woke","slept_s":700})"}));
  // The log names each sleep by itself, 10m0s and then 1m40s for the 100 seconds, while the
  // messages carry the sum.
  std::string log = testing::readFile(dataPath("agent.log"));
  EXPECT_NE(log.find("woke after sleeping about 10m0s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("woke after sleeping about 1m40s\n"), std::string::npos) << log;
}

TEST(DurationText, Forms) {
  EXPECT_EQ(durationText(600s), "10m0s");
  EXPECT_EQ(durationText(46s), "46s");
  // 3725 = 3600 + 2 x 60 + 5. Leading units that are zero are left out, as in 46s, but zero
  // seconds after minutes stay, as in 10m0s.
  EXPECT_EQ(durationText(3725s), "1h2m5s");
}

}  // namespace
}  // namespace vlm
