// The screen source above the native seam, against the fake native layer: areas, notices, the wait
// file, the display choice and the input messages as native calls.
#include "agent/session/mac_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "agent/native/fake/fake_vlm.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// 1440 x 900 points shown with 2880 x 1800 pixels, so a scale of 2. Its neighbour begins at x =
// 1440, where this one ends, and has a scale of 1.
constexpr vlm_display left1440{0, 0, 1440, 900, 2880, 1800, 1, 1};
constexpr vlm_display right1920{1440, 0, 1920, 1080, 1920, 1080, 2, 0};

// An area is x, y, width and height in points, then its size in pixels. The 2x and 1x pair spans
// 1440 + 1920 = 3360 points, and at scale 2 that makes 6720 pixels. Three wide displays would need
// 15360 pixels, so the width is cut to 8192 and the height follows: 1440 * 8192 / 7680 = 1536. In
// the last row x runs from -1024 to 800 and y from -200 to 600, which gives 1824 x 800.
TEST(AreaOf, OneOrSeveralDisplays) {
  struct Case {
    const char* name;
    std::vector<vlm_display> displays;
    macArea want;
  } cases[] = {
      {"none", {}, {0, 0, 1, 1, 1, 1}},
      {"one keeps its bounds and pixels", {left1440}, {0, 0, 1440, 900, 2880, 1800}},
      {"one with no size is raised to 1", {{5, 6, 0, -3, 0, 0, 1, 1}}, {5, 6, 1, 1, 1, 1}},
      {"a 2x display beside a 1x one takes the larger scale", {left1440, right1920}, {0, 0, 3360, 1080, 6720, 2160}},
      {"three wide 2x displays are lowered to 8192 pixels",
       {{0, 0, 2560, 1440, 5120, 2880, 1, 1}, {2560, 0, 2560, 1440, 5120, 2880, 2, 0}, {5120, 0, 2560, 1440, 5120, 2880, 3, 0}},
       {0, 0, 7680, 1440, 8192, 1536}},
      {"a display left of and above the main one",
       {{0, 0, 800, 600, 800, 600, 1, 1}, {-1024, -200, 1024, 768, 1024, 768, 2, 0}},
       {-1024, -200, 1824, 800, 1824, 800}},
  };
  for (const Case& c : cases) EXPECT_EQ(areaOf(c.displays), c.want) << c.name;
}

