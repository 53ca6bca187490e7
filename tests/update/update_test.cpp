// Self-update: the version order, the release signature, the checked download and the updater's
// throttle and reports, against a release server on 127.0.0.1 and an injected clock.
#include "agent/update/update.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/base/log.h"
#include "agent/lib/text.h"
#include "agent/update/update_sign.h"
#include "tests/support/line_pipe.h"
#include "tests/support/scoped_env.h"
#include "tests/support/watched.h"
#include "tests/update/release.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::AgentDir;
using testing::ScopedEnv;
using testing::fileExists;
using testing::modeOf;
using testing::oneMiB;
using testing::programBytes;
using testing::readFile;
using testing::ReleaseServer;
using testing::UpdateSigner;

const std::string notUsable = "the server's description of the update is not usable";
const std::string mismatch = "the update's signature does not match Vellmor's key; it was refused";


TEST(Newer, ComparesThreeNumericParts) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"0.8.37", "0.8.37", false}, {"0.8.9", "0.8.37", false},  {"0.8.38", "0.8.37", true},
      {"0.9.0", "0.8.37", true},   {"1.0", "0.8.37", true},     {" 0.8.38\n", "0.8.37", true},
      {"0.8.37.9", "0.8.37", false}, {"0.8", "0.8.0", false},   {"0.8.x", "0.8.0", false},
      {"x.9.0", "0.8.37", true},   {"", "0.0.0", false},        {"0.8.37", "0.8.38", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(ReleaseSignature, TextAndChecks) {
  UpdateSigner key;
  testing::TestKey stranger;
  updateInfo good = key.release("0.8.38", "vellmor-agent-0.8.38", "program");
  EXPECT_EQ(signedReleaseText(updateInfo{"0.8.38", "vellmor-agent-0.8.38", "ABCdef", 5, "", nullptr}),
            "vellmor-agent-update\nvellmor-agent-0.8.38\n0.8.38\nabcdef\n");

  struct Case {
    const char* name;
    std::function<void(updateInfo&)> change;
    std::string says;  // empty: accepted
  } cases[] = {
      {"as signed", [](updateInfo&) {}, ""},
      {"digest in upper case", [](updateInfo& i) { i.sha256 = toUpper(i.sha256); }, ""},
      {"signature with blanks around it", [](updateInfo& i) { i.sig = " " + i.sig + "\n"; }, ""},
      {"no signature", [](updateInfo& i) { i.sig = ""; }, "the update is not signed; it was refused"},
      {"signature not base64", [](updateInfo& i) { i.sig = "not base64!"; }, "the update is not signed; it was refused"},
      {"63-byte signature", [](updateInfo& i) { i.sig = testing::base64(std::string(63, 's')); },
       "the update is not signed; it was refused"},
      {"signed by another key", [&](updateInfo& i) { i.sig = stranger.sign(signedReleaseText(i)); }, mismatch},
      {"version changed after signing", [](updateInfo& i) { i.version = "9.9.9"; }, mismatch},
      {"file changed after signing", [](updateInfo& i) { i.file = "vellmor-agent-9.9.9"; }, mismatch},
      {"digest changed after signing", [](updateInfo& i) { i.sha256[0] = i.sha256[0] == '0' ? '1' : '0'; }, mismatch},
  };
  for (const auto& c : cases) {
    updateInfo info = good;
    c.change(info);
    EXPECT_EQ(checkUpdateSignature(info).message(), c.says) << c.name;
  }

  for (std::string bad : {std::string(), testing::base64(std::string(31, 'k')), std::string("%%%")}) {
    setUpdateKey(bad);
    EXPECT_EQ(checkUpdateSignature(good).message(), "this agent carries no usable update key") << bad;
  }
}

TEST(ReleaseDescription, UsableOnlyWithinItsLimits) {
  const std::string digest(64, 'a');
  struct Case {
    std::string file;
    std::string sha;
    std::int64_t size;
    bool usable;
  } cases[] = {
      {"vellmor-agent-0.8.38", digest, 1'048'576, true},
      {"vellmor-agent-0.8.38", digest, 209'715'200, true},
      {"vellmor-agent-0.8.38", digest, 1'048'575, false},
      {"vellmor-agent-0.8.38", digest, 209'715'201, false},
      {"vellmor-agent-0.8.38", digest, -1, false},
      {"vellmor-agent-0.8.38", digest.substr(1), 1'048'576, false},
      {"vellmor-agent-0.8.38", digest + "a", 1'048'576, false},
      {"vellmor-agent-0.8.38/../../bin/sh", digest, 1'048'576, false},
      {"vellmor-agent-a\\b", digest, 1'048'576, false},
      {"vellmor-agent-..", digest, 1'048'576, false},
      {"agent-0.8.38", digest, 1'048'576, false},
      {"Vellmor-agent-0.8.38", digest, 1'048'576, false},
      {"", digest, 1'048'576, false},
  };
  for (const auto& c : cases) {
    Error e = checkDescription(updateInfo{"0.8.38", c.file, c.sha, c.size, "", nullptr});
    EXPECT_EQ(e.message(), c.usable ? "" : notUsable) << c.file << " " << c.size;
  }
}

class Fetch : public ::testing::Test {
 protected:
  std::string target() const { return dir.data("update/vellmor-agent-update"); }

  AgentDir dir;
  UpdateSigner key;
  ReleaseServer server;
};

TEST_F(Fetch, StreamsTheVerifiedFileToDisk) {
  std::string content = programBytes(oneMiB + 4099);
  updateInfo info = key.release("0.8.38", "vellmor-agent-0.8.38", content);
  info.sha256 = toUpper(info.sha256);  // digests compare without regard to case
  server.serve(info.file, content);
  std::vector<std::int64_t> reports;
  auto path = fetchSigned(Context::background(), server.config(), info, "vellmor-agent-update",
                          [&](std::int64_t p) { reports.push_back(p); });
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, target());
  EXPECT_EQ(readFile(*path), content);
  EXPECT_EQ(modeOf(*path), 0700u);
  EXPECT_EQ(modeOf(dir.data("update")), 0700u);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 100);

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/agent/update/vellmor-agent-0.8.38");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer device-token");
  EXPECT_EQ(seen[0].header("User-Agent"), "VellmorAgent/0.8.37");
}

