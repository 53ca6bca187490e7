// Installing and removing the daemon. Every test works in a temporary tree and answers launchctl and
// xattr through a recording runner, so the machine's own /Library, /usr and launchd stay untouched.
#include "agent/core/launchd_service.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/base/config.h"
#include "agent/base/log.h"
#include "agent/core/roles.h"
#include "agent/lib/self.h"
#include "build_settings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::AgentDir;
using testing::ScopedEnv;
using testing::readFile;
using testing::TestServer;
using testing::writeFile;
namespace fs = std::filesystem;

// Drives installing, enrolling, querying and removing the daemon, and compares messages, files and
// tool calls with what is expected. The fixture points a ServiceSystem at temporary folders and
// gives it a runner that records each call and plays launchctl; the flag "loaded" carries the
// daemon's state from one call to the next. A test usually picks the running program with runFrom,
// calls install or uninstall, and then empties the record with takeCalls to check which commands
// ran and in what order. The tests need to run as root, since they check for files owned by user 0
// and switch the effective user. The last tests use the process and copy helpers directly, without
// the fixture.
const std::string installedLine =
    "Vellmor Agent is installed and running. It starts by itself whenever this Mac starts.\n";
const std::string protectedText =
    "this agent is protected. Removing it needs the client's uninstall code: vellmor-agent uninstall --code <code>. "
    "The code is in the Vellmor admin portal, under the client.";

// One recorded run of a program. The defaulted comparison lets whole vectors of calls be compared,
// so a wrong order fails as well as a wrong argument.
struct Call {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};
// GoogleTest prints values through this operator, with brackets around each argument so that one
// holding spaces can be told from two.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << c.program;
  for (const auto& a : c.args) os << " [" << a << "]";
  return os;
}


// Swaps a standard stream's buffer for a string's while alive.
class Captured {
 public:
  // The input is what code reading from the stream receives, as for std::cin; for output streams
  // it stays empty and the buffer collects what is written.
  explicit Captured(std::ios& stream, const std::string& input = "") : stream_(stream), text_(input) {
    old_ = stream_.rdbuf(text_.rdbuf());
  }
  // The old buffer has to be back before text_ is destroyed, or the stream would point at a dead
  // buffer. A destructor's body runs before its members go, which gives that order.
  ~Captured() { stream_.rdbuf(old_); }
  std::string text() const { return text_.str(); }

 private:
  std::ios& stream_;
  std::stringstream text_;
  std::streambuf* old_;
};


fs::perms modeOf(const std::string& path) { return fs::status(path).permissions(); }

// A temporary tree in place of the Mac's folders, and a launchd stand-in behind the runner: it
// records every call and answers like launchctl on a Mac.
class Daemon : public ::testing::Test {
 protected:
  // The running program's path is state of the whole process that runFrom changes, so it is saved
  // here and put back in the destructor for the tests that follow.
  Daemon() : savedSelf_(ownPath()) {
    ServiceSystem& sys = sys_;
    sys.installDir = root_.path() + "/Library/Application Support/Vellmor";
    sys.plistPath = root_.path() + "/Library/LaunchDaemons/com.vellmor.agent.plist";
    // The real names, never run: the runner below answers for them.
    sys.launchctlProgram = "/bin/launchctl";
    sys.xattrProgram = "/usr/bin/xattr";
    sys.runner = &runner_;
    sys.enrolSample = std::chrono::milliseconds(0);  // the report's processor figure is not what these tests look at
    sys.startDetached = [this](const std::string& program, const std::vector<std::string>& args) {
      // The same mutex guards both records, since remoteUninstall runs on a second thread while
      // the test reads them.
      std::lock_guard lock(mu_);
      detached_.push_back({program, args});
      return Error();
    };
    // Ending the service only sends a signal here, so a test can check whether and when it
    // happened without the test process stopping.
    sys.endService = [this] { ended.send(); };
    fs::create_directories(root_.path() + "/Library/LaunchDaemons");
  }
  ~Daemon() override {
    rememberStart(savedSelf_.c_str());
  }

  ServiceSystem& sys() { return sys_; }
  std::string program() { return sys().installedProgram(); }
  std::string plist() { return sys().plistPath; }

