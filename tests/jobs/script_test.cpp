#include "agent/jobs/script.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/base/checkin_answer.h"
#include "agent/lib/text.h"
#include "tests/support/job_fixture.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::Posted;

class Scripts : public testing::JobsTest {
 protected:
  ScriptCommand command(std::string_view body, std::int64_t timeout = 30) {
    ScriptCommand c = testing::scriptCommand(body);
    c.timeout_seconds = timeout;
    return signer.signed_(c);
  }

  // The run's events in order: accepted, started, result.
  Posted result() {
    auto r = eventsNamed("result");
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Posted{} : r.front();
  }

  // The second line of the script's output is the ID of a background child, which must have been
  // killed; it is this process's child by then (OrphanReaper), so it is reaped here.
  void expectChildKilled(const Posted& r) {
    std::string out = r.str("stdout");
    auto lines = split(out, '\n');
    ASSERT_GE(lines.size(), 2u) << out;
    pid_t child = std::stoi(std::string(lines[1]));
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  }

  // The first line of the script's output names its working folder, which must be gone.
  void expectFolderGone(const Posted& r) {
    std::string out = r.str("stdout");
    std::string folder = out.substr(0, out.find('\n'));
    EXPECT_TRUE(std::string(baseName(folder)).starts_with("vellmor-script-")) << folder;
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  }
};

TEST_F(Scripts, OutcomesAndExitCodes) {
  struct Case {
    const char* body;
    const char* outcome;
    std::optional<std::int64_t> exitCode;
  } cases[] = {
      {"pwd\necho fine\n", "succeeded", 0},
      {"pwd\necho bad >&2\nexit 3\n", "failed", 3},
      {"pwd\nkill -KILL $$\n", "failed", std::nullopt},
  };
  for (const auto& c : cases) {
    std::size_t before = events().size();
    runScript(Context::background(), config, command(c.body));
    auto all = events();
    ASSERT_EQ(all.size() - before, 3u) << c.body;
    EXPECT_EQ(all[before].event(), "accepted");
    EXPECT_EQ(all[before + 1].event(), "started");
    EXPECT_EQ(all[before + 1].str("interpreter"), "bash");
    const Posted& r = all[before + 2];
    EXPECT_EQ(r.event(), "result");
    for (const auto& e : {all[before], all[before + 1], r}) {
      EXPECT_EQ(e.path, "/api/agent/script/event");
      EXPECT_EQ(e.str("command_id"), "cmd-1");
      EXPECT_EQ(e.str("run_target_id"), "rt-1");
    }
    EXPECT_EQ(r.str("outcome"), c.outcome) << c.body;
    EXPECT_EQ(r.integer("exit_code"), c.exitCode) << c.body;
    EXPECT_EQ(r.flag("terminated"), true);
    EXPECT_EQ(r.flag("truncated"), false);
    EXPECT_TRUE(r.integer("duration_ms").has_value());
    expectFolderGone(r);
  }
  auto all = events();
  EXPECT_EQ(all[2].str("stdout").substr(all[2].str("stdout").find('\n') + 1), "fine\n");
  EXPECT_EQ(all[5].str("stderr"), "bad\n");
}