TEST_F(Fetch, NameIsOneSegmentOfTheAddress) {
  std::string content = programBytes(oneMiB);
  updateInfo info = key.release("0.8.38", "vellmor-agent-0.8.38?x=1#y z", content);
  server.serve("vellmor-agent-0.8.38?x=1#y z", content);
  (void)fetchSigned(Context::background(), server.config(), info, "vellmor-agent-update");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The server decodes the segment back; nothing of the name became a query.
  EXPECT_EQ(seen[0].path, "/api/agent/update/vellmor-agent-0.8.38?x=1#y z");
}

TEST_F(Fetch, BadDescriptionsAreRefusedBeforeAnyRequest) {
  testing::TestKey stranger;
  std::string content = programBytes(oneMiB);
  struct Case {
    const char* name;
    updateInfo info;
    std::string says;
  } cases[] = {
      {"1,048,575 bytes", key.release("0.8.38", "vellmor-agent-0.8.38", content.substr(1)), notUsable},
      {"a slash in the name", key.release("0.8.38", "vellmor-agent-0.8.38/x", content), notUsable},
      {"a way up in the name", key.release("0.8.38", "vellmor-agent-..", content), notUsable},
      {"another key", [&] {
         updateInfo i = key.release("0.8.38", "vellmor-agent-0.8.38", content);
         i.sig = stranger.sign(signedReleaseText(i));
         return i;
       }(), mismatch},
      {"unsigned", [&] {
         updateInfo i = key.release("0.8.38", "vellmor-agent-0.8.38", content);
         i.sig.clear();
         return i;
       }(), "the update is not signed; it was refused"},
  };
  for (const auto& c : cases) {
    server.serve(c.info.file, content);
    auto path = fetchSigned(Context::background(), server.config(), c.info, "vellmor-agent-update");
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error().message(), c.says) << c.name;
  }
  EXPECT_TRUE(server.seen().empty());
  EXPECT_FALSE(fileExists(target()));
}