  // Places a program file as a download would, and makes it the running program.
  std::string runFrom(const std::string& name, const std::string& content = "program bytes\n") {
    std::string path = root_.file("Downloads/" + name);
    writeFile(path, content);
    fs::permissions(path, fs::perms::owner_all);
    rememberStart(path.c_str());
    return path;
  }

  // Files of an installed, enrolled agent.
  void installed(const Config& config) {
    writeFile(program(), "installed program\n");
    writeFile(plist(), "definition\n");
    ASSERT_FALSE(saveConfig(config));
  }

  // Hands over the record and leaves it empty, so the next check sees only the calls made since
  // this one.
  std::vector<Call> takeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  std::vector<Call> detached() {
    std::lock_guard lock(mu_);
    return detached_;
  }

  // Whether launchd knows the daemon. Tests set it as a starting state; a successful bootstrap
  // sets it and a bootout clears it.
  bool loaded = false;
  Signal ended;  // the service was told to end
  std::string bootstrapSays, kickstartSays;  // non-empty: that call fails saying this
  AgentDir root_;
  FakeClock clock_;
  FunctionRunner runner_{[this](const Context&, const std::string& program, const std::vector<std::string>& args,
                                const RunOptions&) { return answer(program, args); }};

 private:
  RunResult answer(const std::string& program, const std::vector<std::string>& args) {
    std::lock_guard lock(mu_);
    calls_.push_back({program, args});
    // Other programs, here xattr, are recorded and then succeed without output.
    if (program != "/bin/launchctl" || args.empty()) return {};
    const Error failed("exit status 1");
    const std::string& verb = args[0];
    if (verb == "print") {
      // This error is how the code under test learns that the daemon is not loaded, which decides
      // between bootstrap and kickstart in install and whether uninstall calls bootout.
      if (!loaded) return {"Could not find service \"com.vellmor.agent\" in domain for system\n", Error("exit status 113")};
      return {"system/com.vellmor.agent = {\n\tactive count = 1\n\tstate = running\n}\n", {}};
    }
    if (verb == "bootstrap") {
      // Returns before the flag is set, so a failed bootstrap leaves the daemon not loaded.
      if (!bootstrapSays.empty()) return {bootstrapSays + "\n", failed};
      loaded = true;
    }
    if (verb == "kickstart" && !kickstartSays.empty()) return {kickstartSays + "\n", failed};
    if (verb == "bootout") loaded = false;
    return {};
  }

  ServiceSystem sys_;
  std::string savedSelf_;
  std::mutex mu_;
  std::vector<Call> calls_, detached_;
};

const Call printCall{"/bin/launchctl", {"print", "system/com.vellmor.agent"}};

TEST_F(Daemon, PlistTextIsTheCommittedDefinition) {
  // The committed definition holds the real paths, so the temporary install folder and data folder
  // are both replaced by the real ones. Nothing is written there; the text is only built and
  // compared.
  sys().installDir = ServiceSystem{}.installDir;
  ScopedEnv data("VELLMOR_AGENT_DIR", "/Library/Application Support/Vellmor/data");
  EXPECT_EQ(plistText(sys()), readFile(VELLMOR_TEST_DATA "/com.vellmor.agent.plist"));
}

