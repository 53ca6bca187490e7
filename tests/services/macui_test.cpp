#include "agent/services/macui.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/base/gui_session.h"
#include "agent/lib/self.h"
#include "tests/support/line_pipe.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/vellmor-ui-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempTree() { std::filesystem::remove_all(path); }
  std::string path;
};

std::string envValue(const ProcessSpec& spec, const std::string& name) {
  if (!spec.env) return "(inherited)";
  for (const auto& e : *spec.env)
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  return "";
}

TEST(ConsoleUID, OwnerOfTheDisplaySocket) {
  TempTree tree;
  GuiSessionPlaces places{tree.path};
  ::unsetenv("DISPLAY");
  EXPECT_EQ(consoleUID(places), -1);  // no display at all
  std::ofstream(tree.path + "/X3").put('x');
  std::ofstream(tree.path + "/X1").put('x');
  ASSERT_EQ(::chown((tree.path + "/X1").c_str(), 501, 20), 0);
  EXPECT_EQ(consoleUID(places), 501);  // the lowest display
  ::setenv("DISPLAY", ":3.0", 1);
  EXPECT_EQ(consoleUID(places), 0);
  ::setenv("DISPLAY", ":7", 1);
  EXPECT_EQ(consoleUID(places), -1);
  ::unsetenv("DISPLAY");
}

TEST(UiCmd, JoinsTheSignedInPersonsSessionWhenRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests run as root";
  TempTree tree;
  GuiSessionPlaces places{tree.path};
  ::unsetenv("DISPLAY");
  rememberStart("/opt/vellmor/vellmor-agent");

  std::ofstream(tree.path + "/X0").put('x');
  ProcessSpec direct = uiCmd(places, {"toast", "connected", "hello"}, uiFrom::service);  // the console belongs to root
  EXPECT_EQ(direct.program, "/opt/vellmor/vellmor-agent");
  EXPECT_EQ(direct.args, (std::vector<std::string>{"mac-ui", "toast", "connected", "hello"}));
  EXPECT_EQ(envValue(direct, "DISPLAY"), "(inherited)");

  ASSERT_EQ(::chown((tree.path + "/X0").c_str(), 501, 20), 0);
  ProcessSpec asPerson = uiCmd(places, {"lock"}, uiFrom::service);
  EXPECT_EQ(asPerson.program, "/opt/vellmor/vellmor-agent");
  EXPECT_EQ(asPerson.args, (std::vector<std::string>{"mac-ui", "lock"}));
  EXPECT_EQ(envValue(asPerson, "DISPLAY"), ":0");
  // A session process is in the person's session already.
  ProcessSpec fromSession = uiCmd(places, {"lock"}, uiFrom::session);
  EXPECT_EQ(envValue(fromSession, "DISPLAY"), "(inherited)");
}

// A stand-in dialog program: notes its pid per text, and a "long" notice stays until killed.
std::string fakeDialog(const std::string& dir) {
  std::string path = dir + "/dialog";
  std::ofstream(path) << "#!/bin/sh\necho $$ > " << dir << "/$4.pid\n[ \"$2\" = lock ] && exit 3\n"
                      << "[ \"$4\" = long ] && exec sleep 30\nexit 0\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// The pid a fake dialog wrote into `pipe`, or 0 when none came within five seconds.
pid_t awaitPid(testing::LinePipe& pipe) {
  auto line = pipe.await(5s);
  return line ? static_cast<pid_t>(std::stol(*line)) : 0;
}

TEST(ShowToast, ANewNoticeReplacesTheShowingOne) {
  TempTree tree;
  GuiSessionPlaces places{tree.path};  // nobody signed in: dialogs start directly
  rememberStart(fakeDialog(tree.path).c_str());
  TaskGroup dialogs(Context::root(Clock::real()));
  testing::LinePipe longPid(tree.path + "/long.pid");
  showToast(dialogs, places, uiFrom::service, "connected", "long");
  pid_t first = awaitPid(longPid);
  ASSERT_GT(first, 0);
  EXPECT_EQ(::kill(first, 0), 0);
  showToast(dialogs, places, uiFrom::service, "ended", "short");
  auto start = std::chrono::steady_clock::now();
  waitToast();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Both watchers end with their dialogs; the first one's watcher has reaped it by then.
  auto [limited, cancel] = withTimeout(Context::root(Clock::real()), 5s);
  EXPECT_TRUE(dialogs.wait(limited));
  EXPECT_NE(::kill(first, 0), 0);  // killed and reaped
}

TEST(LockScreen, GivesTheDialogsError) {
  TempTree tree;
  GuiSessionPlaces places{tree.path};
  rememberStart(fakeDialog(tree.path).c_str());
  EXPECT_EQ(lockScreen(Context::background(), places).message(), "exit status 3");
  rememberStart((tree.path + "/missing").c_str());
  EXPECT_FALSE(lockScreen(Context::background(), places).ok());
}

}  // namespace
}  // namespace vlm
