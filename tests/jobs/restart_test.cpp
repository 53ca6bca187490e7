/*
 * Runs restart prompts with scripted answers and a recorded or stubbed restart, then checks the
 * outcome string and the events posted. Four tests call runRestartPrompt directly on a fake clock;
 * the last two go through handleRestarts, which starts background jobs, so awaitJobs has to come
 * before events are counted. The real restartComputer returns an error on this system, which ends
 * a prompt as "failed" with one event. A stub returning an empty Error stands for a restart that
 * works, and then no event is posted.
 */
#include "agent/jobs/restart.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/job_fixture.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// An asker with scripted answers; nobody is there once they run out.
class FakeAsker final : public RestartAsker {
 public:
  explicit FakeAsker(std::vector<RestartAnswer> answers = {}) : answers_(std::move(answers)) {}
  bool anyone() override {
    std::lock_guard lock(mu_);
    // With two answers this is true before the first and second question and false afterwards.
    return asked_ < answers_.size();
  }
  RestartAnswer askRestart(const Context&, const std::string& promptID, const std::string& reason,
                           std::chrono::system_clock::time_point, bool mayDefer) override {
    std::lock_guard lock(mu_);
    // The mayDefer flag is kept as text, so one string comparison checks the prompt, the reason
    // and whether postponing was offered.
    questions_.push_back(promptID + " " + reason + (mayDefer ? " may defer" : " must not defer"));
    // at() throws when more questions are asked than there are answers, instead of reading past
    // the end.
    return answers_.at(asked_++);
  }
  std::vector<std::string> questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }

 private:
  std::mutex mu_;
  std::vector<RestartAnswer> answers_;
  std::size_t asked_ = 0;
  std::vector<std::string> questions_;
};

// Records the restarts asked for and refuses them as this system does.
struct RestartCalls {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> calls;
  // The returned function keeps a pointer to this object, so the object must outlive every run
  // that uses it.
  RestartOperation op() {
    return [this](int delay, const std::string& notice) {
      std::lock_guard lock(mu);
      calls.emplace_back(delay, notice);
      return restartComputer(delay, notice);
    };
  }
};

class Restarts : public testing::JobsTest {};

TEST_F(Restarts, NobodyToAskOrDeadlinePassedEndsInOneFailedEvent) {
  FakeClock clock;
  // A deadline ahead with nobody there gives 60 seconds' notice; a passed one gives 300, and 0s
  // counts as passed. An empty reason is replaced by a default sentence.
  struct Case {
    std::chrono::seconds deadlineIn;
    std::string reason;
    int delay;
    std::string notice;
  } cases[] = {
      {1h, "Finish the approved updates", 60, "Finish the approved updates. This computer restarts in 60 seconds."},
      {-1h, "", 300, "Complete approved updates. This computer restarts in 300 seconds."},
      {0s, "Now", 300, "Now. This computer restarts in 300 seconds."},
  };
  for (const auto& c : cases) {
    // Events pile up across the cases, so each case counts only those added after this point.
    std::size_t before = events().size();
    RestartPrompt p = testing::restartPrompt(clock.wallNow() + c.deadlineIn, clock.wallNow());
    p.reason = c.reason;
    FakeAsker nobody;
    RestartCalls restart;
    std::string outcome = runRestartPrompt(Context::root(clock), config, nobody, restart.op(), p);
    EXPECT_EQ(outcome, "failed");
    ASSERT_EQ(restart.calls.size(), 1u);
    EXPECT_EQ(restart.calls[0].first, c.delay);
    EXPECT_EQ(restart.calls[0].second, c.notice);
    auto all = events();
    ASSERT_EQ(all.size() - before, 1u);
    const auto& e = all.back();
    EXPECT_EQ(e.path, "/api/agent/updates/restart-event");
    EXPECT_EQ(e.event(), "failed");
    EXPECT_EQ(e.str("prompt_id"), "prompt-1");
    EXPECT_EQ(e.str("reason"), "restart prompts are available on Windows only");
    // The prompt starts with two postponements used, and asking nobody leaves the number as it is.
    EXPECT_EQ(e.integer("defers_used"), 2);
    EXPECT_EQ(e.str("user"), "");
    EXPECT_TRUE(e.has("user"));
  }
}

TEST_F(Restarts, RestartThatWorksGivesItsOutcomeAndNoEvent) {
  FakeClock clock;
  FakeAsker nobody;
  RestartPrompt p = testing::restartPrompt(clock.wallNow() + 1h, clock.wallNow());
  auto works = [](int, const std::string&) { return Error(); };
  EXPECT_EQ(runRestartPrompt(Context::root(clock), config, nobody, works, p), "restarting_no_user");
  // The new deadline is not signed again: runRestartPrompt acts on the prompt as given. One second
  // late is enough to change the outcome from no user to deadline.
  p.deadline_utc = testing::stamp(clock.wallNow() - 1s);
  EXPECT_EQ(runRestartPrompt(Context::root(clock), config, nobody, works, p), "restarting_deadline");
  EXPECT_TRUE(events().empty());
}