TEST(ScreenWait, SaveKeepsTheLaterEntryAndRemovesOnZero) {
  testing::AgentDir dir;
  const double now = 1'700'000'000;
  EXPECT_EQ(screenWaitLoad().at, 0);  // no file

  ASSERT_FALSE(screenWaitSave(0, 5, now));  // no time: now; below 20 s: 20
  EXPECT_EQ(screenWaitLoad().at, now);
  EXPECT_EQ(screenWaitLoad().wait, 20);
  // Only the owner may read and write the file. The mask leaves out the set-id and sticky bits.
  EXPECT_EQ(std::filesystem::status(dir.data("screen-wait.json")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  ASSERT_FALSE(screenWaitSave(now + 10, 40, now + 10));  // ends at +50, later than +20: written
  EXPECT_EQ(screenWaitLoad().wait, 40);
  ASSERT_FALSE(screenWaitSave(now + 15, 20, now + 15));  // ends at +35: the entry to +50 stays
  EXPECT_EQ(screenWaitLoad().at, now + 10);
  EXPECT_EQ(screenWaitLoad().wait, 40);

  // It is the zero wait that removes the entry: the first save also passed a zero time, but with a
  // wait of 5, and was written.
  ASSERT_FALSE(screenWaitSave(0, 0, now));
  EXPECT_FALSE(std::filesystem::exists(dir.data("screen-wait.json")));
  EXPECT_FALSE(screenWaitSave(0, 0, now));  // already gone

  // A file that cannot be parsed reads as no entry, the same as a missing one.
  testing::writeFile(dir.data("screen-wait.json"), "{not json");
  EXPECT_EQ(screenWaitLoad().at, 0);
  EXPECT_EQ(screenWaitLoad().wait, 0);
}

class MacScreen : public ::testing::Test {
 protected:
  // The fake's state is shared by the whole process, so without the reset calls, permissions and
  // notices of one test would leak into the next.
  void SetUp() override {
    fake::reset();
    fake::state().displays = {left1440, right1920};
  }
  // Set permissions and displays in the fake before calling this, because opening already looks at
  // them. The cast gives tests the concrete class, and ownership moves from the returned pointer
  // to the new one.
  std::unique_ptr<macScreen> open() {
    auto s = openScreen(clock);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return std::unique_ptr<macScreen>(dynamic_cast<macScreen*>(s->release()));
  }
  static inputEvent ev(std::string t) {
    inputEvent e;
    e.t = std::move(t);
    return e;
  }
  // x and y are shares of the shown area, from 0 at the left or top edge to 1 at the right or
  // bottom edge, not points.
  static inputEvent move(double x, double y) {
    inputEvent e = ev("m");
    e.x = x;
    e.y = y;
    return e;
  }
  static inputEvent button(const char* t, int b) {
    inputEvent e = ev(t);
    e.b = b;
    return e;
  }
  static inputEvent key(const char* t, const char* c) {
    inputEvent e = ev(t);
    e.c = c;
    return e;
  }
  static inputEvent text(std::string s) {
    inputEvent e = ev("text");
    e.s = std::move(s);
    return e;
  }
  // A reference to the fake's own list, so calls().clear() forgets the earlier calls and leaves
  // only those of the next step.
  std::vector<std::string>& calls() { return fake::state().calls; }

  testing::AgentDir dir;
  // Tests move this clock on after a screen was opened and the screen sees it. Screens are locals
  // of the test bodies, so they are gone before the fixture's members.
  FakeClock clock;
};

TEST_F(MacScreen, OpenFailsWithoutDisplay) {
  fake::state().displays.clear();
  // Calls openScreen directly, since open() expects a screen to come back.
  auto s = openScreen(clock);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "this Mac shows no display");
}

TEST_F(MacScreen, FrameCapturesTheMainDisplayAtItsPixelSize) {
  auto s = open();
  auto pic = s->Frame();
  ASSERT_TRUE(pic.pic) << pic.err.message();
  EXPECT_EQ(pic.pic->width, 2880);
  EXPECT_EQ(pic.pic->height, 1800);
  EXPECT_EQ(pic.pic->pix.size(), 2880u * 1800 * 4);
  EXPECT_EQ(pic.pic->pix[0], 10);
  EXPECT_EQ(pic.pic->pix[3], 255);
  EXPECT_EQ(fake::state().lastCursorFlag, 1);
  s->ShowCursor(false);
  ASSERT_TRUE(s->Frame().pic);
  EXPECT_EQ(fake::state().lastCursorFlag, 0);
}

TEST_F(MacScreen, CaptureNotAllowedShowsTheNoticeAndAsksOnce) {
  fake::state().canCapture = false;
  auto s = open();
  for (int i = 0; i < 3; i++) {
    auto pic = s->Frame();
    ASSERT_TRUE(pic.pic);
    EXPECT_EQ(pic.pic->width, 1280);
    EXPECT_EQ(pic.pic->height, 720);
  }
  EXPECT_EQ(fake::state().askCapture, 1);
  EXPECT_EQ(fake::state().notices, 1);  // drawn once, then kept in the buffer
  EXPECT_EQ(fake::state().captures, 0);
  EXPECT_EQ(fake::state().noticeTitle, "This Mac has not allowed screen sharing yet");
  EXPECT_THAT(fake::state().noticeText, ::testing::StartsWith("The person at the Mac opens System Settings \u203a"));
  EXPECT_THAT(fake::state().noticeText,
              ::testing::EndsWith("asks.\n\nUntil then the screen cannot be seen from here. The mouse and keys still "
                                  "reach the Mac once Accessibility is allowed."));
  // Granting later is not noticed by this session.
  fake::state().canCapture = true;
  clock.advance(10s);
  ASSERT_TRUE(s->Frame().pic);
  EXPECT_EQ(fake::state().captures, 0);
}

TEST_F(MacScreen, RefusalWritesTheWaitFileAndTheNextSessionWaitsWithoutCapturing) {
  const std::string waitingTitle = "Waiting for the person at the Mac to click Allow";
  const double now = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
  fake::state().captureStatus = VLM_CAPTURE_REFUSED;
  fake::state().refuseAt = now;
  {
    auto s = open();
    auto pic = s->Frame();
    ASSERT_TRUE(pic.pic);
    EXPECT_EQ(pic.pic->width, 1280);
    EXPECT_EQ(fake::state().noticeTitle, waitingTitle);
    EXPECT_EQ(fake::state().captures, 1);
  }
  EXPECT_EQ(screenWaitLoad().at, now);
  EXPECT_EQ(screenWaitLoad().wait, 20);

  // A new session process: the native back-off is gone, the file carries it.
  fake::reset();
  fake::state().displays = {left1440, right1920};
  clock.advance(5s);
  auto s = open();
  auto pic = s->Frame();
  ASSERT_TRUE(pic.pic);
  EXPECT_EQ(fake::state().captures, 0);
  EXPECT_EQ(fake::state().noticeTitle, waitingTitle);
  EXPECT_EQ(fake::state().refusedUnix, now);
  EXPECT_EQ(fake::state().backoff, 20);

  // After the wait a capture is tried; a picture from the stream path removes the file.
  clock.advance(16s);
  pic = s->Frame();
  ASSERT_TRUE(pic.pic);
  EXPECT_EQ(fake::state().captures, 1);
  EXPECT_EQ(pic.pic->width, 2880);
  EXPECT_FALSE(std::filesystem::exists(dir.data("screen-wait.json")));
}

TEST_F(MacScreen, CaptureStatusesWithoutPicture) {
  auto s = open();
  fake::state().captureStatus = VLM_CAPTURE_STARTING;
  auto pic = s->Frame();
  ASSERT_TRUE(pic.pic);
  EXPECT_EQ(fake::state().noticeTitle, "Waiting for the person at the Mac to click Allow");
  EXPECT_FALSE(std::filesystem::exists(dir.data("screen-wait.json")));

  fake::state().captureStatus = VLM_CAPTURE_FAILED;
  pic = s->Frame();
  ASSERT_FALSE(pic.pic);
  EXPECT_EQ(pic.err.message(), "the screen could not be captured");

  // Drawn from display images: a picture, and a wait file is left alone.
  ASSERT_FALSE(screenWaitSave(1, 20, 1));
  fake::state().captureStatus = VLM_CAPTURE_IMAGE;
  ASSERT_TRUE(s->Frame().pic);
  EXPECT_TRUE(std::filesystem::exists(dir.data("screen-wait.json")));

  fake::state().displays.clear();
  clock.advance(3s);
  pic = s->Frame();
  ASSERT_FALSE(pic.pic);
  EXPECT_EQ(pic.err.message(), "no display");
}

TEST_F(MacScreen, SetMonitorChoosesOneOrAll) {
  auto s = open();
  monitorList m = s->Monitors();
  ASSERT_EQ(m.list.size(), 2u);
  EXPECT_EQ(m.current, 0);
  EXPECT_TRUE(m.list[0].primary);
  EXPECT_EQ(m.list[1].x, 1440);
  std::uint64_t v = m.version;

  s->SetMonitor(5);
  s->SetMonitor(-2);
  EXPECT_EQ(s->Monitors().current, 0);
  EXPECT_EQ(s->Monitors().version, v);

  s->SetMonitor(-1);
  EXPECT_EQ(s->Monitors().current, -1);
  EXPECT_EQ(s->Monitors().version, v + 1);
  ASSERT_TRUE(s->Frame().pic);
  EXPECT_EQ(fake::state().captureW, 6720);
  EXPECT_EQ(fake::state().captureH, 2160);
  annRect a = s->annArea();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.w, 3360);
  EXPECT_EQ(a.h, 1080);

  s->SetMonitor(1);
  ASSERT_TRUE(s->Frame().pic);
  EXPECT_EQ(fake::state().captureW, 1920);
  EXPECT_EQ(s->annArea().x, 1440);
}