TEST_F(Scripts, OutputIsCappedAt256KiB) {
  runScript(Context::background(), config,
            command("head -c 300000 /dev/zero | tr '\\0' a\nhead -c 10 /dev/zero | tr '\\0' b >&2\n"));
  Posted r = result();
  EXPECT_EQ(r.str("outcome"), "succeeded");
  EXPECT_EQ(r.str("stdout"), std::string(262'144, 'a'));
  EXPECT_EQ(r.str("stderr"), std::string(10, 'b'));
  EXPECT_EQ(r.flag("truncated"), true);
  EXPECT_EQ(r.integer("exit_code"), 0);
}

TEST_F(Scripts, TimeLimitKillsTheWholeGroup) {
  // Orphans of the script come to this process, so that it can see how they ended.
  testing::OrphanReaper reaper;
  // The script ends in exec so that no shell is left that could reap the background sleep itself
  // before this test's waitpid does.
  runScript(Context::background(), config, command("pwd\nsleep 60 &\necho $!\nexec sleep 60\n", 1));

  Posted r = result();
  EXPECT_EQ(r.str("outcome"), "timed_out");
  EXPECT_FALSE(r.has("exit_code"));
  EXPECT_EQ(r.flag("terminated"), true);
  auto ms = r.integer("duration_ms").value_or(0);
  EXPECT_GE(ms, 1000);
  EXPECT_LE(ms, 6000);  // the limit and at most about five seconds more
  expectFolderGone(r);

  expectChildKilled(r);
}

TEST_F(Scripts, ScriptThatLeavesAChildHoldingItsOutputTimesOut) {
  testing::OrphanReaper reaper;
  runScript(Context::background(), config, command("pwd\nsleep 60 &\necho $!\nexit 0\n", 1));
  Posted r = result();
  EXPECT_EQ(r.str("outcome"), "timed_out");
  EXPECT_FALSE(r.has("exit_code"));
  expectFolderGone(r);
  expectChildKilled(r);
}

TEST_F(Scripts, InputsArriveAsEnvironmentValuesOnly) {
  ScriptCommand c = testing::scriptCommand("printf '%s|%s|%s' \"$VLM_MY_KEY\" \"$VLM_OTHER\" \"$VLM_BAD\"\n");
  c.inputs = {{"my_key", "a b; $(touch /tmp/vellmor-should-not-exist) `id`"}, {"Other", "2"}, {"bad=key", "x"}};
  runScript(Context::background(), config, signer.signed_(c));
  Posted r = result();
  EXPECT_EQ(r.str("stdout"), "a b; $(touch /tmp/vellmor-should-not-exist) `id`|2|");
  EXPECT_FALSE(std::filesystem::exists("/tmp/vellmor-should-not-exist"));
}

TEST_F(Scripts, FolderThatCannotBeMadeFailsBeforeStarting) {
  setScriptFolderBase(dir.path() + "/missing");
  runScript(Context::background(), config, command("echo never\n"));
  setScriptFolderBase("");
  auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].event(), "accepted");
  EXPECT_EQ(all[1].event(), "result");
  EXPECT_EQ(all[1].str("outcome"), "failed");
  EXPECT_EQ(all[1].str("error"), "could not prepare the script file");
  EXPECT_FALSE(all[1].has("exit_code"));
}

TEST_F(Scripts, CancelStopsARunAndAnswersForOneThatIsNotRunning) {
  testing::OrphanReaper reaper;
  // The script says through a named pipe that it runs; the test's open waits for it.
  std::string ready = dir.file("ready");
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ScriptCommand c = testing::scriptCommand("pwd\necho up > \"$VLM_READY\"\nsleep 60\n");
  c.inputs = {{"ready", ready}};
  handleScripts(jobs, config, {signer.signed_(c)}, {});
  EXPECT_EQ(testing::readFile(ready), "up\n");
  handleScripts(jobs, config, {}, {"rt-1"});
  awaitJobs();
  testing::OrphanReaper::reapAll();
  Posted r = result();
  EXPECT_EQ(r.str("outcome"), "cancelled");
  EXPECT_FALSE(r.has("exit_code"));
  expectFolderGone(r);
  EXPECT_TRUE(eventsNamed("cancel_ack").empty());

  // The run has ended: a cancel now is answered.
  handleScripts(jobs, config, {}, {"rt-1"});
  auto acks = eventsNamed("cancel_ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].str("run_target_id"), "rt-1");
  EXPECT_EQ(acks[0].flag("stopped"), false);
  EXPECT_EQ(acks[0].str("reason"), "not running on this computer");
  EXPECT_FALSE(acks[0].has("command_id"));
}

TEST_F(Scripts, CommandRunsOnceAlsoAfterARestart) {
  auto cmd = command("echo once\n");
  handleScripts(jobs, config, {cmd}, {});
  awaitJobs();
  handleScripts(jobs, config, {cmd}, {});
  awaitEvents();
  reloadSeenStore();  // the service restarts
  handleScripts(jobs, config, {cmd}, {});
  awaitJobs();
  EXPECT_EQ(eventsNamed("accepted").size(), 1u);
  // The server took the result at once: the offers after the run are not answered again.
  auto results = eventsNamed("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].str("outcome"), "succeeded");
}

TEST_F(Scripts, AFloodOfUnsignedCommandsCannotEmptyTheReplayGuard) {
  auto valid = command("echo once\n");
  handleScripts(jobs, config, {valid}, {});
  awaitJobs();
  std::string before = testing::readFile(seenPath());

  // One check-in answer with more unsigned commands than the store holds. Its context has ended,
  // so that the refusals' events are dropped at once instead of being posted one by one.
  std::vector<ScriptCommand> answer;
  for (std::size_t i = 0; i <= maxSeenKeys; ++i) {
    ScriptCommand c = testing::scriptCommand("echo forged\n");
    c.command_id = "forged-" + std::to_string(i);
    answer.push_back(c);
  }
  auto [ended, cancel] = withCancel(Context::background());
  cancel.cancel();
  TaskGroup endedJobs{ended};
  handleScripts(endedJobs, config, answer, {});
  EXPECT_EQ(testing::readFile(seenPath()), before) << "a refused command rewrote the store";

  // The signed command again: it does not run again, also after a restart.
  handleScripts(jobs, config, {valid}, {});
  awaitJobs();
  reloadSeenStore();  // the service restarts
  handleScripts(jobs, config, {valid}, {});
  awaitJobs();
  awaitEvents();
  // It ran once, and its result, delivered, is not posted again at the offers after the run.
  EXPECT_EQ(eventsNamed("accepted").size(), 1u);
  EXPECT_EQ(eventsNamed("result").size(), 1u);
}

TEST_F(Scripts, RejectedCommandIsRejectedOnce) {
  ScriptCommand c = command("echo hi\n");
  c.inputs["added"] = "after signing";
  handleScripts(jobs, config, {c}, {});
  handleScripts(jobs, config, {c}, {});
  awaitJobs();
  auto all = events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].event(), "rejected");
  EXPECT_EQ(all[0].str("reason"), "signature");
  EXPECT_EQ(all[0].str("command_id"), "cmd-1");
  EXPECT_EQ(all[0].str("run_target_id"), "rt-1");
  // Scripts are not named in the log: their refusal goes to the server only.
  EXPECT_EQ(log().find("refused"), std::string::npos);
}