TEST_F(Fetch, AnswersThatDoNotMatchAreDeleted) {
  std::string content = programBytes(oneMiB);
  updateInfo info = key.release("0.8.38", "vellmor-agent-0.8.38", content);
  std::string other = programBytes(oneMiB, 'b');
  std::string page = "<html><body>Service temporarily unavailable</body></html>";
  auto digits = [](const std::string& s) { return sha256Hex(s).substr(0, 12); };
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string says;
  } cases[] = {
      {"right size, wrong digest", 200, other,
       fmt::format("the download does not match what the server described (1048576 bytes, {})", digits(other))},
      {"more bytes than announced", 200, content + "more",
       fmt::format("the download does not match what the server described (1048577 bytes, {})", digits(content + "m"))},
      {"fewer bytes", 200, content.substr(0, oneMiB - 10),
       fmt::format("the download does not match what the server described (1048566 bytes, {})",
                   digits(content.substr(0, oneMiB - 10)))},
      {"an error page with status 200", 200, page,
       fmt::format("the download does not match what the server described ({} bytes, {})", page.size(), digits(page))},
      {"not found", 404, R"({"error":"no such release"})", "the server answered 404 Not Found"},
      {"server error", 500, "", "the server answered 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    server.answerWith([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/html");
    });
    auto path = fetchSigned(Context::background(), server.config(), info, "vellmor-agent-update");
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error().message(), c.says) << c.name;
    EXPECT_FALSE(fileExists(target())) << c.name;
  }
}

TEST_F(Fetch, CutDownloadIsDeletedAndStartedAgainNextTime) {
  std::string content = programBytes(oneMiB + 1);
  updateInfo info = key.release("0.8.38", "vellmor-agent-0.8.38", content);
  server.answerWith([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(content.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection drops half-way
                               sink.write(content.data(), content.size() / 2);
                               return true;
                             });
  });
  auto cut = fetchSigned(Context::background(), server.config(), info, "vellmor-agent-update");
  ASSERT_FALSE(cut);
  EXPECT_FALSE(fileExists(target()));

  server.answerWith({});
  server.serve(info.file, content);
  auto again = fetchSigned(Context::background(), server.config(), info, "vellmor-agent-update");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(readFile(*again), content);
}

TEST_F(Fetch, StalledServerGivesUpAfterTenMinutes) {
  std::string content = programBytes(oneMiB);
  updateInfo info = key.release("0.8.38", "vellmor-agent-0.8.38", content);
  testing::Watched<bool> sentSome{false}, released{false};
  server.answerWith([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(content.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(content.data(), 65536);
                                 sentSome = true;
                                 return true;
                               }
                               (void)released.await([](bool r) { return r; }, 30s);
                               return false;
                             });
  });
  FakeClock clock;
  Context root = Context::root(clock);
  auto fetched = std::async(std::launch::async, [&] {
    return fetchSigned(root, server.config(), info, "vellmor-agent-update");
  });
  ASSERT_TRUE(sentSome.await([](bool s) { return s; }, 10s));
  clock.advance(updateLimits::downloadLimit);
  ASSERT_EQ(fetched.wait_for(10s), std::future_status::ready);
  auto path = fetched.get();
  released = true;
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is(errors::deadlineExceeded)) << path.error().message();
  EXPECT_FALSE(fileExists(target()));
}

TEST_F(Fetch, FullDiskEndsTheDownloadAndLeavesNothing) {
  std::string content = programBytes(oneMiB);
  updateInfo info = key.release("0.8.38", "vellmor-agent-0.8.38", content);
  server.serve(info.file, content);
  // A file-size limit fails the writes past it as a full disk would.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto path = fetchSigned(Context::background(), server.config(), info, "vellmor-agent-update");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "write " + target() + ": File too large");
  EXPECT_FALSE(fileExists(target()));
}

TEST(Progress, ReportsEverySecondAndAtTheEnd) {
  FakeClock clock;
  std::vector<std::int64_t> reports;
  progress p(clock, 1000, [&](std::int64_t percent) { reports.push_back(percent); });
  p.write(100);
  clock.advance(1s);
  p.write(100);  // exactly a second: not more than one
  clock.advance(1ms);
  p.write(133);
  p.write(100);  // within the second after that report
  clock.advance(2s);
  p.write(66);
  p.write(501);  // all in: reported at once
  EXPECT_EQ(reports, (std::vector<std::int64_t>{33, 49, 100}));
  EXPECT_EQ(p.done(), 1000);

  std::vector<std::int64_t> none;
  progress empty(clock, 0, [&](std::int64_t percent) { none.push_back(percent); });
  empty.write(10);
  EXPECT_EQ(none, (std::vector<std::int64_t>{0}));
}