TEST_F(MacScreen, DisplayChangesAreListedAfterThreeSeconds) {
  auto s = open();
  s->SetMonitor(1);
  std::uint64_t v = s->Monitors().version;
  fake::state().displays = {left1440};  // the chosen display went away
  clock.advance(2s);
  ASSERT_TRUE(s->Frame().pic);
  EXPECT_EQ(s->Monitors().list.size(), 2u);
  clock.advance(1s);
  ASSERT_TRUE(s->Frame().pic);
  monitorList m = s->Monitors();
  EXPECT_EQ(m.list.size(), 1u);
  EXPECT_EQ(m.current, 0);
  EXPECT_EQ(m.version, v + 1);
}

// ---- Input ----

TEST_F(MacScreen, MovesMapToTheShownAreaAndClampBadCoordinates) {
  fake::state().displays = {{0, 0, 1440, 900, 1440, 900, 1, 1}, right1920};
  auto s = open();
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  s->Input(move(1, 1));
  s->Input(move(0.5, 0));
  s->Input(move(-3, nan));
  s->Input(move(1e308, -inf));
  s->SetMonitor(1);
  s->Input(move(0, 1));
  // A call reads: kind (0 move, 1 press, 2 release, 3 drag), button, x, y, clicks, flags. A share
  // is multiplied by the size less one, so 1 gives the last point, 1439, and 0.5 gives 719.5.
  // Shares outside 0 to 1 are clamped and NaN becomes 0. On the second display its origin is
  // added: 1440 + 0.
  EXPECT_THAT(calls(), ElementsAre("mouse 0 0 1439 899 0 0", "mouse 0 0 719.5 0 0 0", "mouse 0 0 0 0 0 0",
                                   "mouse 0 0 1439 0 0 0", "mouse 0 0 1440 1079 0 0"));
}