TEST_F(Scripts, IntakeSkipsWhatIsNotAScriptCommand) {
  ScriptCommand other = command("echo hi\n");
  other.type = "agent.patch.command";
  ScriptCommand noID = command("echo hi\n");
  noID.command_id.clear();
  // Decoded as the check-in answer decodes its list: what does not decode as a script command or
  // carries another type is left out.
  CheckinAnswer answer;
  ASSERT_TRUE(json::decode(R"({"commands":[{"type":"agent.script.command","timeout_seconds":"ten"},[1,2],null,)" +
                               json::encode(other) + "," + json::encode(noID) + "]}",
                           answer)
                  .ok());
  EXPECT_EQ(answer.commands.offered, 5u);
  ASSERT_EQ(answer.commands.of<ScriptCommand>().size(), 1u);  // the one without an ID
  handleScripts(jobs, config, answer.commands.of<ScriptCommand>(), {});
  awaitJobs();
  EXPECT_TRUE(events().empty());
}

TEST_F(Scripts, ScriptsRunSideBySide) {
  // The two scripts meet at a named pipe: each one's open waits for the other.
  std::string pipe = dir.file("meet");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ScriptCommand a = testing::scriptCommand("cat \"$VLM_PIPE\"\n");
  a.inputs = {{"pipe", pipe}};
  a.timeout_seconds = 10;
  ScriptCommand b = testing::scriptCommand("echo met > \"$VLM_PIPE\"\n");
  b.command_id = "cmd-2";
  b.run_target_id = "rt-2";
  b.inputs = {{"pipe", pipe}};
  b.timeout_seconds = 10;
  handleScripts(jobs, config, {signer.signed_(a), signer.signed_(b)}, {});
  awaitJobs();
  auto results = eventsNamed("result");
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_EQ(r.str("outcome"), "succeeded") << r.str("run_target_id");
  auto first = results[0].str("run_target_id") == "rt-1" ? results[0] : results[1];
  EXPECT_EQ(first.str("stdout"), "met\n");
}

TEST(Interpreter, FirstProgramFoundOnTheSearchPath) {
  testing::TempDir bin;
  for (const char* name : {"python", "py.exe", "pwsh", "powershell", "zsh"})
    testing::writeTool(bin.file(name), "exit 0\n");
  testing::writeFile(bin.file("python3"), "not executable");
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", ("relative/dir::" + bin.path()).c_str(), 1);
  struct Case {
    const char* language;
    std::string program;  // empty: not available
    std::vector<std::string> args;
  } cases[] = {
      {"zsh", bin.file("zsh"), {"/s"}},
      {"python", bin.file("python"), {"/s"}},
      {"powershell", bin.file("powershell"),
       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", "/s"}},
      {"powershell7", bin.file("pwsh"), {"-NoProfile", "-NonInteractive", "-File", "/s"}},
      {"bash", "", {}},
      {"cmd", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    auto got = interpreter(c.language);
    if (c.program.empty()) {
      ASSERT_FALSE(got) << c.language;
      EXPECT_EQ(got.error().message(), std::string(c.language) + " is not available on this computer");
      continue;
    }
    ASSERT_TRUE(got) << c.language;
    EXPECT_EQ(got->path, c.program);
    EXPECT_EQ(got->arguments("/s"), c.args);
  }
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace vlm
