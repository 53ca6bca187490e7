#include "agent/jobs/patch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/base/signals.h"
#include "agent/inventory/collect.h"
#include "agent/jobs/updates.h"
#include "agent/lib/run.h"
#include "tests/support/job_fixture.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::Posted;

// A fake software-update tool first on the search path.
class Patches : public testing::JobsTest {
 protected:
  Patches() : path(bin.path()) {}

  // A later call replaces the script, so one test can go through several behaviours.
  void tool(const std::string& body) { testing::writeTool(bin.file("softwareupdate"), body); }

  // Must stay ahead of `path`: members are built in the order of declaration, and the constructor
  // reads bin.path() to build `path`.
  testing::TempDir bin;
  testing::PathPrefix path;
};

TEST_F(Patches, CleanInstallReportsEveryLabelInstalled) {
  // The script writes each argument on a line of its own to "args" beside itself, so a label split
  // at its spaces would show up as several lines. The word "Restart" in its output is what makes
  // reboot_required true; the run that prints only "installed" gives false.
  tool("for a in \"$@\"; do echo \"$a\" >> \"$(dirname \"$0\")/args\"; done\necho 'Done. Please Restart now.'\n");
  std::vector<std::string> phases;
  UpdateInstall u = runPatch(Context::background(), "mac", {"macOS Sonoma 14.5-23F79", "Safari17.5"},
                             [&](std::string_view p) { phases.emplace_back(p); });
  EXPECT_EQ(phases, std::vector<std::string>{"Downloading and installing"});
  EXPECT_EQ(u.found, 2);
  ASSERT_EQ(u.results.size(), 2u);
  EXPECT_EQ(u.results[0].id, "macOS Sonoma 14.5-23F79");
  EXPECT_EQ(u.results[1].id, "Safari17.5");
  // Code 2 stands for an installed label; the failing runs below give 4.
  for (const auto& r : u.results) EXPECT_EQ(r.result, 2);
  EXPECT_TRUE(u.reboot_required);
  EXPECT_TRUE(u.error.empty());
  // Each label is one argument.
  EXPECT_EQ(testing::readFile(bin.file("args")), "--install\n--agree-to-license\nmacOS Sonoma 14.5-23F79\nSafari17.5\n");
  // An empty error is left out of the JSON, while `missing` is written as null.
  EXPECT_EQ(json::encode(u),
            R"({"found":2,"results":[{"id":"macOS Sonoma 14.5-23F79","result":2},{"id":"Safari17.5","result":2}],)"
            R"("reboot_required":true,"missing":null})");
}

// The tool's exit decides for the whole batch: all three labels get code 4, and the trimmed output
// becomes the error. At most 400 characters are kept, from the end. The first script prints 600
// a's and 400 b's, so the a's are cut and "…" marks the cut; the third prints exactly 400 and gets
// no mark. In the scripts, %.0s prints nothing of its argument, so the letter is repeated once per
// number from seq.
TEST_F(Patches, FailureReportsEveryLabelFailedWithTheOutputTail) {
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"printf 'a%.0s' $(seq 600) >&2; printf 'b%.0s' $(seq 400); echo; exit 1\n",
       "softwareupdate: …" + std::string(400, 'b')},
      {"echo '  No such update  '\nexit 2\n", "softwareupdate: No such update"},
      {"printf 'c%.0s' $(seq 400); exit 1\n", "softwareupdate: " + std::string(400, 'c')},
      {"kill -KILL $$\n", "softwareupdate: "},
  };
  for (const auto& c : cases) {
    tool(c.script);
    UpdateInstall u = runPatch(Context::background(), "mac", {"A", "B", "C"}, [](std::string_view) {});
    // Still the number of labels asked for, although none was installed.
    EXPECT_EQ(u.found, 3);
    ASSERT_EQ(u.results.size(), 3u);
    for (const auto& r : u.results) EXPECT_EQ(r.result, 4);
    EXPECT_FALSE(u.reboot_required);
    EXPECT_EQ(u.error, c.error) << c.script;
  }
}

TEST_F(Patches, PatchRunReportsStartedProgressAndResult) {
  tool("echo installed\n");
  // Flag and signal are both cleared first, so the checks at the end see only what this job did.
  changeFlags().updatesChanged = false;
  (void)reportNow().tryTake();
  PatchCommand c = signer.signed_(testing::patchCommand({"Safari17.5"}));
  handlePatch(jobs, config, {c});
  awaitJobs();
  auto all = events();
  ASSERT_EQ(all.size(), 3u);
  // The three events arrive in the order the job made them, which the indexes below rely on.
  EXPECT_EQ(all[0].event(), "started");
  EXPECT_EQ(all[1].event(), "progress");
  EXPECT_EQ(all[1].str("phase"), "Downloading and installing");
  // Progress goes out without a time stamp.
  EXPECT_FALSE(all[1].has("sent_at"));
  EXPECT_EQ(all[2].event(), "result");
  for (const auto& e : all) {
    EXPECT_EQ(e.path, "/api/agent/updates/event");
    EXPECT_EQ(e.str("target_id"), "patch-target-1");
    EXPECT_EQ(e.str("command_id"), "patch-cmd-1");
  }
  auto result = all[2].get("result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"found":1,"results":[{"id":"Safari17.5","result":2}],"reboot_required":false,"missing":null})");
  EXPECT_TRUE(changeFlags().updatesChanged.exchange(false));
  EXPECT_TRUE(reportNow().tryTake());
  // `this->` is needed because the new variable hides the fixture's log() as soon as it is named.
  std::string log = this->log();
  EXPECT_NE(log.find("patch mac for patch-target-1: 1 item(s) (approved in the console)"), std::string::npos);
  EXPECT_NE(log.find("patch mac for patch-target-1 finished: 1 result(s), restart required false"), std::string::npos);
}