TEST(CanSelfUpdate, OnlyTheLaunchdDaemonAsRoot) {
  {
    ScopedEnv none("XPC_SERVICE_NAME", nullptr);
    EXPECT_FALSE(canSelfUpdate());
  }
  {
    ScopedEnv other("XPC_SERVICE_NAME", "com.example.other");
    EXPECT_FALSE(canSelfUpdate());
  }
  ScopedEnv daemon("XPC_SERVICE_NAME", "com.vellmor.agent");
  EXPECT_EQ(canSelfUpdate(), ::geteuid() == 0);
}

// An updater on a fake clock whose messages, open sessions and installer the test holds.
class Updating : public ::testing::Test {
 protected:
  Updating() {
    (void)prepareDataDir();
    logToFile();
  }

  UpdateParts parts() {
    return UpdateParts{
        .say =
            [this](const UpdateStatus& s) {
              std::lock_guard lock(mu_);
              said_.push_back(s);
              ++saidCount_;
              return true;
            },
        .runningHelpers = [this] { return sessions.load(); },
        .canSelfUpdate = [] { return true; },
        .applyUpdate =
            [this](const std::string& path) {
              std::lock_guard lock(mu_);
              applied_.push_back({path, readFile(path)});
              return applyError;
            },
    };
  }

  // The release of `version` that the server serves.
  updateInfo offer(const std::string& version, std::size_t size = oneMiB) {
    std::string content = programBytes(size, version.back());
    updateInfo info = key.release(version, "vellmor-agent-" + version, content);
    server.serve(info.file, content);
    return info;
  }

  // The stages said so far, with percent and error where they say something.
  std::vector<std::string> stages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : said_) {
      // Progress reports come from tasks of their own, in any order among themselves.
      if (s.stage == "downloading" && s.percent > 0) continue;
      std::string line = s.stage + " " + s.version + " " + std::to_string(s.percent);
      if (!s.error.empty()) line += ": " + s.error;
      out.push_back(line);
    }
    said_.clear();
    return out;
  }
  std::vector<std::pair<std::string, std::string>> applied() {
    std::lock_guard lock(mu_);
    return applied_;
  }
  std::size_t downloads() {
    std::size_t n = 0;
    for (const auto& r : server.seen()) n += r.path.starts_with("/api/agent/update/");
    return n;
  }
  std::string log() { return readFile(dataPath("agent.log")); }

  AgentDir dir;
  UpdateSigner key;
  ReleaseServer server;
  FakeClock clock;
  Context ctx = Context::root(clock);
  std::atomic<int> sessions{0};
  Error applyError;
  std::mutex mu_;
  std::vector<UpdateStatus> said_;
  testing::Watched<int> saidCount_{0};
  std::vector<std::pair<std::string, std::string>> applied_;
};

TEST_F(Updating, OnlyANewerReleaseIsInstalled) {
  std::vector<std::optional<updateInfo>> notNewer = {std::nullopt, updateInfo{}, offer("0.8.37"), offer("0.8.9"),
                                                     offer("0.8.36")};
  for (const auto& announced : notNewer) {
    Updater u(ctx, parts());
    u.maybeUpdate(ctx, server.config(), announced);
  }
  EXPECT_TRUE(stages().empty());
  EXPECT_EQ(downloads(), 0u);

  for (const char* version : {"0.8.38", "0.9.0", "1.0"}) {
    Updater u(ctx, parts());
    updateInfo info = offer(version, oneMiB + 3);
    u.maybeUpdate(ctx, server.config(), info);
    EXPECT_EQ(stages(), (std::vector<std::string>{fmt::format("downloading {} 0", version),
                                                  fmt::format("installing {} 100", version)}));
    ASSERT_FALSE(applied().empty());
    EXPECT_EQ(applied().back().first, dataPath("update/vellmor-agent-update"));
    EXPECT_EQ(sha256Hex(applied().back().second), info.sha256);
    EXPECT_NE(log().find(fmt::format("update: agent {} is available (this is 0.8.37), downloading", version)),
              std::string::npos);
    EXPECT_NE(log().find(fmt::format("update: installing agent {}; this service restarts in a moment", version)),
              std::string::npos);
  }
}

