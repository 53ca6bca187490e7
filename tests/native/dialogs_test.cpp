// The `mac-ui` windows of the built agent on the Xvfb display that scripts/test starts
// (VELLMOR_TEST_DISPLAY): where each shows, in which colours, how it answers and ends, and that
// clicks pass through what must let them. Without that display the tests skip.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/lib/process.h"
#include "agent/lib/self.h"
#include "agent/services/macui.h"
#include "agent/native/vlm.h"
#include "tests/native/screen_test.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::steady, testing::rgb, testing::near, testing::navy, testing::red, testing::green, testing::lostRed,
    testing::alert, testing::deskRGB, testing::mainX, testing::mainW, testing::mainH;

class X11Dialogs : public testing::screenTest {};

// What a dialog printed, and its exit status.
using said = std::pair<std::string, int>;

// Toast: 360 x 78, 16 from the right and top edges; badge: 190 x 30, centred, 8 below the top;
// on-call box: 330 x 64, 16 from the right and bottom edges; the question: 420 x 152, centred.
constexpr int toastX = mainX + mainW - 16 - 360, toastY = 16;
constexpr int badgeX = mainX + mainW / 2 - 95, badgeY = 8;
constexpr int callX = mainX + mainW - 16 - 330, callY = mainH - 16 - 64;
constexpr int askX = mainX + (mainW - 420) / 2, askY = (mainH - 152) / 3;

