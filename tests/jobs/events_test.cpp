#include "agent/jobs/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "agent/lib/times.h"
#include "tests/support/job_fixture.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

class Events : public testing::JobsTest {
 protected:
  // The six senders on a fake clock in place of the fixture's. Every step waits until each sender
  // has begun its next wait, so the posts it makes are on the server when the step returns.
  class FakeSenders {
   public:
    explicit FakeSenders(Events& t) : t_(t), clock_(std::make_shared<FakeClock>()) { begin(); }
    // Restarts the senders on the same clock, as a restarted service would.
    FakeSenders(Events& t, FakeSenders&& old) : t_(t), clock_(old.clock_) {
      old.end();
      begin();
    }
    ~FakeSenders() { end(); }

    void send(Event e) {
      std::size_t n = clock_->waitsStarted();
      scriptEvent(Context::root(*clock_), t_.config, std::move(e));
      clock_->awaitWaitsStarted(n + 1);
    }
    bool resend(std::string_view key) {
      std::size_t n = clock_->waitsStarted();
      if (!resendResult(EventKind::script, key)) return false;
      clock_->awaitWaitsStarted(n + 1);
      return true;
    }
    void advance(Clock::duration d) {
      std::size_t n = clock_->waitsStarted();
      clock_->advance(d);
      clock_->awaitWaitsStarted(n + 6);
    }

   private:
    void begin() {
      (void)t_.senders.stop(std::chrono::seconds(5));
      group_ = std::make_unique<TaskGroup>(Context::root(*clock_));
      std::size_t n = clock_->waitsStarted();
      startEventSenders(*group_, t_.config);
      clock_->awaitWaitsStarted(n + 6);
    }
    void end() {
      if (group_) (void)group_->stop(std::chrono::seconds(5));
      group_.reset();
    }
    Events& t_;
    std::shared_ptr<FakeClock> clock_;
    std::unique_ptr<TaskGroup> group_;
  };

  std::size_t notDelivered() const {
    std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find("script event result not delivered"); at != std::string::npos;
         at = text.find("script event result not delivered", at + 1))
      ++n;
    return n;
  }
};

TEST_F(Events, EachSenderPostsToItsPathWithSentAt) {
  struct Case {
    void (*send)(const Context&, const Config&, Event);
    const char* path;
  } cases[] = {
      {scriptEvent, "/api/agent/script/event"},         {appsEvent, "/api/agent/apps/event"},
      {fileEvent, "/api/agent/files/event"},            {updatesEvent, "/api/agent/updates/event"},
      {restartEvent, "/api/agent/updates/restart-event"}, {discoverEvent, "/api/agent/discover/event"},
  };
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const auto& c : cases) {
    c.send(Context::background(), config,
           Event("result").setText("command_id", "c1").setInt("n", -3).setBool("ok", true).setJSON("raw", "[1,2]"));
  }
  awaitEvents();
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  // Each kind has a sender of its own: the posts arrive in any order across kinds.
  for (const auto& c : cases) {
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& r) { return r.path == c.path; });
    ASSERT_NE(it, seen.end()) << c.path;
    EXPECT_EQ(it->header("Authorization"), "Bearer device-token");
  }
  auto posted = events();
  ASSERT_EQ(posted.size(), std::size(cases));
  const auto& e = posted[0];
  EXPECT_EQ(e.event(), "result");
  EXPECT_EQ(e.str("command_id"), "c1");
  EXPECT_EQ(e.integer("n"), -3);
  EXPECT_EQ(e.flag("ok"), true);
  EXPECT_EQ(e.get("raw")->size(), 2u);
  auto sent = parseRFC3339(e.str("sent_at"));
  ASSERT_TRUE(sent) << e.str("sent_at");
  EXPECT_GE(*sent, before);
  EXPECT_TRUE(e.str("sent_at").ends_with("Z"));
}

TEST_F(Events, RetriedThreeTimesThenLoggedAfterThirtySeconds) {
  FakeSenders fake(*this);
  struct Case {
    std::vector<int> statuses;  // answers in turn; 200 after the list
    std::size_t attempts;
    bool delivered;
  } cases[] = {
      {{404, 404, 404}, 3, false},
      {{503, 200}, 2, true},
      {{}, 1, true},
  };
  for (const auto& c : cases) {
    std::atomic<std::size_t> answered{0};
    server.setHandler([&](const httplib::Request&, httplib::Response& res) {
      std::size_t i = answered++;
      res.status = i < c.statuses.size() ? c.statuses[i] : 200;
      res.set_content("{}", "application/json");
    });
    std::size_t before = server.seen().size();
    std::size_t logged = notDelivered();
    fake.send(Event("result").setText("run_target_id", "rt-9"));
    // Each wait is passed only once the sender is really waiting; the log line must wait for the
    // third wait to pass.
    std::size_t failing = c.attempts - (c.delivered ? 1 : 0);
    for (std::size_t attempt = 0; attempt < failing; ++attempt) {
      EXPECT_EQ(server.seen().size() - before, attempt + 1);
      EXPECT_EQ(notDelivered(), logged);
      fake.advance(eventRetryWaits[attempt]);
    }
    EXPECT_EQ(server.seen().size() - before, c.attempts);
    EXPECT_EQ(notDelivered() - logged, c.delivered ? 0u : 1u);
  }
}

