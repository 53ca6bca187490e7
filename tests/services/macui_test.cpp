#include "agent/services/macui.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/base/gui_session.h"
#include "agent/lib/self.h"
#include "agent/native/fake/fake_ui.h"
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
  // X3 stays owned by the test's own user, root, so the ":3.0" check below expects 0. X1 is made
  // second and still wins, so the number decides and not the order of creation.
  std::ofstream(tree.path + "/X1").put('x');
  ASSERT_EQ(::chown((tree.path + "/X1").c_str(), 501, 20), 0);
  EXPECT_EQ(consoleUID(places), 501);  // the lowest display
  ::setenv("DISPLAY", ":3.0", 1);
  EXPECT_EQ(consoleUID(places), 0);
  ::setenv("DISPLAY", ":7", 1);
  // A display that is named but has no socket gives -1; there is no falling back to X1 or X3.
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
  // The arguments arrive as "mac-ui toast connected long", so $2 is the verb and $4 the text. The
  // exec keeps the noted pid for the sleep, so killing that pid ends the dialog itself.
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


TEST(MacUICommand, RunsEachWindowWithItsArgumentsAndAnswers) {
  struct Case {
    std::vector<std::string> args;
    int answer;  // what the window function gives
    std::string call;
    std::string out;
    int exit;
  } cases[] = {
      {{"ask", "Ann"}, 1, "ask Ann 40", "accept\n", 0},
      {{"ask"}, 2, "ask (none) 40", "timeout\n", 0},
      {{"ask", "\xff\xfe"}, 0, "ask (none) 40", "decline\n", 0},  // not UTF-8: as if absent
      {{"lock"}, 1, "lock", "", 0},                                  // only the display went off: done all the same
      {{"badge"}, 1, "badge", "", 1},
      {{"toast", "lost", "Connection lost unexpectedly."}, 0, "toast 1 8 Connection lost unexpectedly.", "", 0},
      {{"toast", "failed", "x"}, 0, "toast 2 8 x", "", 0},
      {{"toast", "disconnecting", "x"}, 0, "toast 3 5 x", "", 0},
      {{"toast", "ended", "x"}, 0, "toast 0 5 x", "", 0},
      {{"toast", "whatever"}, 0, "toast 0 5 (none)", "", 0},
      {{"toast", "connected", "x"}, 1, "toast 0 5 x", "", 1},
      {{"oncall", "Ann"}, 1, "oncall Ann", "hangup\n", 0},
      {{"oncall"}, 0, "oncall (none)", "", 1},
      {{"overlay", "10", "20", "300", "200"}, 0, "overlay 10 20 300 200", "", 0},
      {{"overlay", "10", "x20"}, 1, "overlay 10 0 0 0", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
    fake::resetUi();
    fake::ui().ask = fake::ui().lock = fake::ui().badge = fake::ui().toast = fake::ui().oncall = fake::ui().overlay = c.answer;
    std::ostringstream out;
    EXPECT_EQ(macUICommand(c.args, out), c.exit);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(fake::ui().calls, std::vector<std::string>{c.call});
  }
  for (const std::vector<std::string>& none : {std::vector<std::string>{}, {"window"}, {"Toast", "lost"}}) {
    fake::resetUi();
    std::ostringstream out;
    EXPECT_EQ(macUICommand(none, out), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(fake::ui().calls.empty());
  }
}

// A stand-in for the call dialogs: "ask" tells its question's text on ask.who and answers by it;
// "oncall" hangs up at once for "hang" and else stays; "badge" stays until killed.
std::string fakeCallDialogs(const std::string& dir) {
  std::string path = dir + "/calls";
  std::ofstream(path) << "#!/bin/sh\n"
                      << "case \"$2\" in\n"
                      << "  ask) echo \"$3\" > " << dir << "/ask.who\n"
                      << "    case \"$3\" in accept*) echo accept;; timeout*) echo timeout;; hold*) exec sleep 30;;"
                         " die*) kill -KILL $$;;"
                         " *) echo '  maybe  ';; esac;;\n"
                      << "  oncall) [ \"$3\" = hang ] && { echo hangup; exit 0; }; exec sleep 30;;\n"
                      << "  *) exec sleep 30;;\n"
                      << "esac\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(CallDialogs, TheQuestionAnswersAcceptTimeoutOrDecline) {
  TempTree tree;
  GuiSessionPlaces places{tree.path};
  rememberStart(fakeCallDialogs(tree.path).c_str());
  struct Case {
    std::string who, asked, answer;
  } cases[] = {
      {"accept Ann", "accept Ann", "accept"},
      {"timeout", "timeout", "timeout"},
      {"", "Your technician", "decline"},  // and an answer it does not know is a no
      {"die", "die", "decline"},           // a question that dies without answering too
  };
  for (const Case& c : cases) {
    testing::LinePipe asked(tree.path + "/ask.who");
    EXPECT_EQ(askCall(Context::background(), places, uiFrom::session, c.who), c.answer);
    EXPECT_EQ(asked.await(5s), c.asked);
  }
  // A question ended from the technician's side answers no.
  testing::LinePipe asked(tree.path + "/ask.who");
  auto answer = std::async(std::launch::async, [&] { return askCall(Context::background(), places, uiFrom::session, "hold"); });
  ASSERT_EQ(asked.await(5s), "hold");
  endCallBoxes();
  EXPECT_EQ(answer.get(), "decline");
  // One that cannot start is a no too.
  rememberStart((tree.path + "/missing").c_str());
  EXPECT_EQ(askCall(Context::background(), places, uiFrom::session, "accept"), "decline");
}

TEST(CallDialogs, TheOnCallBoxReportsAHangUpUnlessItWasClosed) {
  TempTree tree;
  GuiSessionPlaces places{tree.path};
  rememberStart(fakeCallDialogs(tree.path).c_str());
  TaskGroup boxes(Context::root(Clock::real()));
  auto [limited, cancel] = withTimeout(Context::root(Clock::real()), 10s);

  std::promise<void> hungUp;
  auto close = showOnCall(boxes, places, uiFrom::session, "hang", [&] { hungUp.set_value(); });
  EXPECT_EQ(hungUp.get_future().wait_for(10s), std::future_status::ready);
  close();

  std::atomic<int> calls{0};
  close = showOnCall(boxes, places, uiFrom::session, "Ann", [&] { calls++; });
  EXPECT_EQ(boxes.running(), 1u);
  close();
  close();  // once only
  EXPECT_TRUE(boxes.wait(limited));  // killed and reaped
  EXPECT_EQ(calls, 0);

  close = showOnCall(boxes, places, uiFrom::session, "Ann", [&] { calls++; });
  endCallBoxes();
  EXPECT_TRUE(boxes.wait(limited));
  EXPECT_EQ(calls, 0);
}

TEST(RecordingBadge, OnTwiceStartsOneBadgeAndOffEndsIt) {
  TempTree tree;
  GuiSessionPlaces places{tree.path};
  rememberStart(fakeCallDialogs(tree.path).c_str());
  TaskGroup badges(Context::root(Clock::real()));
  showRecordingBadge(badges, places, uiFrom::session, true);
  showRecordingBadge(badges, places, uiFrom::session, true);
  EXPECT_EQ(badges.running(), 1u);  // one dialog and its watcher
  showRecordingBadge(badges, places, uiFrom::session, false);
  auto [limited, cancel] = withTimeout(Context::root(Clock::real()), 10s);
  EXPECT_TRUE(badges.wait(limited));
  showRecordingBadge(badges, places, uiFrom::session, false);  // off while off: nothing
  showRecordingBadge(badges, places, uiFrom::session, true);
  EXPECT_EQ(badges.running(), 1u);
  showRecordingBadge(badges, places, uiFrom::session, false);
  EXPECT_TRUE(badges.wait(limited));
}

}  // namespace
}  // namespace vlm
