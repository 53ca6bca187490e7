// The screen-sharing helper app: its two built-in files, when its executable counts as usable, and
// how a check-in builds it, in a temporary install folder with codesign answered by a recorder.
#include "agent/update/helperapp.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/base/log.h"
#include "agent/lib/file.h"
#include "agent/lib/text.h"
#include "agent/update/update.h"
#include "tests/update/release.h"

namespace vlm {
namespace {

using testing::AgentDir;
using testing::fileExists;
using testing::modeOf;
using testing::oneMiB;
using testing::programBytes;
using testing::readFile;
using testing::ReleaseServer;
using testing::UpdateSigner;
using testing::writeFile;
namespace fs = std::filesystem;

TEST(HelperAppTexts, AreTheSignedOnesByteForByte) {
  EXPECT_EQ(helperInfoPlist, readFile(VELLMOR_TEST_DATA "/Info.plist"));
  EXPECT_EQ(helperCodeResources, readFile(VELLMOR_TEST_DATA "/CodeResources"));
  EXPECT_EQ(helperCodeResources.size(), 2200u);
}

// A temporary install folder, a release server with the helper app of this version, and a
// recorder in place of codesign.
class HelperApp : public ::testing::Test {
 protected:
  HelperApp() {
    (void)prepareDataDir();
    logToFile();
    parts.places.installDir = dir.path() + "/Vellmor";
    parts.places.runner = &codesign;
    parts.runningHelpers = [this] { return sessions; };
    parts.effectiveUID = [this] { return uid; };
    fs::create_directories(parts.places.installDir);
  }

  // A check-in answer whose `app` is the helper app `content` of `version` under `file`.
  std::optional<updateInfo> announcing(const std::string& content, const std::string& version = "0.8.37",
                                       const std::string& file = "vellmor-agent-0.8.37-app") {
    auto app = std::make_shared<updateInfo>(key.release(version, file, content));
    server.serve(file, content);
    updateInfo agent{"0.8.37", "vellmor-agent-0.8.37", std::string(64, 'a'), 5'000'000, "", app};
    return agent;
  }
  void ensure(const std::optional<updateInfo>& announced) {
    ensureHelperApp(Context::background(), server.config(), announced, parts);
  }
  void mark(const std::string& text) { writeFile(helperAppMark(), text); }
  std::string bundle() const { return parts.places.bundle(); }
  std::string exe() const { return helperAppExePath(parts.places); }
  std::size_t downloads() const { return server.seen().size(); }
  std::string log() const { return readFile(dataPath("agent.log")); }
  // A live bundle from an earlier check-in.
  void liveBundle(const std::string& content) {
    writeFile(exe(), content);
    ::chmod(exe().c_str(), 0755);
  }