TEST_F(Events, KeptResultArrivesAfterATwoMinuteOutageAlsoAcrossARestart) {
  std::atomic<bool> down{true};
  server.setHandler([&](const httplib::Request&, httplib::Response& res) {
    res.status = down ? 503 : 200;
    res.set_content("{}", "application/json");
  });
  auto result = [&] {
    return Event("result").setText("command_id", "cmd-7").setText("outcome", "succeeded")
        .keep("cmd-7", std::chrono::system_clock::now() + 1h);
  };
  auto attempts = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : server.seen()) bodies.push_back(r.body);
    return bodies;
  };
  Clock::duration elapsed{};
  {
    FakeSenders fake(*this);
    fake.send(result());
    // Three attempts and the log line, as for any event; the result stays.
    for (auto wait : eventRetryWaits) {
      fake.advance(wait);
      elapsed += wait;
    }
    EXPECT_EQ(attempts().size(), 3u);
    EXPECT_EQ(notDelivered(), 1u);
    while (elapsed < 90s) {
      fake.advance(5s);
      elapsed += 5s;
    }
    EXPECT_EQ(attempts().size(), 4u);  // 30 s after the line
    // Offered again while it waits out its back-off: tried at once.
    EXPECT_TRUE(fake.resend("cmd-7"));
    EXPECT_EQ(attempts().size(), 5u);
  }
  // The service restarts during the outage: the stored result is tried at once.
  FakeSenders fake(*this);
  EXPECT_EQ(attempts().size(), 6u);
  while (elapsed < 120s) {
    fake.advance(5s);
    elapsed += 5s;
  }
  down = false;
  std::size_t failed = attempts().size();
  for (int i = 0; i < 120 && attempts().size() == failed; ++i) {
    fake.advance(5s);
    elapsed += 5s;
  }
  auto all = attempts();
  ASSERT_EQ(all.size(), failed + 1) << "the result did not arrive after the outage";
  EXPECT_LE(elapsed, 120s + keptRetryMax);
  // The same message every time, sent later.
  for (const auto& b : all) EXPECT_EQ(b, all.front());
  EXPECT_NE(all.front().find("\"sent_at\""), std::string::npos);
  // Delivered: the server has it, so neither a later start nor an offer of the command again
  // sends it.
  EXPECT_FALSE(fake.resend("cmd-7"));
  FakeSenders again(*this, std::move(fake));
  EXPECT_FALSE(again.resend("cmd-7"));
  again.advance(keptRetryMax);
  EXPECT_EQ(attempts().size(), all.size());
  EXPECT_FALSE(resendResult(EventKind::script, "cmd-8"));
}

// A kept answer given just as the senders start: their scan of the answers on disk may find it
// before it is queued, and it is still posted once, not twice. The delivered answers of earlier
// rounds stay on disk, so that each start's scan takes long enough to overlap the write.
TEST_F(Events, AnswerKeptWhileTheSendersStartIsPostedOnce) {
  (void)senders.stop(std::chrono::seconds(5));
  constexpr int rounds = 200;
  for (int i = 0; i < rounds; ++i) {
    TaskGroup group(Context::root(Clock::real()));
    startEventSenders(group, config);
    std::string id = "cmd-" + std::to_string(i);
    scriptEvent(Context::background(), config,
                Event("result").setText("command_id", id).keep(id, std::chrono::system_clock::now() + 1h));
    awaitEvents();
    (void)group.stop(std::chrono::seconds(5));
  }
  std::map<std::string, int> posts;
  for (const auto& e : events()) ++posts[e.str("command_id")];
  EXPECT_EQ(posts.size(), static_cast<std::size_t>(rounds));
  for (const auto& [id, n] : posts) EXPECT_EQ(n, 1) << id;
}

TEST_F(Events, ProgressIsOneAttemptWithoutSentAt) {
  server.setHandler([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  updatesProgress(Context::background(), config, Event("progress").setText("phase", "Downloading"));
  awaitEvents();
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/agent/updates/event");
  EXPECT_EQ(seen[0].body, R"({"event":"progress","phase":"Downloading"})");
}

TEST_F(Events, MemberSetAgainIsReplaced) {
  Event e("started");
  e.setText("a", "1").setInt("a", 2).setText("b", "x\"y");
  EXPECT_EQ(e.encode(), R"({"event":"started","a":2,"b":"x\"y"})");
}

}  // namespace
}  // namespace vlm
