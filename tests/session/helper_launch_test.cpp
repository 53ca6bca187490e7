#include "agent/session/helper_launch.h"

#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/lib/chan.h"
#include "agent/lib/file.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using testing::TempDir;

// A stand-in for the agent program: records its arguments, its display and the record it was
// handed, then waits for a "go" file so that the test sees it running.
struct FakeHelper {
  TempDir dir;
  std::string program = dir.file("helper.sh");
  FakeHelper() {
    // Arguments and record are written under temporary names and renamed, so read() never finds
    // them half written. "spec" is moved last: once it exists, "pid" and "args" are complete too.
    std::ofstream(program) << "#!/bin/sh\n"
                           << "echo $$ > " << dir.file("pid") << "\n"
                           << "echo \"$* DISPLAY=$DISPLAY\" > " << dir.file("args.tmp") << "\n"
                           << "cat > " << dir.file("spec.tmp") << "\n"
                           << "mv " << dir.file("args.tmp") << " " << dir.file("args") << "\n"
                           << "mv " << dir.file("spec.tmp") << " " << dir.file("spec") << "\n"
                           << "while [ ! -e " << dir.file("go") << " ]; do sleep 0.02; done\n";
    ::chmod(program.c_str(), 0755);
  }
  // Polls 500 times, 10 ms apart, so a file that never comes costs about 5 s and gives an empty
  // string instead of a hang.
  std::string read(const std::string& name) {
    for (int i = 0; i < 500 && !std::filesystem::exists(dir.file(name)); ++i) ::usleep(10'000);
    return readFile(dir.file(name)).value_or("");
  }
  void letGo() { std::ofstream(dir.file("go")) << ""; }
};

// The X display sockets of a test: none, or one display owned by `uid`.
struct Displays {
  TempDir dir;
  std::string oldDisplay;
  explicit Displays(std::optional<int> ownerUID) {
    if (const char* d = std::getenv("DISPLAY")) oldDisplay = d;
    ::unsetenv("DISPLAY");
    if (ownerUID) {
      // Socket X7 belongs to display :7, the value the tests expect in "args". Giving the file to
      // another user needs the rights of root.
      std::string socket = dir.file("X7");
      std::ofstream(socket) << "";
      EXPECT_EQ(::chown(socket.c_str(), static_cast<uid_t>(*ownerUID), 0), 0);
    }
  }
  ~Displays() {
    if (!oldDisplay.empty()) ::setenv("DISPLAY", oldDisplay.c_str(), 1);
  }
};

// The user id is passed in, so a test can play root (0) or a user (501) whoever runs it.
HelperLaunchParts parts(const std::string& program, int euid, const std::string& socketDir = "/nonexistent",
                        std::function<std::string()> helperApp = {}) {
  HelperLaunchParts p;
  p.program = program;
  p.effectiveUID = [euid] { return euid; };
  p.places.x11SocketDir = socketDir;
  p.helperAppExe = std::move(helperApp);
  return p;
}

bool waitIdle(HelperLauncher& launcher) {
  return waitFirst(Context::background(), {&launcher.idle()}, std::chrono::seconds(10)).is(0);
}

TEST(HelperLaunch, HandsTheRecordOverAndCountsTheHelperUntilItEnds) {
  FakeHelper helper;
  Displays displays(std::nullopt);
  HelperLauncher launcher(Context::background(),
                          parts(helper.program, 501, displays.dir.path()));
  Config config;
  config.server = "https://console.test";
  ASSERT_FALSE(launcher.startHelper(config, "s-1", "tk", "", "Ann", true));
  EXPECT_EQ(launcher.running(), 1);
  // The ticket travels in this record on standard input; the "args" check below shows that the
  // command line holds nothing but remote-helper.
  EXPECT_EQ(helper.read("spec"),
            "{\"Server\":\"https://console.test\",\"Session\":\"s-1\",\"Ticket\":\"tk\",\"Mode\":\"\","
            "\"Technician\":\"Ann\",\"Quiet\":true}\n");
  EXPECT_EQ(helper.read("args"), "remote-helper DISPLAY=\n");
  helper.letGo();
  EXPECT_TRUE(waitIdle(launcher));
  EXPECT_EQ(launcher.running(), 0);
}

TEST(HelperLaunch, RootStartsAScreenSessionInTheConsoleOwnersDisplayOnly) {
  struct Case {
    const char* name;
    std::optional<int> owner;  // of the display socket; none: no display
    std::string mode;
    std::string helperApp;
    const char* wantErr;  // empty: starts
    const char* wantArgs;
  } cases[] = {
      {"no display", std::nullopt, "", "", nobodySignedIn, nullptr},
      {"display of root", 0, "", "", nobodySignedIn, nullptr},
      {"tools without anybody", std::nullopt, "tools", "", "", "remote-helper DISPLAY=\n"},
      {"signed in", 1000, "", "", "", "remote-helper DISPLAY=:7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelper helper;
    Displays displays(c.owner);
    HelperLauncher launcher(Context::background(),
                            parts(helper.program, 0, displays.dir.path(), [&] { return c.helperApp; }));
    Error err = launcher.startHelper(Config{}, "s", "t", c.mode, "", false);
    // A display owned by root counts as nobody signed in, just like no display, while "tools"
    // needs neither.
    EXPECT_EQ(err.message(), c.wantErr);
    if (err) {
      EXPECT_EQ(launcher.running(), 0);
      continue;
    }
    EXPECT_EQ(helper.read("args"), c.wantArgs);
    helper.letGo();
    EXPECT_TRUE(waitIdle(launcher));
  }
}

TEST(HelperLaunch, TheHelperAppsCopyIsStartedWhenUsable) {
  FakeHelper own, app;
  Displays displays(1000);
  HelperLauncher launcher(Context::background(),
                          parts(own.program, 0, displays.dir.path(), [&] { return app.program; }));
  ASSERT_FALSE(launcher.startHelper(Config{}, "s", "t", "", "", false));
  EXPECT_EQ(app.read("args"), "remote-helper DISPLAY=:7\n");
  EXPECT_FALSE(std::filesystem::exists(own.dir.file("args")));
  app.letGo();
  EXPECT_TRUE(waitIdle(launcher));
}

TEST(HelperLaunch, AFailedStartLeavesTheCountAlone) {
  TempDir dir;
  HelperLauncher launcher(Context::background(),
                          parts(dir.file("missing"), 501));
  // Nor does it keep a place: each start fails for its own reason, not for the limit.
  for (int i = 0; i <= maxSessionProcesses; ++i) {
    Error err = launcher.startHelper(Config{}, "s", "t", "tools", "", false);
    EXPECT_TRUE(err);
    EXPECT_EQ(err.message().find("sessions are already open"), std::string::npos) << err.message();
  }
  EXPECT_EQ(launcher.running(), 0);
}

TEST(HelperLaunch, AtMostFourRunAtOnceAndOneThatEndedFreesItsPlace) {
  FakeHelper helper;
  HelperLauncher launcher(Context::background(), parts(helper.program, 501));
  // Orders that arrive together: no more than the limit start, however the starts interleave.
  std::mutex mu;
  std::vector<std::string> refusals;
  std::vector<std::thread> orders;
  for (int i = 0; i < 2 * maxSessionProcesses; ++i) {
    orders.emplace_back([&] {
      Error err = launcher.startHelper(Config{}, "s", "t", "tools", "", false);
      std::lock_guard lock(mu);
      if (err) refusals.push_back(err.message());
    });
  }
  for (auto& t : orders) t.join();
  EXPECT_EQ(launcher.running(), maxSessionProcesses);
  ASSERT_EQ(refusals.size(), static_cast<std::size_t>(maxSessionProcesses));
  for (const auto& r : refusals) EXPECT_EQ(r, "4 sessions are already open on this Mac, the most at once");
  helper.letGo();
  EXPECT_TRUE(waitIdle(launcher));
  // Their places are free again (this helper ends at once: its "go" is there).
  EXPECT_FALSE(launcher.startHelper(Config{}, "s", "t", "tools", "", false));
  EXPECT_TRUE(waitIdle(launcher));
}

TEST(HelperLaunch, StoppingTheOwnerLeavesRunningHelpersAlone) {
  FakeHelper helper;
  {
    auto [ctx, cancel] = withCancel(Context::background());
    HelperLauncher launcher(ctx, parts(helper.program, 501));
    ASSERT_FALSE(launcher.startHelper(Config{}, "s", "t", "tools", "", false));
    // Once "spec" is there the script has read its input and only waits for "go", so the cancel
    // meets a helper in full run.
    helper.read("spec");
    cancel.cancel();
  }
  // The helper still runs (not killed, so neither gone nor a zombie): it ends only when let go.
  std::string pid = helper.read("pid");
  pid.erase(pid.find_last_not_of('\n') + 1);
  // Nobody waits for it any more: it ends with the test rather than look for its folder forever.
  struct Ender {
    pid_t pid;
    ~Ender() {
      // atoi gives 0 when no pid was read, and kill with 0 would hit the test's own process group.
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } ender{static_cast<pid_t>(std::atoi(pid.c_str()))};
  std::string stat = readFile("/proc/" + pid + "/stat").value_or("");
  auto state = stat.find(") ");
  // The line reads like "1234 (helper.sh) S ...", so the state letter stands two places after the
  // ") ". A process that is gone has no such file, which leaves the text empty and fails here.
  ASSERT_NE(state, std::string::npos);
  EXPECT_NE(stat[state + 2], 'Z') << stat;
}

}  // namespace
}  // namespace vlm
