// A server that floods the agent: answers with huge job lists, and event posts it never answers.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/base/config.h"
#include "agent/base/log.h"
#include "agent/core/checkin_loop.h"
#include "agent/jobs/events.h"
#include "agent/jobs/script.h"
#include "agent/lib/tasks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// Counts the entries of /proc/self/task, which holds one folder for each thread of this process.
// Names that begin with a dot are skipped, so "." and ".." are not taken for threads. A folder
// that cannot be opened gives 0.
std::size_t threadCount() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Each ID is distinct, and the comma goes before every item but the first: n = 2 gives
// {"interval":60,"cancels":["rt-0","rt-1"]}.
std::string cancelsAnswer(std::size_t n) {
  std::string list;
  for (std::size_t i = 0; i < n; ++i) list += (i ? ",\"rt-" : "\"rt-") + std::to_string(i) + "\"";
  return R"({"interval":60,"cancels":[)" + list + "]}";
}

// The service's pieces for check-ins: the script intake, its job group and the event senders.
struct Agent {
  // The intakes keep the address of the jobs member, so an Agent has to stay where it was built
  // and must not be copied or moved.
  explicit Agent(const std::string& server) : config(Config{server, "dev-1", "tok", false, ""}) {
    intakes.scripts = handleScripts;
    intakes.jobs = &jobs;
    startEventSenders(senders, *config.snapshot());
  }
  ConfigStore config;
  CheckinIntakes intakes;
  // Members are destroyed in reverse order of declaration: the job group goes first, then the
  // senders, and the configuration last.
  TaskGroup senders{Context::root(Clock::real())};
  TaskGroup jobs{Context::root(Clock::real())};
};

TEST(CheckinFlood, SixtyThousandCancelsMakeAtMostTheCapOfPosts) {
  testing::AgentDir dir;
  ASSERT_FALSE(prepareDataDir());
  logToFile();
  std::string answer = cancelsAnswer(60'000);
  std::atomic<std::size_t> posts{0};
  testing::TestServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/agent/script/event") ++posts;
    res.set_content(req.path == "/api/agent/checkin" ? answer : "{}", "application/json");
  });
  Agent agent(server.base());
  CheckinResult r = checkin(Context::root(Clock::real()), agent.config, Report{}, agent.intakes);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // The jobs have to end before the flush begins, since a job still running could add another
  // event after it.
  EXPECT_TRUE(agent.jobs.wait(Context::root(Clock::real())));
  auto [limited, cancel] = withTimeout(Context::root(Clock::real()), 60s);
  EXPECT_TRUE(flushEvents(limited));
  EXPECT_EQ(posts.load(), 100u);  // one "cancel_ack" for each cancel taken
  std::string log = testing::readFile(dataPath("agent.log"));
  std::string line = "the check-in answer carried 60000 cancels; only the first 100 are taken";
  auto at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos);  // once
}

TEST(CheckinFlood, ThreadsStayBoundedWhileEventPostsGoUnanswered) {
  testing::AgentDir dir;
  ASSERT_FALSE(prepareDataDir());
  // Twenty cancels stay under the cap of 100 that the test above meets, so the 30 later check-ins
  // offer 600 cancels in all.
  std::string answer = cancelsAnswer(20);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  testing::TestServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/api/agent/checkin") {
      // Never answered while the test runs.
      std::unique_lock lock(mu);
      // The time limit frees the handler's thread even when a failed assertion ends the test
      // before released is set.
      cv.wait_for(lock, 120s, [&] { return released; });
      return;
    }
    res.set_content(answer, "application/json");
  });
  std::size_t before = 0, after = 0;
  {
    Agent agent(server.base());
    // One post may be under way; the server's own threads and the six senders exist already.
    ASSERT_TRUE(checkin(Context::root(Clock::real()), agent.config, Report{}, agent.intakes).err.ok());
    ASSERT_TRUE(agent.jobs.wait(Context::root(Clock::real())));
    // Taken after one whole check-in, so that threads started by first use are already in the
    // baseline.
    before = threadCount();
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(checkin(Context::root(Clock::real()), agent.config, Report{}, agent.intakes).err.ok());
    }
    ASSERT_TRUE(agent.jobs.wait(Context::root(Clock::real())));
    after = threadCount();
    {
      std::lock_guard lock(mu);
      // Set while the agent still lives, so that its senders are not torn down with their posts
      // held open.
      released = true;
      cv.notify_all();
    }
  }
  std::cout << "threads before " << before << ", after 30 check-ins " << after << "\n";
  EXPECT_LE(after, before + 2);
}

}  // namespace
}  // namespace vlm