TEST_F(MacScreen, PressesCountClicksAndDragWhileHeld) {
  auto s = open();
  struct Step {
    double x;   // share of the 1440-point-wide area
    int b;
    // Time since the press before. Another press of the same button in under 500 ms raises the
    // count; a later one or another button starts again at 1.
    std::chrono::milliseconds after;
    int clicks;
  } steps[] = {
      {0.5, 0, 0ms, 1},    {0.5, 0, 300ms, 2},  {0.5, 0, 400ms, 3},
      {0.5, 0, 500ms, 1},  // 500 ms is too late
      {0.5, 2, 100ms, 1},  // another button
      {0.5, 2, 100ms, 2},
  };
  for (const Step& st : steps) {
    clock.advance(st.after);
    s->Input(move(st.x, 0.5));
    // Drops the move, so that exactly the press and the release remain.
    calls().clear();
    s->Input(button("d", st.b));
    s->Input(button("u", st.b));
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_THAT(calls()[0], ::testing::StartsWith(fmt::format("mouse 1 {} ", st.b)));
    EXPECT_THAT(calls()[0], ::testing::EndsWith(fmt::format(" {} 0", st.clicks))) << calls()[0];
    EXPECT_THAT(calls()[1], ::testing::StartsWith(fmt::format("mouse 2 {} ", st.b)));
  }

  // 4 points away still counts, 5 points away starts again. One point is 1/1439 of the width.
  const double pt = 1.0 / 1439;
  // A new source on a clean fake has no earlier press, so the count begins at 1 again.
  fake::reset();
  fake::state().displays = {{0, 0, 1440, 900, 1440, 900, 1, 1}};
  auto t = open();
  // The presses land at 359.75 + dx points: from 0 to 4 is 4 points apart and counts as a double
  // click, from 4 to 9 is 5 points and does not.
  for (auto [dx, want] : {std::pair{0.0, 1}, {4.0, 2}, {9.0, 1}}) {
    clock.advance(100ms);
    t->Input(move(0.25 + dx * pt, 0.5));
    calls().clear();
    t->Input(button("d", 0));
    t->Input(button("u", 0));
    EXPECT_THAT(calls()[0], ::testing::EndsWith(fmt::format(" {} 0", want))) << dx;
  }

  calls().clear();
  t->Input(button("d", 0));
  t->Input(move(0, 0));
  t->Input(button("u", 0));
  t->Input(move(1, 0));
  t->Input(button("d", 3));   // not a button
  t->Input(button("u", -1));
  // Press, drag, release and plain move; the two events with button numbers outside 0 to 2 make no
  // call. The move between press and release has kind 3, the one after it kind 0.
  ASSERT_EQ(calls().size(), 4u);
  EXPECT_THAT(calls()[1], ::testing::StartsWith("mouse 3 0 0 0 "));
  EXPECT_THAT(calls()[3], ::testing::StartsWith("mouse 0 0 1439 0 "));
}

