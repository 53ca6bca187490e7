/*
 * Hands signed file and app commands to handleFiles and handleApps, then reads the requests that
 * reached the fixture's server. A file job posts "started", fetches the file with a GET, compares
 * it with the approved size and SHA-256, and reports the outcome in "result". On this platform the
 * run itself is answered with exit code -1, so the steps around it are what is checked. Jobs run
 * in the background, so awaitJobs() or awaitEvents() comes before a look at events, flags or the
 * log.
 */
#include "agent/jobs/files_run.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/base/signals.h"
#include "agent/inventory/collect.h"
#include "agent/jobs/apps.h"
#include "tests/support/job_fixture.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

class FileRuns : public testing::JobsTest {
 protected:
  // Serves `body` (or `status`) for the file download and {} for the events.
  void serve(std::string body, int status = 200) {
    // The body and status are copied into the handler, but onDownload is read through `this` at
    // each request, so a test may set it before or after serve().
    server.setHandler([this, body, status](const httplib::Request& req, httplib::Response& res) {
      // Event posts arrive at the same server. They get a plain 200 even when the download is set
      // to fail, so the failure can still be reported.
      if (req.method != "GET") return res.set_content("{}", "application/json");
      onDownload(req);
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }

  // Runs on the server's thread before the response is filled in, while the agent is still waiting
  // for the download. Blocking here holds the job in mid-download.
  std::function<void(const httplib::Request&)> onDownload = [](const httplib::Request&) {};

  std::string filesDir() const { return dataPath("files"); }
  // A folder that was never created counts as empty.
  bool filesDirEmpty() const {
    return !std::filesystem::exists(filesDir()) || std::filesystem::is_empty(filesDir());
  }
};

TEST_F(FileRuns, VerifiedDownloadEndsAsNotAvailableAndLeavesNothing) {
  const std::string content = "MZ file body";
  // The name is set before signing, so the signature is made over the command as it is sent.
  FileCommand c = signer.signed_([&] {
    FileCommand f = testing::fileCommand(content);
    f.name = "Setup.EXE";
    return f;
  }());
  // The expected local name is the run id with a lower-case ".exe"; the command's own name,
  // "Setup.EXE", shows up in the log line only.
  std::string local = filesDir() + "/" + c.run_id + ".exe";
  bool presentDuringDownload = false;
  mode_t mode = 0;
  // The agent has no body yet when this runs, so finding the file here shows that it is created,
  // with its final mode, before content arrives.
  onDownload = [&](const httplib::Request&) {
    struct stat st;
    presentDuringDownload = ::stat(local.c_str(), &st) == 0;
    mode = st.st_mode & 0777;
  };
  serve(content);
  // Cleared first, so that finding it set after the job shows that this job set it.
  changeFlags().appsChanged = false;
  handleFiles(jobs, config, {c});
  awaitJobs();

  EXPECT_TRUE(presentDuringDownload) << local;
  EXPECT_EQ(mode, 0600u);
  EXPECT_FALSE(std::filesystem::exists(local));
  EXPECT_TRUE(filesDirEmpty());
  struct stat st;
  // The folder outlives the file and is open to its owner only.
  ASSERT_EQ(::stat(filesDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto seen = server.seen();
  // The GET is mixed with the event posts in seen(), so it is found by its method, not by
  // position.
  auto get = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.method == "GET"; });
  ASSERT_NE(get, seen.end());
  EXPECT_EQ(get->path, "/api/agent/files/run/" + c.run_id);
  EXPECT_EQ(get->header("Authorization"), "Bearer device-token");
  EXPECT_EQ(get->header("User-Agent"), "VellmorAgent/0.8.37");

  auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].event(), "started");
  EXPECT_EQ(all[1].event(), "result");
  for (const auto& e : all) {
    EXPECT_EQ(e.path, "/api/agent/files/event");
    EXPECT_EQ(e.str("run_id"), c.run_id);
    EXPECT_EQ(e.str("command_id"), "file-cmd-1");
  }
  EXPECT_EQ(all[1].get("result")->dump(), R"({"exit_code":-1,"error":"Running files is available on Windows only"})");
  EXPECT_TRUE(changeFlags().appsChanged.exchange(false));
  EXPECT_NE(log().find("file Setup.EXE for run " + c.run_id +
                       " finished: exit -1 Running files is available on Windows only"),
            std::string::npos);
}

