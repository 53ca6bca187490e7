/*
 * Checks how the agent reports to its server, from the timing rule up to the finished program. The
 * schedule tests feed made-up results to CheckinSchedule and compare the wait it returns. The
 * check-in tests send one real request to a local server and follow its answer into the intakes,
 * the configuration and the saved file. The loop test replaces collecting, sending, randomness and
 * the clock, so that it can place signals exactly. The last tests start the agent as a child
 * process and judge it by its requests, its error output and its exit status.
 */
#include "agent/core/checkin_loop.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/base/log.h"
#include "agent/base/signals.h"
#include "tests/support/agent_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::AgentDir;
using testing::TestServer;

// Randomness fixed at the low or the high end of its range.
auto lowest = [](std::uint32_t) { return 0u; };
// The random source yields a number from 0 up to but not including n, so n - 1 is its largest
// value. A jitter range of 5000 ms therefore adds at most 4999 ms.
auto highest = [](std::uint32_t n) { return n - 1; };

// The three results fill interval, agent and err in that order. An empty error means success, and
// the schedule tells a rejected token from other failures by its error value.
CheckinResult success(std::int64_t interval) { return {interval, std::nullopt, {}}; }
CheckinResult failure() { return {0, std::nullopt, Error("connection refused")}; }
CheckinResult rejected() { return {0, std::nullopt, tokenRejected}; }

// The wait is the interval less 10 s, plus a jitter below 5 s: 300 gives 290 s to 294.999 s. The
// limits 30 and 3600 are themselves accepted. 20, 4000 and 0 are refused and fall back to the
// starting interval of 60, hence 50 s.
TEST(CheckinSchedule, AcceptedIntervalsAndJitter) {
  struct Case {
    std::int64_t interval;
    milliseconds low, high;
  } cases[] = {
      {20, 50s, 54999ms}, {4000, 50s, 54999ms}, {0, 50s, 54999ms},
      {30, 20s, 24999ms}, {3600, 3590s, 3594999ms}, {300, 290s, 294999ms},
  };
  for (const auto& c : cases) {
    // New schedules for each case, because an accepted interval would otherwise carry over into
    // the next refused one.
    CheckinSchedule lo(lowest), hi(highest);
    EXPECT_EQ(lo.next(success(c.interval)), c.low) << c.interval;
    EXPECT_EQ(hi.next(success(c.interval)), c.high) << c.interval;
  }
  // A refused interval keeps the previously accepted one, not the first.
  CheckinSchedule s(lowest);
  s.next(success(300));
  // 4000 is refused and 300 is still in force, so the wait is 300 - 10 = 290 s. The starting
  // interval would have given 50 s.
  EXPECT_EQ(s.next(success(4000)), 290s);
}

// The nth failure in a row waits n times 30 s, up to 600 s, plus a jitter below 15 s. The fifth
// waits 150 s at the low end and 164.999 s at the high end. The twentieth reaches the cap and the
// later ones stay there, with the jitter added on top of it.
TEST(CheckinSchedule, LinearBackOffCappedAtTenMinutes) {
  CheckinSchedule lo(lowest), hi(highest);
  std::vector<milliseconds> low, high;
  for (int n = 1; n <= 25; ++n) {
    low.push_back(lo.next(failure()));
    high.push_back(hi.next(failure()));
  }
  EXPECT_EQ(low[0], 30s);
  EXPECT_EQ(low[4], 150s);
  EXPECT_EQ(high[4], 164999ms);
  EXPECT_EQ(low[19], 600s);
  EXPECT_EQ(low[20], 600s);
  EXPECT_EQ(high[24], 614999ms);
  EXPECT_EQ(lo.failures(), 25);
}

// Failures and rejections are counted apart. A rejection neither adds to the failures nor clears
// them, and its wait does not grow when it repeats. One success sets both counts back to 0.
TEST(CheckinSchedule, RejectionWaitsHalfAnHourAndKeepsFailures) {
  CheckinSchedule s(lowest);
  for (int i = 0; i < 3; ++i) s.next(failure());
  EXPECT_EQ(s.next(rejected()), 1800s);
  EXPECT_EQ(s.next(rejected()), 1800s);
  EXPECT_EQ(s.failures(), 3);
  EXPECT_EQ(s.rejections(), 2);
  EXPECT_EQ(s.next(success(60)), 50s);
  EXPECT_EQ(s.failures(), 0);
  EXPECT_EQ(s.rejections(), 0);
}