TEST_F(MacScreen, FirstPressUsesTheRealPointer) {
  fake::state().cursorX = 321;
  fake::state().cursorY = 123;
  auto s = open();
  // No move came before, so there is no position from the viewer and the press goes where the
  // pointer really is.
  s->Input(button("d", 1));
  EXPECT_THAT(calls(), ElementsAre("mouse 1 1 321 123 1 0"));
}

TEST_F(MacScreen, KeysCarryTheModifierFlags) {
  auto s = open();
  s->Input(key("kd", "ShiftLeft"));
  s->Input(key("kd", "KeyA"));
  s->Input(key("ku", "KeyA"));
  s->Input(key("ku", "ShiftLeft"));
  s->Input(key("kd", "NoSuchKey"));
  s->Input(key("kd", "MetaRight"));
  s->Input(key("kd", "CapsLock"));
  s->Input(button("d", 0));
  inputEvent wheel = ev("w");
  wheel.dy = 0.5;
  s->Input(wheel);
  // Flags are in hexadecimal. A modifier is counted before its own call goes out: pressing Shift
  // already carries 20000, releasing it carries 0. An unknown key makes no call, Caps Lock adds no
  // flag, and the held Meta key goes along with mouse and wheel too.
  EXPECT_THAT(calls(), ElementsAre("key 56 1 20000", "key 0 1 20000", "key 0 0 20000", "key 56 0 0",
                                   "key 54 1 100000", "key 57 1 100000", "mouse 1 0 0 0 1 100000",
                                   "scroll -2 100000"));
}

TEST_F(MacScreen, TextIsTypedLineByLineWithinTheLimit) {
  auto s = open();
  s->Input(text("a\r\nb"));
  // One character over the limit drops the whole text; it is not cut to 4000.
  s->Input(text(std::string(4001, 'x')));
  s->Input(text("\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD"));  // é€中
  s->Input(text("o\xFFk"));                             // not UTF-8
  s->Input(text("\xF0\x9F\x98\x80"));                   // one character, two UTF-16 units
  // The number counts UTF-16 units: the 8 bytes of é€中 are 3 units, the single emoji is 2. A line
  // break becomes a press and release of key 36, and a byte that is not UTF-8 turns into U+FFFD
  // while the rest is kept.
  EXPECT_THAT(calls(), ElementsAre("type 1 a", "key 36 1 0", "key 36 0 0", "type 1 b", "type 3 é€中",
                                   "type 3 o\uFFFDk", "type 2 \U0001F600"));
  calls().clear();
  s->Input(text(std::string(4000, 'y')));
  EXPECT_THAT(calls(), ElementsAre("type 4000 " + std::string(4000, 'y')));
}