  AgentDir dir;
  UpdateSigner key;
  ReleaseServer server;
  HelperAppParts parts;
  int sessions = 0;
  int uid = 0;
  // codesign's answer: its output, and whether it succeeds.
  std::string codesignSays;
  bool codesignAccepts = true;
  std::vector<std::vector<std::string>> codesignCalls;
  FunctionRunner codesign{[this](const Context&, const std::string& program, const std::vector<std::string>& args,
                                 const RunOptions& how) {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    codesignCalls.push_back(call);
    // What the tool sees: the staging copy, complete.
    EXPECT_TRUE(how.withStderr);
    EXPECT_EQ(readFile(args.back() + "/Contents/Info.plist"), helperInfoPlist);
    return RunResult{codesignSays, codesignAccepts ? Error() : Error("exit status 3"), codesignAccepts ? 0 : 3};
  }};
};

TEST_F(HelperApp, ExeIsUsableOnlyWithAMarkOfThisVersion) {
  std::string digest(64, 'c');
  struct Case {
    const char* name;
    std::optional<std::string> markText;
    mode_t mode;  // 0: no executable
    bool usable;
  } cases[] = {
      {"no mark", std::nullopt, 0755, false},
      {"current", "0.8.37 " + digest + "\n", 0755, true},
      {"another version (after a self-update)", "0.8.36 " + digest + "\n", 0755, false},
      {"one field only", "0.8.37\n", 0755, false},
      {"blanks around the fields", "  0.8.37\t" + digest + "  extra\n", 0755, true},
      {"executable missing", "0.8.37 " + digest + "\n", 0, false},
      {"no execute bit", "0.8.37 " + digest + "\n", 0644, false},
      {"group execute bit only", "0.8.37 " + digest + "\n", 0610, true},
  };
  for (const auto& c : cases) {
    ::unlink(helperAppMark().c_str());
    fs::remove_all(bundle());
    if (c.markText) mark(*c.markText);
    if (c.mode) {
      writeFile(exe(), "program");
      ::chmod(exe().c_str(), c.mode);
    }
    EXPECT_EQ(helperAppExe(parts.places), c.usable ? exe() : "") << c.name;
  }
  EXPECT_EQ(helperAppExePath(), "/Library/Application Support/Vellmor/Vellmor Remote.app/Contents/MacOS/vellmor-agent");
  EXPECT_EQ(helperAppMark(), dataPath("helper-app.txt"));
}

TEST_F(HelperApp, CheckinBuildsTheBundleAndWritesTheMark) {
  std::string content = programBytes(oneMiB + 9);
  auto announced = announcing(content);
  ensure(announced);
  ASSERT_EQ(downloads(), 1u);
  EXPECT_EQ(server.seen()[0].path, "/api/agent/update/vellmor-agent-0.8.37-app");
  ASSERT_EQ(codesignCalls.size(), 1u);
  EXPECT_EQ(codesignCalls[0], (std::vector<std::string>{"/usr/bin/codesign", "--verify", "--strict", bundle() + ".new"}));

  EXPECT_EQ(readFile(exe()), content);
  EXPECT_EQ(modeOf(exe()), 0755u);
  EXPECT_EQ(readFile(bundle() + "/Contents/Info.plist"), helperInfoPlist);
  EXPECT_EQ(modeOf(bundle() + "/Contents/Info.plist"), 0644u);
  EXPECT_EQ(readFile(bundle() + "/Contents/_CodeSignature/CodeResources"), helperCodeResources);
  EXPECT_EQ(modeOf(bundle() + "/Contents/_CodeSignature/CodeResources"), 0644u);
  for (const char* d : {"", "/Contents", "/Contents/MacOS", "/Contents/_CodeSignature"})
    EXPECT_EQ(modeOf(bundle() + d), 0755u) << d;
  EXPECT_FALSE(fileExists(bundle() + ".new"));
  EXPECT_FALSE(fileExists(bundle() + ".old"));
  EXPECT_FALSE(fileExists(dataPath("update/vellmor-remote-app")));

  EXPECT_EQ(readFile(helperAppMark()), "0.8.37 " + sha256Hex(content) + "\n");
  EXPECT_EQ(modeOf(helperAppMark()), 0600u);
  EXPECT_NE(log().find("screen-sharing app: Vellmor Remote.app 0.8.37 in place"), std::string::npos);
  EXPECT_EQ(helperAppExe(parts.places), exe());

  // The next check-in finds it current and downloads nothing.
  ensure(announced);
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(HelperApp, AMarkWithTheDigestInUpperCaseCounts) {
  std::string content = programBytes(oneMiB);
  auto announced = announcing(content);
  liveBundle("live program");
  mark("0.8.37 " + toUpper(sha256Hex(content)) + "\n");
  ensure(announced);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(readFile(exe()), "live program");
}

TEST_F(HelperApp, NothingHappensUnlessEverythingAllowsIt) {
  std::string content = programBytes(oneMiB);
  struct Case {
    const char* name;
    std::function<std::optional<updateInfo>()> announced;
    int sessions;
    int uid;
  } cases[] = {
      {"another version", [&] { return announcing(content, "0.8.36", "vellmor-agent-0.8.36-app"); }, 0, 0},
      {"not ending in -app", [&] { return announcing(content, "0.8.37", "vellmor-agent-0.8.37-helper"); }, 0, 0},
      {"a session is open", [&] { return announcing(content); }, 1, 0},
      {"not root", [&] { return announcing(content); }, 0, 501},
      {"no app record", [&] { return std::optional<updateInfo>(updateInfo{"0.8.37", "", "", 0, "", nullptr}); }, 0, 0},
      {"no release at all", [] { return std::optional<updateInfo>(); }, 0, 0},
  };
  liveBundle("live program");
  mark("0.8.37 " + std::string(64, 'd') + "\n");  // the announced digest differs
  for (const auto& c : cases) {
    sessions = c.sessions;
    uid = c.uid;
    ensure(c.announced());
    EXPECT_EQ(downloads(), 0u) << c.name;
  }
  EXPECT_EQ(readFile(exe()), "live program");
}

TEST_F(HelperApp, FailedSignatureCheckLeavesTheLiveBundle) {
  std::string content = programBytes(oneMiB);
  auto announced = announcing(content);
  liveBundle("live program");
  mark("0.8.36 old\n");
  codesignAccepts = false;
  codesignSays = "\n  Vellmor Remote.app.new: a sealed resource is missing or invalid\n";
  ensure(announced);
  ASSERT_EQ(downloads(), 1u);
  EXPECT_EQ(readFile(exe()), "live program");
  EXPECT_FALSE(fileExists(bundle() + ".new"));
  EXPECT_FALSE(fileExists(dataPath("update/vellmor-remote-app")));
  EXPECT_EQ(readFile(helperAppMark()), "0.8.36 old\n");
  EXPECT_NE(log().find("screen-sharing app: not put in place: the app's signature does not check: Vellmor "
                       "Remote.app.new: a sealed resource is missing or invalid"),
            std::string::npos)
      << log();
}

TEST_F(HelperApp, DownloadFailureIsLoggedAndChangesNothing) {
  std::string content = programBytes(oneMiB);
  auto announced = announcing(content);
  server.serve("vellmor-agent-0.8.37-app", programBytes(oneMiB, 'x'));  // not what was signed
  ensure(announced);
  EXPECT_TRUE(codesignCalls.empty());
  EXPECT_FALSE(fileExists(bundle()));
  EXPECT_NE(log().find("screen-sharing app: not downloaded: the download does not match what the server described"),
            std::string::npos);
}

TEST_F(HelperApp, InstallReplacesThePreviousBundle) {
  liveBundle("old program");
  writeFile(bundle() + "/Contents/Resources/stale", "left from the old one");
  writeFile(bundle() + ".old/leftover", "from a crash");
  std::string file = dir.file("download");
  writeFile(file, "new program");
  ASSERT_FALSE(installHelperApp(file, parts.places));
  EXPECT_EQ(readFile(exe()), "new program");
  EXPECT_FALSE(fileExists(bundle() + "/Contents/Resources/stale"));
  EXPECT_FALSE(fileExists(bundle() + ".old"));
}

TEST_F(HelperApp, WithoutCodesignTheBundleIsNeverUsed) {
  // This machine has no code-signing tool: the check fails, so nothing unsigned is ever put in place.
  HelperAppPlaces real = parts.places;
  real.runner = nullptr;
  real.codesignProgram = dir.path() + "/no/codesign";
  std::string file = dir.file("download");
  writeFile(file, "new program");
  Error err = installHelperApp(file, real);
  EXPECT_TRUE(err.message().starts_with("the app's signature does not check: ")) << err.message();
  EXPECT_NE(err.message().find("no/codesign"), std::string::npos) << err.message();
  EXPECT_FALSE(fileExists(real.bundle()));
  EXPECT_FALSE(fileExists(real.bundle() + ".new"));
}

}  // namespace
}  // namespace vlm