// Sixty failures leave three lines, for numbers 1, 30 and 60. Two rejections leave one line, and
// so do the two successes, since the second has nothing to recover from.
TEST(CheckinSchedule, LogsFirstAndEveryThirtiethFailureAndRecovery) {
  AgentDir dir;
  ASSERT_FALSE(prepareDataDir());
  logToFile();
  CheckinSchedule s(lowest);
  for (int i = 0; i < 60; ++i) s.next(failure());
  s.next(rejected());
  s.next(rejected());
  s.next(success(60));
  s.next(success(60));
  std::string log = testing::readFile(dataPath("agent.log"));
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    // The search goes on one character after the last hit and stops at npos, so text that is
    // absent counts as 0.
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("report not sent ("), 3u);
  EXPECT_EQ(count("report not sent (1 in a row): connection refused"), 1u);
  EXPECT_EQ(count("report not sent (30 in a row)"), 1u);
  EXPECT_EQ(count("report not sent (60 in a row)"), 1u);
  EXPECT_EQ(count("the server no longer accepts this device; enroll it again with a new token"), 1u);
  EXPECT_EQ(count("reporting again"), 1u);
}

TEST(Checkin, AnswerFeedsIntakesAndProtection) {
  AgentDir dir;
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    // The lists mix usable and unusable entries on purpose: a patch command among the script
    // commands, an unknown type and a bare number. They are passed over, and neither the answer
    // nor the good entries beside them fail.
    res.set_content(R"({"interval":120,"agent":{"version":"0.9.0","size":5,"app":{"version":"2"}},
      "uninstall":{"locked":true,"code_hash":"abc"},"cancels":["r1"],
      "commands":[{"type":"agent.script.command","command_id":"c1"},{"type":"agent.patch.command","command_id":"x"}],
      "updates":[{"type":"patch"},{"type":"agent.patch.command","command_id":"p1"},7,
                 {"type":"agent.updates.command","command_id":"u1"}],
      "files":[],"watch":{"probes":[]},"escrowed":["K1"]})",
                    "application/json");
  });
  ConfigStore config(Config{server.base(), "dev", "device-token", false, ""});

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  // The intakes may call this from job threads, so the list is guarded and each addition wakes the
  // waiting test.
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    got.push_back(std::move(what));
    cv.notify_all();
  };
  CheckinIntakes intakes;
  auto ids = [](const auto& list) {
    std::string s;
    for (const auto& c : list) s += " " + c.command_id;
    return s;
  };
  // The token is noted as well, to show that the intake is given the configuration the check-in
  // used.
  intakes.scripts = [&](TaskGroup&, const Config& c, std::vector<ScriptCommand> cmds, std::vector<std::string> cancels) {
    note("scripts" + ids(cmds) + " " + cancels.at(0) + " " + c.token);
  };
  intakes.updates = [&](TaskGroup&, const Config&, std::vector<UpdatesCommand> l) { note("updates" + ids(l)); };
  intakes.patch = [&](TaskGroup&, const Config&, std::vector<PatchCommand> l) { note("patch" + ids(l)); };
  // The answer's file list is empty. A call here would add "files" to the notes and break the
  // exact comparison below.
  intakes.files = [&](TaskGroup&, const Config&, std::vector<FileCommand>) { note("files"); };
  intakes.setWatch = [&](const json::Raw& w) { note("watch " + w.text); };

  TaskGroup jobs(Context::root(Clock::real()));
  intakes.jobs = &jobs;
  CheckinResult r = checkin(Context::background(), config, Report{}, intakes);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.interval, 120);
  ASSERT_TRUE(r.agent);
  EXPECT_EQ(r.agent->version, "0.9.0");
  ASSERT_TRUE(r.agent->app);
  EXPECT_EQ(r.agent->app->version, "2");
  EXPECT_TRUE(config.snapshot()->uninstall_locked);
  EXPECT_EQ(config.snapshot()->uninstall_code_hash, "abc");
  // The new protection has to reach the disk too: the file read back must equal the configuration
  // in memory.
  auto saved = loadConfig();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, *config.snapshot());

  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() >= 4; }));
  }
  // The order in which the intakes run is not fixed, so the notes are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"patch p1", "scripts c1 r1 device-token", "updates u1", "watch {\"probes\":[]}"}));

  auto req = server.seen().back();
  EXPECT_EQ(req.path, "/api/agent/checkin");
  EXPECT_EQ(req.header("Authorization"), "Bearer device-token");
}