TEST_F(X11Dialogs, EachWindowShowsWhereItBelongsInItsColours) {
  Process badge = dialog({"badge"});
  Process toast = dialog({"toast", "connected", "Ann is connected to this computer."});
  Process call = dialog({"oncall", "Ann"});
  Process ask = dialog({"ask", "Ann"});
  EXPECT_TRUE(shows(badgeX + 100, badgeY + 3, red));     // the badge's ground, above its label
  EXPECT_TRUE(shows(badgeX + 19, badgeY + 15, {255, 255, 255}));  // its white dot
  EXPECT_TRUE(near(pixel(badgeX - 1, badgeY + 15), deskRGB));
  EXPECT_TRUE(near(pixel(badgeX, badgeY), deskRGB));  // the rounded corner shows the desk
  EXPECT_TRUE(shows(toastX + 3, toastY + 39, navy));
  EXPECT_TRUE(shows(toastX + 22, toastY + 52, green));  // the kind's dot
  EXPECT_TRUE(near(pixel(toastX + 360, toastY + 39), deskRGB));
  EXPECT_TRUE(shows(callX + 3, callY + 32, navy));
  EXPECT_TRUE(shows(callX + 22, callY + 32, green));
  EXPECT_TRUE(shows(callX + 232 + 42, callY + 17 + 3, red));  // "Hang up"
  EXPECT_TRUE(shows(askX + 10, askY + 140, alert));
  EXPECT_TRUE(near(pixel(askX - 1, askY + 140), deskRGB));

  // With a work area (a panel along the top), the windows keep out of what it leaves out.
  (void)badge.kill(SIGKILL);
  (void)badge.wait();
  long area[4] = {0, 40, 3360, 1040};
  XChangeProperty(x->dpy(), DefaultRootWindow(x->dpy()), XInternAtom(x->dpy(), "_NET_WORKAREA", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  XSync(x->dpy(), False);
  Process lower = dialog({"badge"});
  EXPECT_TRUE(shows(badgeX + 100, 40 + badgeY + 3, red));
}

TEST_F(X11Dialogs, TheLostNoticeIsRedAndALaterOneShowsAbove) {
  Process lost = dialog({"toast", "lost", "Connection lost unexpectedly."});
  EXPECT_TRUE(shows(toastX + 22, toastY + 52, lostRed));
  Process failed = dialog({"toast", "failed", "Could not connect to this computer."});
  EXPECT_TRUE(shows(toastX + 22, toastY + 52, {245, 168, 38}));
}

TEST_F(X11Dialogs, ASecondNoticeReplacesTheFirst) {
  rememberStart(VELLMOR_AGENT_PATH);
  TaskGroup dialogs(Context::root(Clock::real()));
  GuiSessionPlaces places;
  showToast(dialogs, places, uiFrom::session, "lost", "Connection lost unexpectedly.");
  ASSERT_TRUE(shows(toastX + 22, toastY + 52, lostRed));
  showToast(dialogs, places, uiFrom::session, "connected", "Ann is connected to this computer.");
  ASSERT_TRUE(shows(toastX + 22, toastY + 52, green));
  click(toastX + 326 + 11, toastY + 10 + 11);  // closes the second: nothing of the first is left under it
  EXPECT_TRUE(shows(toastX + 22, toastY + 52, deskRGB));
  waitToast();
  auto [limited, cancel] = withTimeout(Context::root(Clock::real()), 10s);
  EXPECT_TRUE(dialogs.wait(limited));
}

TEST_F(X11Dialogs, TheQuestionAnswersByItsButtonsAndItsTimer) {
  struct Case {
    int bx, by;
    const char* want;
  } cases[] = {{askX + 304 + 48, askY + 104 + 14, "accept\n"}, {askX + 196 + 48, askY + 104 + 14, "decline\n"}};
  for (const Case& c : cases) {
    Process ask = dialog({"ask", "Ann"});
    ASSERT_TRUE(shows(askX + 10, askY + 140, alert));
    click(c.bx, c.by);
    EXPECT_EQ(answer(ask), (said{c.want, 0}));
    ASSERT_TRUE(shows(askX + 10, askY + 140, deskRGB));  // gone
  }
  // Left alone, the question ends with its timer (the agent's is 40 seconds).
  auto start = steady::now();
  EXPECT_EQ(vlm_ui_ask("Ann", 1), 2);
  EXPECT_GE(steady::now() - start, 1s);
}

TEST_F(X11Dialogs, HangUpEndsTheCallBoxWithItsAnswer) {
  Process call = dialog({"oncall", ""});
  ASSERT_TRUE(shows(callX + 232 + 42, callY + 17 + 3, red));
  click(callX + 232 + 42, callY + 17 + 15);
  EXPECT_EQ(answer(call), (said{"hangup\n", 0}));
}

TEST_F(X11Dialogs, NoticesEndAfterTheirTimeOrAtTheCloseButton) {
  Process closing = dialog({"toast", "connected", "close me"});
  ASSERT_TRUE(shows(toastX + 22, toastY + 52, green));
  click(toastX + 326 + 11, toastY + 10 + 11);  // "✕"
  EXPECT_EQ(answer(closing, 2s), (said{"", 0}));

  // Five seconds for "connected", eight for "lost"; both run at once.
  auto start = steady::now();
  Process lost = dialog({"toast", "lost", "gone"});
  Process connected = dialog({"toast", "connected", "here"});
  EXPECT_EQ(answer(connected, 10s).second, 0);
  auto fiveish = steady::now() - start;
  EXPECT_EQ(answer(lost, 10s).second, 0);
  auto eightish = steady::now() - start;
  EXPECT_GE(fiveish, 5s);
  EXPECT_LT(fiveish, 7s);
  EXPECT_GE(eightish, 8s);
  EXPECT_LT(eightish, 10s);
}

TEST_F(X11Dialogs, ClicksPassThroughTheBadge) {
  Process badge = dialog({"badge"});
  ASSERT_TRUE(shows(badgeX + 100, badgeY + 3, red));
  (void)x->events();
  click(badgeX + 100, badgeY + 15);
  auto evs = x->events();
  ASSERT_FALSE(evs.empty());
  bool pressed = false;
  for (const auto& e : evs) pressed = pressed || e.type == ButtonPress;
  EXPECT_TRUE(pressed) << "the click did not reach the window under the badge";
}

TEST_F(X11Dialogs, PanelsStayAboveWindowsMappedLater) {
  Process badge = dialog({"badge"});
  ASSERT_TRUE(shows(badgeX + 100, badgeY + 3, red));
  // An ordinary window, as an application opens one, right over the badge.
  Display* dpy = x->dpy();
  Window app = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), badgeX - 50, 0, 400, 200, 0, 0, 0x00FF00);
  XMapRaised(dpy, app);
  XSync(dpy, False);
  EXPECT_TRUE(shows(badgeX + 100, badgeY + 100, {0, 255, 0}));
  EXPECT_TRUE(shows(badgeX + 100, badgeY + 3, red));
  XRaiseWindow(dpy, app);
  XSync(dpy, False);
  EXPECT_TRUE(shows(badgeX + 100, badgeY + 3, red));
  XDestroyWindow(dpy, app);
  XSync(dpy, False);
}