TEST_F(Daemon, InstallTwiceEnrolsAgainAndRestartsTheLoadedDaemon) {
  // Atomic because the server's handler may run on another thread than the test.
  std::atomic<int> enrolments = 0;
  TestServer server([&](const httplib::Request&, httplib::Response& res) {
    int n = ++enrolments;
    // Doubled braces are literal ones in fmt, so the first request gets
    // {"device_id":"dev-1","token":"tok-1"} and the second gets dev-2 and tok-2.
    res.set_content(fmt::format(R"({{"device_id":"dev-{0}","token":"tok-{0}"}})", n), "application/json");
  });
  std::string download = runFrom("vellmor-agent", "new program\n");
  const Call xattr{"/usr/bin/xattr", {"-d", "com.apple.quarantine", program()}};

  {
    Captured out(std::cout);
    // The address is passed with a trailing slash, and the saved configuration below is expected
    // without it.
    ASSERT_FALSE(install(sys(), server.base() + "/", "vlm_first")) << out.text();
    EXPECT_EQ(out.text(), "Reading this Mac's details…\nEnrolled as device dev-1\n" + installedLine);
  }
  // The print call finds no loaded daemon, so the service is enabled first and then bootstrapped
  // from the definition file.
  EXPECT_EQ(takeCalls(), (std::vector<Call>{xattr, printCall,
                                            {"/bin/launchctl", {"enable", "system/com.vellmor.agent"}},
                                            {"/bin/launchctl", {"bootstrap", "system", plist()}}}));
  EXPECT_EQ(readFile(program()), "new program\n");
  EXPECT_EQ(modeOf(program()), fs::perms(0755));
  // The copy is built under the name ending in ".new", and none of it may be left once the program
  // is in place.
  EXPECT_FALSE(fs::exists(program() + ".new"));
  EXPECT_EQ(modeOf(sys().installDir), fs::perms(0755));
  // The data folder holds the device token, so it is closed to other users, unlike the install
  // folder around it.
  EXPECT_EQ(modeOf(dataDir()), fs::perms(0700));
  EXPECT_EQ(readFile(plist()), plistText(sys()));
  EXPECT_NE(plistText(sys()).find("<string>" + program() + "</string><string>run</string>"), std::string::npos);
  EXPECT_NE(plistText(sys()).find("<string>" + dataDir() + "/launchd.log</string>"), std::string::npos);
  EXPECT_EQ(modeOf(plist()), fs::perms(0644));
  struct stat st{};
  ASSERT_EQ(::stat(plist().c_str(), &st), 0);
  // Expects the definition to belong to user and group 0, which holds only when the tests run as
  // root.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(*loadConfig(), (Config{server.base(), "dev-1", "tok-1", false, ""}));
  EXPECT_NE(server.seen().at(0).body.find(R"("enroll_token":"vlm_first")"), std::string::npos);

  // The daemon is loaded now: the second run enrols again and restarts instead of bootstrapping.
  ASSERT_FALSE(install(sys(), server.base(), "vlm_second"));
  EXPECT_EQ(takeCalls(), (std::vector<Call>{xattr, printCall,
                                            {"/bin/launchctl", {"kickstart", "-k", "system/com.vellmor.agent"}}}));
  // The second token led to a new enrolment that replaced the first device in the saved
  // configuration.
  EXPECT_EQ(loadConfig()->device_id, "dev-2");
  EXPECT_EQ(enrolments, 2);
  EXPECT_EQ(readFile(download), "new program\n");
}

TEST_F(Daemon, InstallWithoutTokenNeedsAnEnrolment) {
  runFrom("vellmor-agent");
  // The copy comes before the check for an enrolment. That is why this failure still leaves the
  // new program in place and one recorded call, but no definition.
  Error err = install(sys(), VELLMOR_DEFAULT_SERVER, "");
  EXPECT_EQ(err.message(), "this Mac is not enrolled yet: add --token <enrollment token>");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_EQ(takeCalls().size(), 1u);  // the quarantine removal of the copy, no launchctl
  EXPECT_TRUE(fs::exists(program()));

  // An enrolled Mac keeps its enrolment and gets the daemon.
  const Config enrolled{"https://old.example.com", "dev-old", "tok-old", true, "hash"};
  ASSERT_FALSE(saveConfig(enrolled));
  Captured out(std::cout);
  ASSERT_FALSE(install(sys(), VELLMOR_DEFAULT_SERVER, ""));
  EXPECT_EQ(out.text(), installedLine);
  // The saved server differs from the one passed in, so this shows that without a token the stored
  // address, lock and hash all survive.
  EXPECT_EQ(*loadConfig(), enrolled);
  EXPECT_TRUE(loaded);
}

TEST_F(Daemon, InstallFromTheInstalledProgramSkipsCopyAndQuarantine) {
  ASSERT_FALSE(saveConfig({"https://x.example.com", "dev", "tok", false, ""}));
  writeFile(program(), "installed program\n");
  std::string link = root_.file("vellmor-agent-link");
  fs::create_symlink(program(), link);
  // The program is started once by its own path and once through a link to it. Comparing the two
  // paths as text would treat the link as a different file and copy the program onto itself.
  for (const std::string& self : {program(), link}) {
    rememberStart(self.c_str());
    // The first round's bootstrap marked the daemon as loaded, so the second round has to begin
    // from the same state again.
    loaded = false;
    ASSERT_FALSE(install(sys(), VELLMOR_DEFAULT_SERVER, "")) << self;
    auto calls = takeCalls();
    ASSERT_FALSE(calls.empty());
    // Without a copy there is no quarantine mark to remove, so the first call is already the one
    // to launchctl.
    EXPECT_EQ(calls.front(), printCall) << self;
    EXPECT_EQ(readFile(program()), "installed program\n");
  }
}