// A 64-bit count of nanoseconds since 1970 runs out in the year 2262, so this deadline would turn
// into a past one if it wrapped around. The outcome "restarting_no_user" rather than
// "restarting_deadline" shows that it still lies ahead.
TEST_F(Restarts, DeadlineInTheYear9999LiesAheadAndCanBeWaitedFor) {
  FakeClock clock;
  RestartPrompt p = testing::restartPrompt(clock.wallNow() + 1h, clock.wallNow());
  p.deadline_utc = "9999-12-31T23:59:59Z";
  // Signing comes after the deadline is changed, so that the signature covers the new value.
  p = signer.signed_(p);
  EXPECT_FALSE(verifyRestart(p, testing::deviceID, clock.wallNow()));
  FakeAsker nobody;
  auto works = [](int, const std::string&) { return Error(); };
  EXPECT_EQ(runRestartPrompt(Context::root(clock), config, nobody, works, p), "restarting_no_user");

  // Someone postpones: the wait until the far deadline is bounded by the usual pause.
  FakeAsker person({{"later", "ann"}, {"now", "ann"}});
  std::string outcome;
  std::thread run([&] { outcome = runRestartPrompt(Context::root(clock), config, person, works, p); });
  // The run must already be waiting when the clock moves. If the hour passed first, the wait would
  // start from the later time and join would hang.
  clock.awaitBlocked(1);
  clock.advance(1h);
  run.join();
  EXPECT_EQ(outcome, "restarting_asked");
}

TEST_F(Restarts, PersonWhoPostponesIsAskedAgain) {
  FakeClock clock;
  FakeAsker person({{"later", "ann"}, {"now", "ann"}});
  RestartCalls restart;
  // After the pause of one hour two hours are left, so the second question is asked before the
  // deadline.
  RestartPrompt p = testing::restartPrompt(clock.wallNow() + 3h, clock.wallNow());
  std::string outcome;
  std::thread run([&] { outcome = runRestartPrompt(Context::root(clock), config, person, restart.op(), p); });
  clock.awaitBlocked(1);
  clock.advance(1h);
  run.join();
  EXPECT_EQ(outcome, "failed");
  // The first question comes with two postponements used; "later" makes it three, and the second
  // question no longer offers to defer.
  EXPECT_EQ(person.questions(), (std::vector<std::string>{"prompt-1 Finish the approved updates may defer",
                                                          "prompt-1 Finish the approved updates must not defer"}));
  auto failed = eventsNamed("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].integer("defers_used"), 3);
  EXPECT_EQ(failed[0].str("user"), "ann");
}

// A prompt is skipped only while an earlier delivery of it is still in progress; once that has
// ended, the same prompt runs again.
TEST_F(Restarts, EachDeliveryAfterTheLastEndedIsHandledAgain) {
  FakeAsker nobody;
  auto prompt = signer.signed_(testing::restartPrompt(testing::WallClock::now() + 1h));
  // The first prompt's restart waits until the test lets it go, so it is in progress meanwhile.
  Signal release;
  RestartOperation held = [&](int d, const std::string& n) {
    // Blocks the job until release.send(), which keeps the first delivery in progress while the
    // second arrives.
    release.take(Context::background());
    return restartComputer(d, n);
  };
  handleRestarts(jobs, config, {prompt}, nobody, held);
  handleRestarts(jobs, config, {prompt}, nobody, held);  // in progress: skipped
  release.send();
  awaitJobs();
  EXPECT_EQ(eventsNamed("failed").size(), 1u);
  // Without a restart operation the default one is used, which fails here too. The two deliveries
  // from here on each add an event: 1 + 2 = 3.
  handleRestarts(jobs, config, {prompt}, nobody);
  awaitJobs();
  handleRestarts(jobs, config, {prompt}, nobody);
  awaitJobs();
  EXPECT_EQ(eventsNamed("failed").size(), 3u);
}

TEST_F(Restarts, InvalidPromptIsRejectedAndLogged) {
  FakeAsker nobody;
  RestartPrompt p = testing::restartPrompt(testing::WallClock::now() + 1h);
  // Set before signing, so the signature matches and the refusal comes from the value itself.
  p.defers_max = 4;
  handleRestarts(jobs, config, {signer.signed_(p)}, nobody);
  awaitJobs();
  auto all = events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].event(), "rejected");
  EXPECT_EQ(all[0].str("prompt_id"), "prompt-1");
  EXPECT_EQ(all[0].str("reason"), "not a valid prompt");
  EXPECT_NE(log().find("restart prompt prompt-1 refused: not a valid prompt"), std::string::npos);
}

}  // namespace
}  // namespace vlm