TEST_F(Updating, TerminalStartedAgentNeverUpdates) {
  ScopedEnv terminal("XPC_SERVICE_NAME", nullptr);
  UpdateParts p = parts();
  p.canSelfUpdate = {};  // the real check
  Updater u(ctx, p);
  u.maybeUpdate(ctx, server.config(), offer("0.9.0"));
  EXPECT_TRUE(stages().empty());
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(Updating, WaitsWhileASessionIsOpen) {
  Updater u(ctx, parts());
  updateInfo info = offer("0.8.38");
  sessions = 1;
  for (int i = 0; i < 3; ++i) u.maybeUpdate(ctx, server.config(), info);
  EXPECT_EQ(stages(), std::vector<std::string>(3, "waiting 0.8.38 0: a remote session is open on this computer"));
  EXPECT_EQ(downloads(), 0u);
  // Waiting is no attempt: the session's end lets the next check-in update at once.
  sessions = 0;
  u.maybeUpdate(ctx, server.config(), info);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(applied().size(), 1u);
}

TEST_F(Updating, FailedAttemptsWaitAnHourThenADay) {
  Updater u(ctx, parts());
  updateInfo info = offer("0.8.38");
  info.file = "vellmor-agent-gone";  // the server has no such file
  info.sig = key.sign(signedReleaseText(info));
  auto attempt = [&] { u.maybeUpdate(ctx, server.config(), info); };

  attempt();
  EXPECT_EQ(stages(), (std::vector<std::string>{"downloading 0.8.38 0",
                                                "failed 0.8.38 0: the server answered 404 Not Found"}));
  EXPECT_NE(log().find("update: not installed: the server answered 404 Not Found"), std::string::npos);
  attempt();
  clock.advance(3599s);
  attempt();
  EXPECT_EQ(downloads(), 1u);
  for (std::size_t n = 2; n <= 4; ++n) {
    clock.advance(n == 2 ? 1s : 3600s);
    attempt();
    EXPECT_EQ(downloads(), n);
  }
  // After the fourth, a day.
  clock.advance(3600s);
  attempt();
  clock.advance(86'400s - 3600s - 1s);
  attempt();
  EXPECT_EQ(downloads(), 4u);
  clock.advance(1s);
  attempt();
  EXPECT_EQ(downloads(), 5u);
  EXPECT_TRUE(applied().empty());

  // Update-now lifts the wait.
  attempt();
  EXPECT_EQ(downloads(), 5u);
  u.clearLastUpdateCheck();
  attempt();
  EXPECT_EQ(downloads(), 6u);
}

TEST_F(Updating, WrongDigestIsReportedAndDeleted) {
  Updater u(ctx, parts());
  updateInfo info = offer("0.8.38");
  std::string other = programBytes(oneMiB, 'z');
  server.serve(info.file, other);
  u.maybeUpdate(ctx, server.config(), info);
  std::string says = fmt::format("the download does not match what the server described (1048576 bytes, {})",
                                 sha256Hex(other).substr(0, 12));
  EXPECT_EQ(stages(), (std::vector<std::string>{"downloading 0.8.38 0", "failed 0.8.38 0: " + says}));
  EXPECT_FALSE(fileExists(dataPath("update/vellmor-agent-update")));
  EXPECT_TRUE(applied().empty());
  EXPECT_NE(log().find("update: not installed: " + says), std::string::npos);
}

TEST_F(Updating, InstallerThatCannotStartIsReported) {
  applyError = Error("could not start the program: Permission denied");
  Updater u(ctx, parts());
  u.maybeUpdate(ctx, server.config(), offer("0.8.38"));
  EXPECT_EQ(stages(), (std::vector<std::string>{"downloading 0.8.38 0", "installing 0.8.38 100",
                                                "failed 0.8.38 0: could not start the program: Permission denied"}));
  EXPECT_NE(log().find("update: could not start the installer: could not start the program: Permission denied"),
            std::string::npos);
}

TEST_F(Updating, ProgressIsReportedOnTheWay) {
  // A slow server: each MiB, and the tail after the fourth, waits for the test to let it go.
  std::string content = programBytes(4 * oneMiB + 1000);
  updateInfo info = key.release("0.8.38", "vellmor-agent-0.8.38", content);
  testing::Watched<int> pieces{0};
  testing::Watched<int> allowed{0};
  server.answerWith([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(content.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               int n = static_cast<int>(offset / oneMiB);
                               if (!allowed.awaitAtLeast(n, 10s)) return false;
                               sink.write(content.data() + offset, std::min(oneMiB, content.size() - offset));
                               ++pieces;
                               return true;
                             });
  });
  Updater u(ctx, parts());
  auto done = std::async(std::launch::async, [&] { u.maybeUpdate(ctx, server.config(), info); });
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(pieces.awaitAtLeast(n, 10s));
    // "downloading 0", then one report for each second that has passed.
    ASSERT_TRUE(saidCount_.awaitAtLeast(n, 10s)) << n;
    clock.advance(1001ms);
    allowed = n;
  }
  ASSERT_TRUE(saidCount_.awaitAtLeast(4, 10s));
  allowed = 4;
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  // After the first "downloading 0": one report for each second that passed while bytes came, and
  // none in between (the one at 100 may come after the download has ended, and then it is not said).
  std::vector<std::int64_t> onTheWay;
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(said_.empty());
    EXPECT_EQ(said_[0].stage, "downloading");
    for (std::size_t i = 1; i < said_.size(); ++i)
      if (said_[i].stage == "downloading" && said_[i].percent < 100) onTheWay.push_back(said_[i].percent);
  }
  EXPECT_EQ(onTheWay.size(), 3u);
  EXPECT_EQ(applied().size(), 1u);
}