// The surplus is counted but not kept: offered gives the full length of the list, while the
// decoded commands stop at jobListCap. The last one kept has the number jobListCap - 1, so it is
// the front of the list that survives.
TEST(Checkin, AJobListIsReadUpToItsCap) {
  std::string list;
  for (std::size_t i = 0; i < jobListCap + 50; ++i)
    list += std::string(i ? "," : "") + R"({"type":"agent.apps.command","command_id":"a)" + std::to_string(i) + "\"}";
  CheckinAnswer answer;
  ASSERT_TRUE(json::decode(R"({"apps":[)" + list + "]}", answer).ok());
  EXPECT_EQ(answer.apps.offered, jobListCap + 50);
  const auto& apps = answer.apps.of<AppsCommand>();
  ASSERT_EQ(apps.size(), jobListCap);
  EXPECT_EQ(apps.back().command_id, "a" + std::to_string(jobListCap - 1));
  // A list that is not a list fails the answer, as any other mistyped member does.
  EXPECT_FALSE(json::decode(R"({"apps":{}})", answer).ok());
}

// The configuration starts with the same lock and code hash that the answer carries. The data
// folder holds no file beforehand, so its absence afterwards proves that no save took place.
TEST(Checkin, UnchangedProtectionIsNotRewritten) {
  AgentDir dir;
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"interval":60,"uninstall":{"locked":true,"code_hash":"abc"}})", "application/json");
  });
  ConfigStore config(Config{server.base(), "dev", "t", true, "abc"});
  // No intake is set and no job group is given; the check-in has to cope with that.
  CheckinIntakes none;
  ASSERT_TRUE(checkin(Context::background(), config, Report{}, none).err.ok());
  EXPECT_NE(::access(configPath().c_str(), F_OK), 0);  // nothing was written
}

// Status 401 alone decides. The server's own text, "who are you", must not replace the fixed
// message, because callers recognise the rejection by its error value.
TEST(Checkin, UnauthorizedIsTokenRejectedWhateverTheBody) {
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":"who are you"})", "application/json");
  });
  ConfigStore config(Config{server.base(), "dev", "t", false, ""});
  CheckinIntakes none;
  CheckinResult r = checkin(Context::background(), config, Report{}, none);
  EXPECT_TRUE(r.err.is(tokenRejected));
  EXPECT_EQ(r.err.message(), "the server does not accept this device's token");
}

// A loop driven by a fake clock, with a fake check-in that can be held open.
struct LoopHarness {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<milliseconds> samples;
  std::vector<Clock::time_point> times;
  // Guarded by mu. While it is true, a check-in that has begun does not return.
  bool hold = false;
  std::int64_t interval = 300;

  // The parts keep a pointer to this harness, so it has to outlive the loop that runs them.
  LoopParts parts() {
    LoopParts p;
    p.random = lowest;
    // Notes how long each report was to measure, which tells a scheduled report (10 s) from one
    // asked for by a signal (2 s).
    p.collect = [this](milliseconds sample, const Context&) {
      std::lock_guard lock(mu);
      samples.push_back(sample);
      return Report{};
    };
    p.checkin = [this](const Context&, ConfigStore&, const Report&) {
      std::unique_lock lock(mu);
      // The time is noted and announced before the wait on hold, so that a test can see the
      // check-in while it is still open.
      times.push_back(clock.now());
      cv.notify_all();
      // Waiting gives up mu, which release() needs in order to clear hold.
      cv.wait(lock, [&] { return !hold; });
      return success(interval);
    };
    return p;
  }