TEST_F(MacScreen, InputWaitsForPermissionAndAsksOnce) {
  fake::state().canInput = false;
  auto s = open();
  EXPECT_EQ(fake::state().askInput, 1);  // asked when the source opened
  s->Input(move(0.5, 0.5));
  s->Input(key("kd", "KeyA"));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(fake::state().askInput, 1);
  fake::state().canInput = true;
  s->Input(key("kd", "KeyA"));
  s->Input(ev("zz"));
  // What came before the permission was dropped, not kept for later. Unlike screen capture, a
  // permission given later works in the same session. An unknown event type makes no call.
  EXPECT_THAT(calls(), ElementsAre("key 0 1 0"));
}

// The sign is turned round, the result is a whole number of lines and stays within 30 either way,
// so even 1e308 is harmless. NaN scrolls nothing.
TEST(InputRules, ScrollLines) {
  struct Case {
    double dy;
    int want;
  } cases[] = {{0.5, -2}, {100, -30}, {-0.5, 2}, {-1e308, 30}, {0, 0}, {1.0 / 3, -1}, {std::nan(""), 0}};
  for (const Case& c : cases) EXPECT_EQ(scrollLines(c.dy), c.want) << c.dy;
}

// Left and right keys share one bit. Pressing sets it, releasing clears just that bit: 0x1E0000
// without Shift's 0x20000 is 0x1C0000. Other keys, Caps Lock among them, return the flags
// unchanged.
TEST(InputRules, ModifierFlags) {
  struct Case {
    std::uint64_t flags;
    const char* name;
    bool down;
    std::uint64_t want;
  } cases[] = {
      {0, "ShiftRight", true, 0x20000},       {0, "ControlLeft", true, 0x40000},
      {0, "AltRight", true, 0x80000},         {0, "MetaLeft", true, 0x100000},
      {0, "OSRight", true, 0x100000},         {0x1E0000, "ShiftLeft", false, 0x1C0000},
      {0x20000, "CapsLock", true, 0x20000},   {0x20000, "KeyA", false, 0x20000},
  };
  for (const Case& c : cases) EXPECT_EQ(modifierFlags(c.flags, c.name, c.down), c.want) << c.name;
}

// Each line feed is a piece of its own, carriage returns vanish and empty pieces are not produced,
// so a lone "\r" gives nothing at all.
TEST(InputRules, SplitLines) {
  EXPECT_THAT(splitLines("a\r\nb"), ElementsAre("a", "\n", "b"));
  EXPECT_THAT(splitLines("\n\nx\n"), ElementsAre("\n", "\n", "x", "\n"));
  EXPECT_THAT(splitLines("\r"), ElementsAre());
  EXPECT_THAT(splitLines("one"), ElementsAre("one"));
}

TEST(InputRules, KeyTable) {
  // The fixed size shows when an entry is lost or added by accident; change it together with the
  // table.
  EXPECT_EQ(keyTableSize(), 107u);
  struct Case {
    const char* name;
    // Code 0 is a real key (KeyA), so an unknown name must give no value instead of 0. Names are
    // matched with their case, which is why "keya" is not found.
    std::optional<int> want;
  } cases[] = {{"KeyA", 0},      {"IntlBackslash", 10}, {"Insert", 114}, {"Delete", 117}, {"Backspace", 51},
               {"NumLock", 71},  {"OSLeft", 55},        {"F15", 113},    {"keya", std::nullopt},
               {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(keyCode(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace vlm