TEST(ApplyUpdate, StartsTheInstallerInASessionOfItsOwnWithItsLog) {
  AgentDir dir;
  ASSERT_FALSE(prepareDataDir());
  std::string folder = dir.data("update");
  std::filesystem::create_directories(folder);
  testing::LinePipe finished(dir.file("finished"));
  std::string program = folder + "/vellmor-agent-update";
  testing::writeFile(program, fmt::format("#!/bin/sh\necho \"args: $*\"\necho \"dir: $(pwd)\"\n"
                                          "echo \"leads its session: $(cut -d' ' -f6 /proc/$$/stat)=$$\"\n"
                                          "echo complaint >&2\necho done > {}\n",
                                          finished.path()));
  ::chmod(program.c_str(), 0600);
  TaskGroup reaper(Context::background());
  ASSERT_FALSE(applyUpdate(program, reaper));
  ASSERT_TRUE(finished.await(10s));
  ASSERT_TRUE(reaper.wait(Context::background()));
  std::string log = readFile(dataPath("update.log"));
  EXPECT_EQ(modeOf(program), 0755u);
  EXPECT_EQ(modeOf(dataPath("update.log")), 0600u);
  auto lines = split(log, '\n');
  ASSERT_GE(lines.size(), 4u) << log;
  EXPECT_EQ(lines[0], "args: install");
  EXPECT_EQ(lines[1], "dir: " + folder);
  std::string_view session = lines[2].substr(lines[2].find(": ") + 2);
  EXPECT_EQ(session.substr(0, session.find('=')), session.substr(session.find('=') + 1)) << log;
  EXPECT_EQ(lines[3], "complaint");
}

TEST(ApplyUpdate, AFailedInstallerIsToldWithItsLastLine) {
  AgentDir dir;
  ASSERT_FALSE(prepareDataDir());
  std::string program = dir.data("update/vellmor-agent-update");
  testing::writeFile(program, "#!/bin/sh\necho 'Reading'\necho 'Error: could not start the agent'\"'\"'s daemon: no launchd'\nexit 3\n");
  testing::Watched<int> told{0};
  std::string why;
  TaskGroup reaper(Context::background());
  ASSERT_FALSE(applyUpdate(program, reaper, [&](const std::string& w) {
    why = w;
    ++told;
  }));
  ASSERT_TRUE(told.awaitAtLeast(1, 10s));
  EXPECT_EQ(why, "the installer ended with exit status 3: Error: could not start the agent's daemon: no launchd");

  EXPECT_TRUE(applyUpdate(dir.data("update/missing"), reaper).message().starts_with("chmod "));
}

}  // namespace
}  // namespace vlm