TEST_F(Daemon, InstallFailures) {
  ASSERT_FALSE(saveConfig({"https://x.example.com", "dev", "tok", false, ""}));
  runFrom("vellmor-agent");
  // Each case sets what launchd knows and which call fails. The first fails on the address alone;
  // the second is not loaded and fails in bootstrap; the third is loaded, so it takes the
  // kickstart path and gets the message for an updated agent.
  struct Case {
    std::string server;
    bool loaded;
    std::string bootstrapSays, kickstartSays, error;
  } cases[] = {
      {"http://example.com", false, "", "", "the server address must start with https://"},
      {VELLMOR_DEFAULT_SERVER, false, "Bootstrap failed: 5: Input/output error", "",
       "could not start the agent's daemon: Bootstrap failed: 5: Input/output error"},
      {VELLMOR_DEFAULT_SERVER, true, "", "Could not kickstart service",
       "the agent was updated but did not restart: Could not kickstart service"},
  };
  for (const auto& c : cases) {
    loaded = c.loaded;
    bootstrapSays = c.bootstrapSays;
    kickstartSays = c.kickstartSays;
    EXPECT_EQ(install(sys(), c.server, "").message(), c.error);
  }
}

TEST_F(Daemon, FailedEnrolmentWritesNoDefinition) {
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(R"({"error":"this enrollment token is not valid"})", "application/json");
  });
  runFrom("vellmor-agent");
  Captured out(std::cout);
  // The reason given in the server's JSON answer is passed on to the user behind a fixed prefix.
  EXPECT_EQ(install(sys(), server.base(), "vlm_bad").message(), "enrollment failed: this enrollment token is not valid");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(loadConfig());
  EXPECT_TRUE(fs::exists(program()));  // a failure after the copy leaves the new program
}

TEST_F(Daemon, WithoutLaunchdTheDefinitionIsWrittenAndStartingFails) {
  // Real runs of tools that do not exist, as on a machine without launchd.
  sys().runner = &systemRunner();
  sys().launchctlProgram = root_.file("bin/launchctl");
  sys().xattrProgram = root_.file("usr/bin/xattr");
  // With the folder gone, install has to create it before it can write the definition, which is
  // checked further down.
  fs::remove_all(root_.path() + "/Library/LaunchDaemons");
  ASSERT_FALSE(saveConfig({"https://x.example.com", "dev", "tok", false, ""}));
  runFrom("vellmor-agent");
  Error err = install(sys(), VELLMOR_DEFAULT_SERVER, "");
  EXPECT_TRUE(err.message().starts_with("could not start the agent's daemon: ")) << err.message();
  // With nothing on launchctl's output, the reason is the failed run itself.
  EXPECT_NE(err.message().find(root_.file("bin/launchctl")), std::string::npos) << err.message();
  EXPECT_EQ(readFile(plist()), plistText(sys()));
  // The definition exists but asking launchctl fails, and the two together give this state.
  EXPECT_EQ(serviceState(sys()), "installed, not running");
}

TEST_F(Daemon, DownloadedInstallerSetsUpWithTheTokenInItsName) {
  // The default server is not reachable from a test: a proxy on this machine refuses the tunnel.
  TestServer proxy;
  // Both spellings of the exception variable are removed, since an entry there could let the
  // request go around the proxy.
  ScopedEnv https("https_proxy", proxy.base().c_str()), noProxy("no_proxy", nullptr), noProxyUpper("NO_PROXY", nullptr);
  // The setup reads the token from the program's file name, so the name must hold one in the
  // expected form: prefix, underscore, 40 characters.
  std::string token = std::string(VELLMOR_TOKEN_PREFIX) + "_" + std::string(40, 'k');
  runFrom("Vellmor Installer " + token, "installer bytes\n");

  // The newline answers the closing prompt; without it the setup would find no input to read
  // there.
  Captured in(std::cin, "\n"), out(std::cout);
  Error err = runSetup(sys());
  EXPECT_TRUE(err.message().starts_with("enrollment failed: ")) << err.message();
  EXPECT_EQ(out.text(), "Reading this Mac's details…\n\nPress Enter to close this window.");
  // As in a plain install, the copy is made before the enrolment, so it remains although the
  // enrolment failed.
  EXPECT_EQ(readFile(program()), "installer bytes\n");
  EXPECT_FALSE(fs::exists(plist()));
}