TEST_F(Patches, SecondInstallWhileOneRunsIsTurnedAway) {
  // The tool runs until the test writes to its named pipe.
  ASSERT_EQ(::mkfifo(bin.file("go").c_str(), 0600), 0);
  tool("cat \"$(dirname \"$0\")/go\" > /dev/null\n");
  PatchCommand first = signer.signed_(testing::patchCommand({"A"}));
  PatchCommand second = testing::patchCommand({"B"});
  second.command_id = "patch-cmd-2";
  second.target_id = "patch-target-2";
  second = signer.signed_(second);
  UpdatesCommand install = signer.signed_(testing::updatesCommand());

  handlePatch(jobs, config, {first});
  ASSERT_TRUE(awaitEvent("progress"));
  handlePatch(jobs, config, {second});
  handleUpdates(jobs, config, {install});
  awaitEvents();
  auto rejected = eventsNamed("rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].str("target_id"), "patch-target-2");
  EXPECT_EQ(rejected[1].str("target_id"), "updates-target-1");
  for (const auto& r : rejected) EXPECT_EQ(r.str("reason"), "updates are already being installed on this computer");

  testing::writeFile(bin.file("go"), "");
  awaitJobs();
  EXPECT_EQ(eventsNamed("result").size(), 1u);
  // The turned-away commands stay marked as seen, and the server has their refusal: offered
  // again, they are ignored.
  handlePatch(jobs, config, {second});
  handleUpdates(jobs, config, {install});
  awaitJobs();
  EXPECT_EQ(eventsNamed("rejected").size(), 2u);
  EXPECT_EQ(eventsNamed("started").size(), 1u);
}

TEST_F(Patches, RefusedPatchIsLoggedAndRejected) {
  PatchCommand c = testing::patchCommand({"A"});
  // Changed before signing, so the signature holds and the kind itself is what gets refused.
  c.kind = "windows";
  handlePatch(jobs, config, {signer.signed_(c)});
  handlePatch(jobs, config, {signer.signed_(c)});
  awaitJobs();
  auto rejected = eventsNamed("rejected");
  // Other kinds verify before the seen store: each delivery is refused again.
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].str("reason"), "\"windows\" cannot run on this computer");
  EXPECT_NE(log().find("patch patch-target-1 refused: \"windows\" cannot run on this computer"), std::string::npos);
}

TEST_F(Patches, UpdateInstallIsAnsweredAtOnce) {
  changeFlags().updatesChanged = false;
  (void)reportNow().tryTake();
  UpdatesCommand c = signer.signed_(testing::updatesCommand());
  handleUpdates(jobs, config, {c});
  awaitJobs();
  handleUpdates(jobs, config, {c});  // seen, and its result delivered: ignored
  awaitEvents();
  reloadSeenStore();
  handleUpdates(jobs, config, {c});
  awaitJobs();
  auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].event(), "started");
  EXPECT_EQ(all[1].event(), "result");
  EXPECT_EQ(all[1].str("target_id"), "updates-target-1");
  EXPECT_EQ(all[1].get("result")->dump(),
            R"({"found":0,"results":[],"reboot_required":false,"missing":null,)"
            R"("error":"Installing updates is available on Windows only"})");
  EXPECT_TRUE(changeFlags().updatesChanged.exchange(false));
  EXPECT_TRUE(reportNow().tryTake());
  EXPECT_NE(log().find("installing 1 update(s) for updates-target-1 (approved in the console)"), std::string::npos);
  EXPECT_NE(log().find("updates for updates-target-1 finished: 0 result(s), restart required false"), std::string::npos);
}

// Both output streams land in one text in the order written. A process ended by a signal or by the
// limit has exit code -1, and what it printed before that is kept. In the last case the shell
// exits at once, but its background sleep still holds the output open, so the run lasts until the
// 300 ms limit and counts as unfinished.
TEST(RunOut, CombinedOutputExitCodesAndTimeLimit) {
  testing::OrphanReaper reaper;
  struct Case {
    std::string script;
    std::vector<std::string> env;
    std::chrono::milliseconds limit;
    std::string output;
    int exitCode;
    std::string error;
  } cases[] = {
      {"echo out; echo err >&2; echo out2", {}, 5s, "out\nerr\nout2\n", 0, ""},
      {"printf %s \"$EXTRA\"; exit 7", {"EXTRA=given"}, 5s, "given", 7, "exit status 7"},
      {"kill -TERM $$", {}, 5s, "", -1, "signal: terminated"},
      {"echo partial; sleep 30", {}, 300ms, "partial\n", -1, "it did not finish in time"},
      {"sleep 30 & echo bg", {}, 300ms, "bg\n", -1, "it did not finish in time"},
  };
  for (const auto& c : cases) {
    RunResult r = systemRunner().runOut(Context::background(), c.limit, c.env, "/bin/sh", {"-c", c.script});
    EXPECT_EQ(r.out, c.output) << c.script;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.err.message(), c.error) << c.script;
  }
  // A program that cannot be started is reported through the same fields, with -1 and an error,
  // and not by an exception.
  RunResult missing = systemRunner().runOut(Context::background(), 1s, {}, "/nonexistent/tool", {});
  EXPECT_EQ(missing.exitCode, -1);
  EXPECT_TRUE(missing.err);
}

}  // namespace
}  // namespace vlm
