// The service program stopping on SIGTERM while a script that ignores SIGTERM runs.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "agent/lib/process.h"
#include "tests/support/job_fixture.h"
#include "tests/support/line_pipe.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// The processes of group `pgid` that are still alive; a zombie counts as gone (nothing here reaps
// orphans).
std::vector<pid_t> liveMembers(pid_t pgid) {
  std::vector<pid_t> live;
  DIR* d = ::opendir("/proc");
  if (!d) return live;
  while (dirent* e = ::readdir(d)) {
    // Names that are not numbers, such as "self" or "meminfo", convert to 0 and are skipped, so
    // what remains are process folders.
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. A process that ended since the folder was listed gives
    // an empty text and is skipped.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // Skips the parenthesis and the space after it: "42 (sleep) S 1 40 ..." yields state S, parent
    // 1 and group 40.
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z') live.push_back(pid);
  }
  ::closedir(d);
  return live;
}

// Reads until end of file or an error, so it blocks as long as some process still holds the write
// end open.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(RunService, StopsWithinTenSecondsWhileAScriptIgnoresSigterm) {
  testing::AgentDir dir;
  testing::TestSigner signer;
  // The script tells its group once both sleeps have been started.
  testing::LinePipe pgidPipe(dir.path() + "/script.pgid");
  // An ignored signal stays ignored across exec, so both sleeps inherit the shell's trap and
  // SIGTERM ends none of the three. The shell writes its own pid, which the test then uses as the
  // group id, and "wait" keeps it alive.
  ScriptCommand cmd = testing::scriptCommand("trap \"\" TERM; sleep 300 & sleep 300 & echo $$ > '" + pgidPipe.path() +
                                             "'\nwait\n");
  // An hour is far longer than the test takes, so the script's own time limit cannot be what ends
  // it.
  cmd.timeout_seconds = 3600;
  std::string answer = R"({"interval":300,"commands":[)" + json::encode(signer.signed_(cmd)) + "]}";
  testing::TestServer server([&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path == "/api/agent/checkin" ? answer : "{}", "application/json");
  });
  testing::writeFile(dir.data("agent.json"), R"({"server":")" + server.base() +
                                                  R"(","device_id":"dev-1","token":"run-token"})");
  ProcessSpec spec;
  spec.program = VELLMOR_KEYED_AGENT_PATH;
  spec.args = {"run"};
  spec.err = Stdio::pipe;
  spec.out = Stdio::null;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("VELLMOR_AGENT_DIR=" + dir.path() + "/data");
  env.push_back("VELLMOR_TEST_COMMAND_KEY=" + signer.publicKey());
  spec.env = env;
  auto proc = Process::start(spec);
  ASSERT_TRUE(proc) << proc.error().message();

  auto eventSeen = [&](std::string_view name) {
    for (const auto& r : server.seen()) {
      if (r.path == "/api/agent/script/event" && r.body.find("\"event\":\"" + std::string(name) + "\"") != std::string::npos)
        return true;
    }
    return false;
  };
  // The first check-in measures the processor for 10 seconds; then the script starts.
  for (std::size_t n = 1; !eventSeen("started") && server.awaitRequests(n, 30s) >= n; ++n) {
  }
  ASSERT_TRUE(eventSeen("started"));
  auto pgidLine = pgidPipe.await(10s);
  ASSERT_TRUE(pgidLine.has_value());
  pid_t pgid = static_cast<pid_t>(std::stol(*pgidLine));
  ASSERT_GT(pgid, 0);
  ASSERT_EQ(liveMembers(pgid).size(), 3u);  // the shell and its two sleeps

  auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(proc->kill(SIGTERM).ok());
  // Waits longer than the 10 seconds allowed, so a stop that takes 12 seconds fails with its
  // measured time instead of as a process that still runs.
  auto status = proc->waitFor(15s);
  auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << "still running 15 s after SIGTERM";
  EXPECT_EQ(status->code, 0);
  EXPECT_LT(took, 10s);
  std::cout << "stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after SIGTERM\n";
  // Looked up after the service has exited, so a group member that outlives the service is caught
  // here.
  EXPECT_EQ(liveMembers(pgid), std::vector<pid_t>{});
  // The run's end was posted on the way out.
  EXPECT_TRUE(eventSeen("result"));
  // Each result event overwrites the value, so with several of them the last one decides.
  bool cancelled = false;
  for (const auto& r : server.seen()) {
    if (r.body.find("\"event\":\"result\"") != std::string::npos)
      cancelled = r.body.find("\"outcome\":\"cancelled\"") != std::string::npos;
  }
  EXPECT_TRUE(cancelled);

  // Read after the exit was seen, when the service no longer holds its end of the pipe.
  std::string err = readAll(proc->stderrPipe().get());
  // Sanitizers print their findings to stderr, where an exit status of 0 alone might not reveal
  // them.
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_EQ(err.find("did not end"), std::string::npos) << err;
}

}  // namespace
}  // namespace vlm