TEST_F(Daemon, ServiceState) {
  struct Case {
    bool definition, loaded;
    std::string state;
  } cases[] = {
      {false, false, "not installed"},
      {true, false, "installed, not running"},
      {true, true, "running"},
  };
  for (const auto& c : cases) {
    // Clears the definition left by the round before, so each case depends on its own two flags.
    fs::remove(plist());
    if (c.definition) writeFile(plist(), "definition\n");
    loaded = c.loaded;
    EXPECT_EQ(serviceState(sys()), c.state);
  }
  // launchd naming no state.
  FunctionRunner printsNoState([](const Context&, const std::string&, const std::vector<std::string>&,
                                  const RunOptions&) -> RunResult { return {"  system/x = {\n}\n", {}, 0}; });
  // The query succeeds but names no state, so only the fact that the daemon is installed can be
  // reported.
  sys().runner = &printsNoState;
  EXPECT_EQ(serviceState(sys()), "installed");
}

TEST_F(Daemon, StatusShowsAnInstalledDaemonThatIsNotRunning) {
  writeFile(plist(), "definition\n");
  Captured out(std::cout);
  EXPECT_EQ(statusCommand(sys()), 0);
  EXPECT_NE(out.text().find("\nService: installed, not running\n"), std::string::npos) << out.text();
}

// Blank codes hash to an empty text, which can stand for "no code". Surrounding space and letter
// case do not matter, so a code typed as "  abc-123" matches "ABC-123", while one changed digit
// does not.
TEST_F(Daemon, CodeHash) {
  EXPECT_EQ(codeHash(""), "");
  EXPECT_EQ(codeHash(" \t\n"), "");
  EXPECT_EQ(codeHash("  abc-123\n"), codeHash("ABC-123"));
  EXPECT_NE(codeHash("ABC-124"), codeHash("ABC-123"));
  EXPECT_EQ(codeHash("x").size(), 64u);
  // The hash depends on the salt set at build time, so the literal value can be compared only in a
  // build with this one.
  if (std::string_view(VELLMOR_UNINSTALL_SALT) == "vellmor-uninstall-7f3c9a") {
    EXPECT_EQ(codeHash("abc-123"), "0b5441e99c8483466a0940d8995c33a3d762cee8d3d4c30586c7f2685b73d3b9");
  }
}