TEST_F(X11Dialogs, TextsOfAnyLengthOrScriptStayInsideTheirLabels) {
  std::string text;
  for (int i = 0; i < 400; i++) text += "Wörter \u0645\u0631\u062D\u0628\u0627 \u4F60\u597D \U0001F600\nline ";
  text.resize(10'000);
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  Process toast = dialog({"toast", "connected", text});
  Process call = dialog({"oncall", text});
  ASSERT_TRUE(shows(toastX + 22, toastY + 52, green));
  ASSERT_TRUE(shows(callX + 22, callY + 32, green));
  // Below the message label (36 to 66 from the top) and right of it (310 wide from 36), only ground.
  for (int yy = toastY + 67; yy < toastY + 76; yy += 2)
    for (int xx = toastX + 36; xx < toastX + 346; xx += 7) ASSERT_TRUE(near(pixel(xx, yy), navy)) << xx - toastX << "," << yy - toastY;
  for (int yy = toastY + 36; yy < toastY + 66; yy += 3) ASSERT_TRUE(near(pixel(toastX + 350, yy), navy));
  // Between the call box's label (36 + 190) and its button (232).
  for (int yy = callY + 15; yy < callY + 49; yy += 3)
    for (int xx = callX + 227; xx < callX + 231; xx++) ASSERT_TRUE(near(pixel(xx, yy), navy)) << xx - callX << "," << yy - callY;
}

TEST_F(X11Dialogs, TheLockTriesTheLockersInTurnAndIsDoneEitherWay) {
  testing::TempDir tools;
  std::string log = tools.file("log");
  auto tool = [&](const std::string& name, int status) {
    std::ofstream(tools.file(name)) << "#!/bin/sh\necho \"" << name << " $*\" >> " << log << "\nexit " << status << "\n";
    ::chmod(tools.file(name).c_str(), 0755);
  };
  struct Case {
    int loginctl, screensaver;
    std::string calls;
  } cases[] = {
      {0, 0, "loginctl lock-session\n"},
      {1, 0, "loginctl lock-session\nxdg-screensaver lock\n"},
      {1, 3, "loginctl lock-session\nxdg-screensaver lock\nxset dpms force off\n"},
  };
  for (const Case& c : cases) {
    tool("loginctl", c.loginctl);
    tool("xdg-screensaver", c.screensaver);
    tool("xset", 1);
    std::remove(log.c_str());
    ProcessSpec spec;
    spec.program = VELLMOR_AGENT_PATH;
    spec.args = {"mac-ui", "lock"};
    spec.env = environment([](std::string_view n) { return n == "PATH"; });
    spec.env->push_back("PATH=" + tools.path());  // only the stand-ins: nothing here really locks
    auto p = Process::start(spec);
    ASSERT_TRUE(p);
    auto status = p->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(testing::readFile(log), c.calls);
  }
}

TEST_F(X11Dialogs, WithoutACommandOrWithAnUnknownOneItEndsWithTwoAndSaysNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"window"}, {"TOAST", "lost", "x"}}) {
    Process p = dialog(args);
    EXPECT_EQ(answer(p), (said{"", 2}));
  }
}

}  // namespace
}  // namespace vlm