  void awaitCheckins(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return times.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

TEST(RunLoop, FirstAtOnceThenOnScheduleAndSignalsDuringACheckinGiveOneMore) {
  (void)reportNow().tryTake();
  (void)updateNow().tryTake();
  LoopHarness h;
  // Set before the loop starts, or the first check-in could be over before the signals are sent.
  h.hold = true;
  ConfigStore config(Config{});
  CheckinIntakes intakes;
  auto [ctx, cancel] = withCancel(Context::root(h.clock));
  std::jthread loop([&] { runLoop(ctx, config, intakes, h.parts()); });
  // Reading the clock after the loop has started is still exact, since nothing but this test moves
  // the fake clock.
  Clock::time_point start = h.clock.now();

  h.awaitCheckins(1);  // at once, no clock movement needed
  EXPECT_EQ(h.times[0], start);
  reportNow().send();
  reportNow().send();  // dropped: one is pending already
  h.release();

  h.awaitCheckins(2);  // the pending signal: at once again, with the short sample
  EXPECT_EQ(h.times[1], start);
  // Once the loop is blocked on the clock it has no signal left to act on, so the count read next
  // is final.
  h.clock.awaitBlocked(1);
  EXPECT_EQ(h.times.size(), 2u);  // and only one extra
  // The wait is 300 - 10 = 290 s at the lowest jitter. 289 s must bring nothing, and the one
  // second after that brings the third check-in.
  h.clock.advance(289s);
  h.clock.awaitBlocked(1);
  EXPECT_EQ(h.times.size(), 2u);
  h.clock.advance(1s);
  h.awaitCheckins(3);
  EXPECT_EQ(h.times[2] - h.times[1], 290s);

  // This signal cuts the new wait short with no clock movement, and its report uses the short
  // sample as well.
  updateNow().send();
  h.awaitCheckins(4);
  cancel.cancel();
  loop.join();
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.samples, (std::vector<milliseconds>{10s, 2s, 10s, 2s}));
}

TEST(RunService, ChecksInAndStopsOnSigterm) {
  AgentDir dir;
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"interval":300})", "application/json");
  });
  testing::writeFile(dir.data("agent.json"),
                     R"({"server":")" + server.base() + R"(","device_id":"dev-7","token":"run-token"})");
  ProcessSpec spec;
  spec.program = VELLMOR_AGENT_PATH;
  spec.args = {"run"};
  spec.err = Stdio::pipe;
  spec.out = Stdio::null;
  // The child gets this process's environment with the data folder added, so that it reads the
  // agent.json written above.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("VELLMOR_AGENT_DIR=" + dir.path() + "/data");
  spec.env = env;
  auto start = std::chrono::steady_clock::now();
  auto proc = Process::start(spec);
  ASSERT_TRUE(proc) << proc.error().message();

  // The control channel dials this server too; look for the check-in among the requests.
  std::optional<testing::SeenRequest> checkinReq;
  // The nth pass waits for n requests and looks at the nth alone, so each request is examined
  // once. The search ends at the first check-in, or when 15 s bring no further request.
  for (std::size_t n = 1; !checkinReq && server.awaitRequests(n, 15s) >= n; ++n) {
    auto seen = server.seen();
    if (seen[n - 1].path == "/api/agent/checkin") checkinReq = seen[n - 1];
  }
  ASSERT_TRUE(checkinReq);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9s);  // the first report measures the processor for 10 seconds
  EXPECT_LE(took, 12s);
  auto req = *checkinReq;
  EXPECT_EQ(req.header("Authorization"), "Bearer run-token");
  EXPECT_NE(req.body.find("\"agent_version\":\"0.8.37\""), std::string::npos);

  ASSERT_TRUE(proc->kill(SIGTERM).ok());
  auto status = proc->waitFor(3s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  std::string err(4096, '\0');
  // Read after the child has ended, when its output is complete in the pipe. A failed read returns
  // -1, which becomes an empty string here and not a huge size.
  err.resize(std::max<ssize_t>(0, ::read(proc->stderrPipe().get(), err.data(), err.size())));
  EXPECT_NE(err.find("reporting to " + server.base() + " as device dev-7 (Ctrl+C to stop)"), std::string::npos) << err;
  // The token must not appear in what the agent prints.
  EXPECT_EQ(err.find("run-token"), std::string::npos);
}

TEST(RunService, WithoutConfigurationSaysHowToEnrol) {
  AgentDir dir;
  auto r = testing::runAgent({"run"}, "", {"VELLMOR_AGENT_DIR=" + dir.path() + "/data"});
  EXPECT_EQ(r.status, 1);
  // Only the beginning and the end are compared, because the path between them depends on the
  // temporary folder.
  EXPECT_TRUE(r.err.starts_with("Error: open ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("agent.json: No such file or directory (run: sudo vellmor-agent install --token <token>)\n"))
      << r.err;
}

}  // namespace
}  // namespace vlm