// Takes each bad download through two routes, download() itself and the whole job, and expects the
// same error text from both. The last served text, "Approved content", has the same 16 bytes of
// length as the approved one, so the size matches and only the hash can tell them apart.
TEST_F(FileRuns, DownloadFailuresAreReported) {
  const std::string content = "approved content";
  struct Case {
    std::string served;
    int status;
    std::string error;
  } cases[] = {
      {"", 404, "the file could not be downloaded: 404 Not Found"},
      {content + "x", 200, "the downloaded file is not the approved one (size or SHA-256 differ); it was not run"},
      {content + std::string(100'000, 'x'), 200,
       "the downloaded file is not the approved one (size or SHA-256 differ); it was not run"},
      {content.substr(1), 200, "the downloaded file is not the approved one (size or SHA-256 differ); it was not run"},
      {"Approved content", 200,
       "the downloaded file is not the approved one (size or SHA-256 differ); it was not run"},
  };
  FileCommand c = signer.signed_(testing::fileCommand(content));
  // download() is called directly below, without the job that would make the folder, so it must
  // exist already.
  std::filesystem::create_directories(filesDir());
  for (const auto& k : cases) {
    serve(k.served, k.status);
    EXPECT_EQ(download(Context::background(), config, c, filesDir() + "/direct.exe").message(), k.error);
    EXPECT_FALSE(std::filesystem::exists(filesDir() + "/direct.exe"));

    // Every round offers the same signed command, and a command already seen is not run again. The
    // store is emptied between rounds so that the job really downloads.
    reloadSeenStore();
    std::filesystem::remove(seenPath());
    // Events pile up over the rounds, so each round counts from here.
    std::size_t before = events().size();
    handleFiles(jobs, config, {c});
    awaitJobs();
    auto all = events();
    ASSERT_EQ(all.size() - before, 2u);
    // Doubled braces are literal braces for fmt; json::encode supplies the quotes around the
    // error.
    EXPECT_EQ(all.back().get("result")->dump(), fmt::format(R"({{"exit_code":-1,"error":{}}})", json::encode(k.error)));
    EXPECT_TRUE(filesDirEmpty());
  }
  // With the approved content the same call succeeds, which is an empty Error, and leaves the file
  // in place. Removing it after use is up to the caller.
  serve(content);
  EXPECT_FALSE(download(Context::background(), config, c, filesDir() + "/direct.exe"));
  EXPECT_TRUE(std::filesystem::exists(filesDir() + "/direct.exe"));
}

TEST_F(FileRuns, UnreachableServerAndMissingFolder) {
  FileCommand c = signer.signed_(testing::fileCommand("x"));
  Config gone = config;
  // Nothing is expected to listen on this port, so the connection fails. The rest of the message
  // depends on the system, so only its start is compared.
  gone.server = "http://127.0.0.1:1";
  std::filesystem::create_directories(filesDir());
  Error e = download(Context::background(), gone, c, filesDir() + "/a.exe");
  EXPECT_TRUE(e.message().starts_with("the file could not be downloaded: ")) << e.message();
  EXPECT_FALSE(std::filesystem::exists(filesDir() + "/a.exe"));

  // A regular file now holds the folder's path, so the folder cannot be made and fetchAndRun
  // reports that instead of a download error.
  std::filesystem::remove_all(filesDir());
  testing::writeFile(filesDir(), "a file where the folder belongs");
  AppResult r = fetchAndRun(Context::background(), config, c);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(r.error.starts_with("no folder for the file: ")) << r.error;
}

// The first job is held inside its GET by two signals: the handler sends `downloading` and then
// waits for `release`. This fixes the order without sleeping: the second command is offered only
// when the first is known to be busy.
TEST_F(FileRuns, SecondFileRunWhileOneDownloadsIsTurnedAway) {
  const std::string content = "first";
  Signal release, downloading;
  onDownload = [&](const httplib::Request&) {
    downloading.send();
    release.take(Context::background());
  };
  serve(content);
  FileCommand first = signer.signed_(testing::fileCommand(content));
  FileCommand second = testing::fileCommand(content);
  // New ids make this a different command, so its refusal comes from the busy file slot and not
  // from the store of seen commands. Signing follows the changes.
  second.command_id = "file-cmd-2";
  second.run_id = "1f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  second = signer.signed_(second);
  handleFiles(jobs, config, {first});
  ASSERT_TRUE(downloading.take(Context::background()));
  handleFiles(jobs, config, {second});
  // Waits for the posts only. awaitJobs() here would wait for the first job, which is still
  // blocked until release.send().
  awaitEvents();
  auto rejected = eventsNamed("rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].str("run_id"), second.run_id);
  EXPECT_EQ(rejected[0].str("reason"), "another file is running on this computer");
  release.send();
  awaitJobs();
  EXPECT_EQ(eventsNamed("result").size(), 1u);
}

TEST_F(FileRuns, RefusedFileRunIsLogged) {
  FileCommand c = testing::fileCommand("x");
  // The argument is in place before signing, so the refusal comes from the argument check and not
  // from a bad signature.
  c.args = {"$(reboot)"};
  handleFiles(jobs, config, {signer.signed_(c)});
  awaitJobs();
  auto rejected = eventsNamed("rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].str("reason"), "an argument is not allowed");
  EXPECT_NE(log().find("file run " + c.run_id + " refused: an argument is not allowed"), std::string::npos);
}

// Adds nothing to the fixture; it gives the app tests a suite name of their own.
class AppJobs : public testing::JobsTest {};

TEST_F(AppJobs, EachActionIsAnsweredAsNotAvailable) {
  struct Case {
    const char* action;
    const char* error;
    const char* logLine;
  } cases[] = {
      {"install", "Installing applications is available on Windows only",
       "install Vendor.Tool for apps-target-1 (approved in the console)"},
      {"upgrade", "Updating applications is available on Windows only",
       "upgrade Vendor.Tool for apps-target-1 (approved in the console)"},
      {"remove", "Removing applications is available on Windows only",
       "remove {12345678-ABCD-ef01-2345-6789ABCDEF01} for apps-target-1 (approved in the console)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    changeFlags().appsChanged = false;
    (void)reportNow().tryTake();
    AppsCommand a = testing::appsCommand(c.action);
    // Gives each action its own command id, ending in 1, 2 and 3, as a repeated id would be taken
    // for a command already seen.
    a.command_id += std::to_string(++n);
    std::size_t before = events().size();
    handleApps(jobs, config, {signer.signed_(a)});
    awaitJobs();
    auto all = events();
    ASSERT_EQ(all.size() - before, 2u);
    // The first event of this round sits at index `before`, the count taken ahead of the command.
    EXPECT_EQ(all[before].event(), "started");
    const auto& r = all[before + 1];
    EXPECT_EQ(r.event(), "result");
    EXPECT_EQ(r.path, "/api/agent/apps/event");
    EXPECT_EQ(r.str("target_id"), "apps-target-1");
    EXPECT_EQ(r.str("command_id"), a.command_id);
    EXPECT_EQ(r.get("result")->dump(), fmt::format(R"({{"exit_code":-1,"error":"{}"}})", c.error));
    EXPECT_TRUE(changeFlags().appsChanged.exchange(false));
    // The job also asks for a report right away. The signal was drained at the top of the round,
    // so it cannot be left from an earlier action.
    EXPECT_TRUE(reportNow().tryTake());
    EXPECT_NE(log().find(c.logLine), std::string::npos) << c.action;
  }
}

// Offers one command three times: twice in a single batch and once after the store is reloaded, as
// after a restart. One "started" shows that the store also lasts on disk, and no "rejected" shows
// that repeats are dropped quietly.
TEST_F(AppJobs, SameCommandRunsOnceAlsoAfterARestart) {
  auto cmd = signer.signed_(testing::appsCommand("install"));
  handleApps(jobs, config, {cmd, cmd});
  awaitJobs();
  reloadSeenStore();
  handleApps(jobs, config, {cmd});
  awaitJobs();
  EXPECT_EQ(eventsNamed("started").size(), 1u);
  EXPECT_EQ(eventsNamed("rejected").size(), 0u);
}

}  // namespace
}  // namespace vlm