// A code is demanded only when the lock is set and a hash is stored. A lock without a hash does
// not refuse, and neither does an absent configuration. A code of spaces counts as none and gets
// the text on how to obtain one, while a wrong code gets its own message.
TEST_F(Daemon, MayUninstallLocally) {
  std::string hash = codeHash("ABC-123");
  Config open{"s", "d", "t", false, hash}, lockedNoHash{"s", "d", "t", true, ""}, locked{"s", "d", "t", true, hash};
  struct Case {
    const Config* config;
    std::string code, error;
  } cases[] = {
      {nullptr, "", ""},
      {&open, "", ""},
      {&lockedNoHash, "", ""},
      {&locked, "", protectedText},
      {&locked, "   ", protectedText},
      {&locked, "ABC-12", "that uninstall code is not correct"},
      {&locked, " abc-123 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mayUninstallLocally(c.config, c.code).message(), c.error) << c.code;
}

TEST_F(Daemon, UninstallCommandHonoursTheProtection) {
  struct Case {
    std::string code;
    bool fromService;
    int status;
    std::string err;
  } cases[] = {
      {"", false, 1, "Error: " + protectedText + "\n"},
      {"wrong", false, 1, "Error: that uninstall code is not correct\n"},
      {"  abc-123\t", false, 0, ""},
      {"", true, 0, ""},
  };
  for (const auto& c : cases) {
    // Installed anew for each case, because a successful one removes the files the next case
    // needs.
    installed({"https://x.example.com", "dev", "tok", true, codeHash("ABC-123")});
    loaded = true;
    Captured out(std::cout), err(std::cerr);
    EXPECT_EQ(uninstallCommand(sys(), c.code, false, c.fromService), c.status) << c.code;
    EXPECT_EQ(err.text(), c.err) << c.code;
    bool removed = c.status == 0;
    EXPECT_EQ(out.text(), removed ? "Vellmor Agent is removed from this Mac.\n" : "") << c.code;
    std::vector<Call> calls;
    // A refused request makes no call at all, not even the query; an accepted one asks for the
    // state and then unloads the daemon. The last case passes without a code because it comes from
    // the service itself.
    if (removed) calls = {printCall, {"/bin/launchctl", {"bootout", "system/com.vellmor.agent"}}};
    EXPECT_EQ(takeCalls(), calls) << c.code;
    for (const std::string& path : {plist(), program(), dataDir(), sys().installDir})
      EXPECT_EQ(fs::exists(path), !removed) << c.code << " " << path;
  }
}

TEST_F(Daemon, UninstallKeepsWhatOthersPlacedInTheInstallFolder) {
  installed({"https://x.example.com", "dev", "tok", false, ""});
  // A file that does not belong to the agent. It keeps the install folder from being removed,
  // which in the test above disappears along with the rest.
  std::string helperApp = sys().installDir + "/Vellmor Remote.app/Contents/Info.plist";
  writeFile(helperApp, "app\n");
  Captured out(std::cout);
  ASSERT_FALSE(uninstall(sys()));
  EXPECT_EQ(takeCalls(), std::vector<Call>{printCall});  // not loaded: no bootout
  EXPECT_FALSE(fs::exists(program()));
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(dataDir()));
  EXPECT_TRUE(fs::exists(helperApp));
}

// Drops the effective user to nobody while alive (the real user stays root, so it can come back).
class AsNobody {
 public:
  AsNobody() { ok_ = ::seteuid(65534) == 0; }
  // Gives root back even when an assertion leaves the scope early, since the fixture's cleanup and
  // later tests depend on it. Nothing is undone if the change did not succeed.
  ~AsNobody() {
    if (ok_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

TEST_F(Daemon, WithoutRootNothingIsTouched) {
  installed({"https://x.example.com", "dev", "tok", false, ""});
  runFrom("vellmor-agent", "another program\n");
  // Declared outside the block so that the results can be checked after root is back; the data
  // folder could not be read as nobody.
  Error uninstallErr, installErr;
  {
    AsNobody nobody;
    ASSERT_TRUE(nobody.ok());
    uninstallErr = uninstall(sys());
    installErr = install(sys(), VELLMOR_DEFAULT_SERVER, "vlm_token");
  }
  EXPECT_EQ(uninstallErr.message(), "run it with sudo: sudo vellmor-agent uninstall");
  EXPECT_EQ(installErr.message(),
            "run it with sudo (it asks for this Mac's password): sudo ./vellmor-agent install --token <token>");
  // No recorded call means the check for root comes before the first tool is run.
  EXPECT_EQ(takeCalls(), std::vector<Call>{});
  EXPECT_EQ(readFile(program()), "installed program\n");
  EXPECT_TRUE(fs::exists(plist()));
  EXPECT_TRUE(loadConfig());
}

TEST_F(Daemon, RemoteUninstallRemovesEverythingAndEndsAfterFiveSeconds) {
  // The configuration is locked and no code is given below: a removal ordered remotely does not
  // ask for one.
  installed({"https://x.example.com", "dev", "tok", true, codeHash("ABC-123")});
  auto start = clock_.now();
  std::promise<Clock::time_point> returned;
  auto done = returned.get_future();
  // The call blocks on the fake clock until the test moves the time, so it needs a thread of its
  // own.
  std::thread service([&] {
    remoteUninstall(Context::root(clock_), sys());
    returned.set_value(clock_.now());
  });

  clock_.awaitBlocked(1);  // waiting out its grace time
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(program()));
  EXPECT_FALSE(fs::exists(dataDir()));
  // The unloading is handed to a separate shell that waits 2 seconds first, instead of going
  // through the runner, because bootout ends the service that is making the call.
  EXPECT_EQ(detached(), (std::vector<Call>{{"/bin/sh", {"-c", "sleep 2; /bin/launchctl bootout system/com.vellmor.agent"}}}));
  EXPECT_EQ(takeCalls(), std::vector<Call>{});

  // Checks the limit from both sides: nothing at 4999 ms, and the end at 5000 ms.
  clock_.advance(4999ms);
  EXPECT_FALSE(ended.tryTake());
  clock_.advance(1ms);
  // The wait is in real time. If the thread still blocks, the extra hour releases it, so that join
  // cannot hang the whole test run.
  if (done.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "remoteUninstall did not end after 5 s";
    clock_.advance(1h);
  }
  service.join();
  // Measured on the fake clock, so the length is exact and does not depend on the machine's load.
  EXPECT_EQ(done.get() - start, 5s);
  EXPECT_TRUE(ended.tryTake());  // the service stops as on a stop signal, and exits with status 0
}

TEST_F(Daemon, DryRunUninstallOnlyLogsWhatItWouldDo) {
  installed({"https://x.example.com", "dev", "tok", false, ""});
  ASSERT_FALSE(prepareDataDir());
  logToFile();
  sys().dryRun = true;
  remoteUninstall(Context::root(clock_), sys());  // returns at once: nothing to wait for
  EXPECT_TRUE(fs::exists(plist()));
  EXPECT_TRUE(fs::exists(program()));
  EXPECT_TRUE(loadConfig());
  EXPECT_EQ(detached(), std::vector<Call>{});
  EXPECT_EQ(takeCalls(), std::vector<Call>{});
  EXPECT_FALSE(ended.tryTake());
  std::string log = readFile(dataPath("agent.log"));
  EXPECT_NE(log.find("dry run: would remove " + plist() + ", " + program() + " and " + dataDir() +
                     ", run /bin/sh -c \"sleep 2; /bin/launchctl bootout system/com.vellmor.agent\" and end the service\n"),
            std::string::npos)
      << log;
}

TEST(ServiceTools, StartInNewSessionLeadsItsOwnSession) {
  testing::TempDir dir;
  std::string out = dir.file("stat");
  // "$$" is the shell's own pid, so the file describes the started process and not the cat it
  // runs.
  auto pid = startInNewSession("/bin/sh", {"-c", "cat /proc/$$/stat > '" + out + "'"});
  ASSERT_TRUE(pid) << pid.error().message();
  int st = 0;
  // Works because the new process is still a direct child of the test, although it has a session
  // of its own.
  ASSERT_EQ(::waitpid(*pid, &st, 0), *pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // Fields after the command name: state, parent, group, session.
  std::string stat = readFile(out);
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string state;
  pid_t parent, group, session;
  rest >> state >> parent >> group >> session;
  // A process that leads its session and group has its own pid as both ids.
  EXPECT_EQ(session, *pid);
  EXPECT_EQ(group, *pid);

  // A program that cannot be started comes back as an error, not as the pid of a child that fails
  // later.
  EXPECT_FALSE(startInNewSession(dir.file("missing"), {}));
}

TEST(ServiceTools, CopyFileReplacesThroughNew) {
  testing::TempDir dir;
  writeFile(dir.file("src"), std::string(200'000, 'x'));
  writeFile(dir.file("dst"), "old");
  ASSERT_FALSE(copyFile(dir.file("src"), dir.file("dst")));
  EXPECT_EQ(readFile(dir.file("dst")), std::string(200'000, 'x'));
  EXPECT_EQ(modeOf(dir.file("dst")), fs::perms(0755));
  EXPECT_FALSE(fs::exists(dir.file("dst.new")));

  // A source that cannot be read leaves the destination as it was and no ".new" behind.
  fs::create_directory(dir.file("a-folder"));
  // A folder can often be opened for reading and fails only at the read, so this is another path
  // than the absent file below.
  EXPECT_TRUE(copyFile(dir.file("a-folder"), dir.file("dst")));
  EXPECT_EQ(readFile(dir.file("dst")), std::string(200'000, 'x'));
  EXPECT_FALSE(fs::exists(dir.file("dst.new")));
  EXPECT_TRUE(copyFile(dir.file("missing"), dir.file("dst")));
}

}  // namespace
}  // namespace vlm
