#include "agent/jobs/events.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/lib/times.h"
#include "tests/jobs/job_fixture.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

class Events : public testing::JobsTest {
 protected:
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
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].path, cases[i].path);
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer device-token");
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
    FakeClock clock;
    std::thread sender(
        [&] { scriptEvent(Context::root(clock), config, Event("result").setText("run_target_id", "rt-9")); });
    // Each wait is passed only once the sender is really waiting; the log line must wait for the
    // third wait to pass.
    std::size_t failing = c.attempts - (c.delivered ? 1 : 0);
    for (std::size_t attempt = 0; attempt < c.attempts; ++attempt) {
      ASSERT_EQ(server.awaitRequests(before + attempt + 1, 10s), before + attempt + 1);
      if (attempt >= failing) break;
      clock.awaitBlocked(1);
      EXPECT_EQ(notDelivered(), logged);
      clock.advance(eventRetryWaits[attempt]);
    }
    sender.join();
    EXPECT_EQ(server.seen().size() - before, c.attempts);
    EXPECT_EQ(notDelivered() - logged, c.delivered ? 0u : 1u);
  }
}

TEST_F(Events, ProgressIsOneAttemptWithoutSentAt) {
  server.setHandler([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  updatesProgress(Context::background(), config, Event("progress").setText("phase", "Downloading"));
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
