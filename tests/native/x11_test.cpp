// The X11 native layer and the screen source over it, against the Xvfb display that scripts/test
// starts (VELLMOR_TEST_DISPLAY, a 3360x1080 screen). Without that display the tests skip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>

#include "agent/native/linux/testing.h"
#include "agent/native/vlm.h"
#include "agent/session/fake_notices.h"
#include "agent/session/mac_screen.h"
#include "agent/session/screen_loop.h"
#include "tests/native/x_client.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::xClient;
using testing::xEvent;
using ::testing::ElementsAre;

// The primary monitor on the right, so that listing has to move it first.
const std::vector<testing::xMonitor> twoMonitors = {{0, 0, 1440, 900, false}, {1440, 0, 1920, 1080, true}};
const std::vector<testing::xMonitor> leftPrimary = {{0, 0, 1440, 900, true}, {1440, 0, 1920, 1080, false}};

class X11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::testDisplay().empty()) {
      GTEST_SKIP() << "VELLMOR_TEST_DISPLAY is not set: scripts/test starts Xvfb and names it there";
    }
    // The native layer connects to $DISPLAY; here that is only ever the test server.
    ::setenv("DISPLAY", testing::testDisplay().c_str(), 1);
    x = std::make_unique<xClient>();
    ASSERT_NE(x->dpy(), nullptr) << "cannot open " << testing::testDisplay();
    x11::useShm(true);
  }

  std::unique_ptr<macScreen> open() {
    auto s = openScreen(clock);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (!s) return nullptr;
    return std::unique_ptr<macScreen>(dynamic_cast<macScreen*>(s->release()));
  }

  // Every event the native layer caused so far, once its requests were handled.
  std::vector<xEvent> events() {
    double px = 0, py = 0;
    vlm_cursor_pos(&px, &py);  // a round trip on the native layer's connection
    return x->events();
  }

  static std::array<int, 4> pixel(const rgbaPicture& p, int px, int py) {
    const std::uint8_t* q = &p.pix[(static_cast<std::size_t>(py) * p.width + px) * 4];
    return {q[0], q[1], q[2], q[3]};
  }

  static inputEvent ev(const char* t) {
    inputEvent e;
    e.t = t;
    return e;
  }

  testing::AgentDir dir;
  FakeClock clock;
  std::unique_ptr<xClient> x;
};

TEST_F(X11, DisplaysListThePrimaryFirst) {
  x->setMonitors(twoMonitors);
  vlm_display d[VLM_MAX_DISPLAYS];
  ASSERT_EQ(vlm_displays(d, VLM_MAX_DISPLAYS), 2);
  // Global points start at the main display's top left.
  EXPECT_EQ(d[0].primary, 1);
  EXPECT_EQ(std::tie(d[0].x, d[0].y, d[0].w, d[0].h, d[0].pw, d[0].ph), std::tuple(0, 0, 1920, 1080, 1920, 1080));
  EXPECT_EQ(d[1].primary, 0);
  EXPECT_EQ(std::tie(d[1].x, d[1].y, d[1].w, d[1].h), std::tuple(-1440, 0, 1440, 900));
  EXPECT_EQ(vlm_displays(d, 1), 1);

  // A monitor on the very same place as another mirrors it and is not listed.
  x->setMonitors({{0, 0, 1440, 900, true}, {0, 0, 1440, 900, false}, {1440, 0, 1920, 1080, false}});
  ASSERT_EQ(vlm_displays(d, VLM_MAX_DISPLAYS), 2);
  EXPECT_EQ(d[1].x, 1440);
}

TEST_F(X11, FrameShowsADrawnRectangleInPlaceAndColour) {
  x->setMonitors(twoMonitors);
  // A window on each monitor: 0x3366cc on the right (main) one, 0xcc3311 on the left one.
  x->window(1440 + 100, 50, 200, 100, 0x3366CC);
  x->window(20, 700, 30, 40, 0xCC3311);
  x->warpPointer(3300, 1070);  // the pointer away from both
  auto s = open();
  ASSERT_TRUE(s);
  for (bool shm : {true, false}) {
    x11::useShm(shm);
    s->SetMonitor(0);
    auto pic = s->Frame();
    ASSERT_TRUE(pic.pic) << pic.err.message();
    EXPECT_EQ(x11::lastCaptureUsedShm(), shm);
    ASSERT_EQ(pic.pic->width, 1920);
    ASSERT_EQ(pic.pic->height, 1080);
    EXPECT_EQ(pixel(*pic.pic, 100, 50), (std::array{0x33, 0x66, 0xCC, 255})) << "shm " << shm;
    EXPECT_EQ(pixel(*pic.pic, 299, 149), (std::array{0x33, 0x66, 0xCC, 255}));
    EXPECT_NE(pixel(*pic.pic, 99, 50), (std::array{0x33, 0x66, 0xCC, 255}));
    EXPECT_NE(pixel(*pic.pic, 300, 149), (std::array{0x33, 0x66, 0xCC, 255}));

    // All monitors: the bounding box, the left monitor's area below it black.
    s->SetMonitor(-1);
    pic = s->Frame();
    ASSERT_TRUE(pic.pic);
    ASSERT_EQ(pic.pic->width, 3360);
    ASSERT_EQ(pic.pic->height, 1080);
    EXPECT_EQ(pixel(*pic.pic, 1440 + 150, 100), (std::array{0x33, 0x66, 0xCC, 255}));
    EXPECT_EQ(pixel(*pic.pic, 25, 710), (std::array{0xCC, 0x33, 0x11, 255}));
    EXPECT_EQ(pixel(*pic.pic, 10, 1000), (std::array{0, 0, 0, 255}));
  }
}

TEST_F(X11, ThePointerIsDrawnOnlyWhenAsked) {
  x->setMonitors(leftPrimary);
  x->window(0, 0, 400, 400, 0x00FF00);
  x->warpPointer(200, 200);
  auto s = open();
  ASSERT_TRUE(s);
  auto changed = [&] {
    auto pic = s->Frame();
    EXPECT_TRUE(pic.pic);
    int n = 0;
    for (int py = 150; py < 250; py++)
      for (int px = 150; px < 250; px++) n += pixel(*pic.pic, px, py) != std::array{0, 0xFF, 0, 255};
    return n;
  };
  EXPECT_GT(changed(), 10);
  s->ShowCursor(false);
  EXPECT_EQ(changed(), 0);
}

TEST_F(X11, AnUnpluggedDisplayIsNotCaptured) {
  x->setMonitors(leftPrimary);
  auto s = open();
  ASSERT_TRUE(s);
  s->SetMonitor(1);
  ASSERT_TRUE(s->Frame().pic);
  vlm_display d[VLM_MAX_DISPLAYS];
  ASSERT_EQ(vlm_displays(d, VLM_MAX_DISPLAYS), 2);

  x->deleteMonitor(1);
  std::vector<std::uint8_t> pix(1920 * 1080 * 4);
  int status = -1;
  EXPECT_EQ(vlm_capture(&d[1], 1, d[1].x, d[1].y, d[1].w, d[1].h, pix.data(), 1920, 1080, 1, &status), 0);
  EXPECT_EQ(status, VLM_CAPTURE_FAILED);
  // The source has not listed the displays again yet (its clock stands still).
  auto pic = s->Frame();
  ASSERT_FALSE(pic.pic);
  EXPECT_EQ(pic.err.message(), "the screen could not be captured");
  clock.advance(3s);
  ASSERT_TRUE(s->Frame().pic);
  EXPECT_EQ(s->Monitors().list.size(), 1u);
}

TEST_F(X11, NoticeIsDrawnOnItsBackground) {
  std::vector<std::uint8_t> pix(1280 * 720 * 4, 7);
  vlm_notice(pix.data(), 1280, 720, "A title", "Some text below it.");
  rgbaPicture p{1280, 720, pix};
  EXPECT_EQ(pixel(p, 5, 5), (std::array{16, 28, 48, 255}));
  EXPECT_EQ(pixel(p, 1275, 715), (std::array{16, 28, 48, 255}));
  // White text inside the margins, nothing outside them.
  int white = 0, outside = 0;
  for (int py = 0; py < 720; py++) {
    for (int px = 0; px < 1280; px++) {
      bool inside = px >= 80 && px < 1200 && py >= 80 && py < 640;
      bool bright = pixel(p, px, py)[0] > 200;
      white += inside && bright;
      outside += !inside && pixel(p, px, py) != std::array{16, 28, 48, 255};
    }
  }
  EXPECT_GT(white, 100);
  EXPECT_EQ(outside, 0);
}

TEST_F(X11, PermissionsAndBackOffState) {
  EXPECT_EQ(vlm_can_capture(), 1);
  EXPECT_EQ(vlm_can_input(), 1);
  vlm_sck_set(1'700'000'000, 40);
  EXPECT_EQ(vlm_sck_refused_unix(), 1'700'000'000);
  EXPECT_EQ(vlm_sck_backoff(), 40);
  vlm_sck_set(0, 40);  // no refusal: no back-off either
  EXPECT_EQ(vlm_sck_refused_unix(), 0);
  EXPECT_EQ(vlm_sck_backoff(), 0);
}

TEST_F(X11, MovesReachTheCornerAndBadCoordinatesAreClamped) {
  x->setMonitors(leftPrimary);
  auto s = open();
  ASSERT_TRUE(s);
  struct Case {
    double x, y;
    int wantX, wantY;
  } cases[] = {
      {1, 1, 1439, 899},
      {0.5, 0.5, 719, 449},
      {-5, std::numeric_limits<double>::quiet_NaN(), 0, 0},
      {1e308, -1e308, 1439, 0},
  };
  for (const Case& c : cases) {
    inputEvent m = ev("m");
    m.x = c.x;
    m.y = c.y;
    s->Input(m);
    events();
    int px = -1, py = -1;
    x->pointer(px, py);
    EXPECT_EQ(px, c.wantX) << c.x;
    EXPECT_EQ(py, c.wantY) << c.y;
  }
}

TEST_F(X11, ButtonsAndWheelArriveAsXButtons) {
  x->setMonitors(leftPrimary);
  x->window(0, 0, 1440, 900, 0x202020);
  auto s = open();
  ASSERT_TRUE(s);
  inputEvent m = ev("m");
  m.x = m.y = 0.5;
  s->Input(m);
  events();
  for (int b : {0, 2, 1}) {
    inputEvent d = ev("d"), u = ev("u");
    d.b = u.b = b;
    s->Input(d);
    clock.advance(300ms);
    s->Input(u);
  }
  std::vector<unsigned> presses;
  for (const xEvent& e : events())
    if (e.type == ButtonPress) presses.push_back(e.detail);
  EXPECT_THAT(presses, ElementsAre(1u, 3u, 2u));

  struct Case {
    double dy;
    unsigned button;
    int count;
  } cases[] = {{0.5, 5, 2}, {100, 5, 30}, {-0.5, 4, 2}, {std::nan(""), 0, 0}};
  for (const Case& c : cases) {
    inputEvent w = ev("w");
    w.dy = c.dy;
    s->Input(w);
    int n = 0, other = 0;
    for (const xEvent& e : events()) {
      if (e.type != ButtonPress) continue;
      (e.detail == c.button ? n : other)++;
    }
    EXPECT_EQ(n, c.count) << c.dy;
    EXPECT_EQ(other, 0) << c.dy;
  }
}

TEST_F(X11, KeysAndTextArriveAsCharacters) {
  x->setMonitors(leftPrimary);
  x->window(0, 0, 1440, 900, 0x202020);
  auto s = open();
  ASSERT_TRUE(s);
  auto key = [&](const char* t, const char* c) {
    inputEvent k = ev(t);
    k.c = c;
    s->Input(k);
  };
  auto text = [&](std::string str) {
    inputEvent t = ev("text");
    t.s = std::move(str);
    s->Input(t);
  };

  key("kd", "ShiftLeft");
  key("kd", "KeyA");
  key("ku", "KeyA");
  key("ku", "ShiftLeft");
  key("kd", "KeyA");
  key("ku", "KeyA");
  key("kd", "NoSuchKey");
  EXPECT_EQ(xClient::typed(events()), U"Aa");

  text("a\r\nb");
  EXPECT_EQ(xClient::typed(events()), U"a\nb");

  text("The quick brown fox!");  // 20 characters: chunks of 16 and 4
  EXPECT_EQ(xClient::typed(events()), U"The quick brown fox!");
  EXPECT_THAT(x11::lastTypeChunks(), ElementsAre(16, 4));

  // Characters the keyboard map lacks are typed through a borrowed keycode ...
  text("\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD x\xF0\x9F\x98\x80");  // "é€中 x😀"
  EXPECT_EQ(xClient::typed(events()), U"é€中 x😀");
  // ... which the end of the session gives back. (The map is the server's: a character that an
  // earlier run left on it is typed from there, and then nothing is borrowed.)
  auto onTheMap = [&](KeySym sym) {
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(x->dpy(), &lo, &hi);
    KeySym* map = XGetKeyboardMapping(x->dpy(), static_cast<KeyCode>(lo), hi - lo + 1, &per);
    auto n = std::count(map, map + (hi - lo + 1) * per, sym);
    XFree(map);
    return n;
  };
  const KeySym cadda = 0x0100A9C1;  // U+A9C1, which no keyboard map has
  const auto before = onTheMap(cadda);
  text("\xEA\xA7\x81");
  EXPECT_EQ(xClient::typed(events()), U"\uA9C1");
  if (before == 0) {
    EXPECT_GT(onTheMap(cadda), 0);
  }
  s->Close();
  EXPECT_EQ(onTheMap(cadda), before);
  text("\xEA\xA7\x81");  // typing borrows again after that
  EXPECT_EQ(xClient::typed(events()), U"\uA9C1");

  // Held Shift does not change typed text.
  key("kd", "ShiftRight");
  text("ok");
  key("ku", "ShiftRight");
  EXPECT_EQ(xClient::typed(events()), U"ok");

  text(std::string(4001, 'z'));
  text("bad\xFF");
  EXPECT_EQ(xClient::typed(events()), U"bad\uFFFD");
}

}  // namespace
}  // namespace vlm

namespace vlm {
namespace {

// A capture of the whole area, the pointer drawn, into a buffer of its own: what a picture that
// was redrawn in parts must equal.
rgbaPicture wholeCapture(const rgbaPicture& like) {
  vlm_display d[VLM_MAX_DISPLAYS];
  int n = vlm_displays(d, VLM_MAX_DISPLAYS);
  rgbaPicture p{like.width, like.height, std::vector<std::uint8_t>(like.pix.size())};
  int status = 0;
  EXPECT_GT(vlm_capture(d, 1, d[0].x, d[0].y, d[0].w, d[0].h, p.pix.data(), p.width, p.height, 1, &status), 0) << n;
  return p;
}

bool changeWithin(macScreen& s, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = withTimeout(Context::background(), limit);
  return s.changes()->take(ctx);
}

TEST_F(X11, OnlyWhatChangedIsReadAgainAndThePictureStaysExact) {
  x->setMonitors(leftPrimary);
  x->window(0, 0, 1440, 900, 0x203040);
  x->warpPointer(700, 450);
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_NE(s->changes(), nullptr) << "Xvfb reports damage";
  s->SetMonitor(0);
  frameResult first = s->Frame();
  ASSERT_TRUE(first.pic);
  // Whatever the first capture caused has been reported by now; then the screen stands still.
  while (changeWithin(*s, 200ms)) s->Frame();
  std::uint64_t before = x11::capturedPixels();
  for (int i = 0; i < 5; ++i) {
    frameResult again = s->Frame();
    ASSERT_TRUE(again.pic);
    EXPECT_TRUE(again.same);
  }
  EXPECT_EQ(x11::capturedPixels(), before);

  // A 256 x 256 window: about its own pixels are read, and the picture is what a whole capture gives.
  x->window(300, 200, 256, 256, 0xE0A010);
  ASSERT_TRUE(changeWithin(*s, 5000ms));
  before = x11::capturedPixels();
  frameResult after = s->Frame();
  ASSERT_TRUE(after.pic);
  EXPECT_FALSE(after.same);
  std::uint64_t read = x11::capturedPixels() - before;
  EXPECT_GE(read, 256u * 256u);
  EXPECT_LT(read, 256u * 256u + 4 * 64 * 64);  // the pointer's square, drawn again
  EXPECT_EQ(pixel(*after.pic, 300, 200), (std::array{0xE0, 0xA0, 0x10, 255}));
  EXPECT_TRUE(after.pic->pix == wholeCapture(*after.pic).pix);

  // The pointer moves: no damage, but the squares it left and reached are read again.
  x->warpPointer(900, 600);
  before = x11::capturedPixels();
  after = s->Frame();
  ASSERT_TRUE(after.pic);
  EXPECT_FALSE(after.same);
  EXPECT_LT(x11::capturedPixels() - before, 4u * 64 * 64);
  EXPECT_TRUE(after.pic->pix == wholeCapture(*after.pic).pix);
}

}  // namespace
}  // namespace vlm

namespace vlm {
namespace {

// A screen session on the test display, its loop on the fake clock, with a relay the test reads.
TEST_F(X11, AStillScreenIsNotReadForAMinuteAndAChangeReachesTheRelayAtOnce) {
  x->setMonitors(leftPrimary);
  x->window(0, 0, 1440, 900, 0x405060);
  x->warpPointer(1400, 850);
  auto opened = openScreen(clock);
  ASSERT_TRUE(opened);
  std::shared_ptr<screen> scr = std::move(*opened);
  Context root = Context::root(clock);
  auto [ctx, cancel] = withCancel(root);
  ChannelPair relay = makeChannelPair(64 << 20, 16 << 20);
  std::shared_ptr<MessageChannel> agentEnd{std::move(relay.a)};
  remoteSession session(ctx, agentEnd, scr, nullptr, std::make_shared<fakeNotices>(), false);
  session.start();
  (void)session.dispatch(R"({"t":"q","v":80})", msgFrom::relay);
  auto loop = std::async(std::launch::async, [&] { return screenLoop(session); });
  auto read = [&](std::chrono::milliseconds limit) {
    auto [c, stop] = withTimeout(Context::background(), limit);
    return relay.b->read(c);
  };
  // Reads up to the next frame end and acknowledges it; false when none came in time.
  auto frameEnd = [&](std::chrono::milliseconds limit) {
    while (auto m = read(limit)) {
      if (m->binary && m->data[0] == 2) {
        (void)session.dispatch(fmt::format(R"({{"t":"ack","n":{}}})", std::uint8_t(m->data[1])), msgFrom::relay);
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(frameEnd(5000ms));
  // The first frame's own damage settles within a few steps.
  for (int i = 0; i < 5; ++i) {
    clock.awaitBlocked(1);
    clock.advance(200ms);
    clock.awaitBlocked(1);
    while (agentEnd->queuedBytes() > 0) frameEnd(1000ms);
  }
  std::uint64_t before = x11::capturedPixels();
  int sent = 0;
  for (int i = 0; i < 300; ++i) {  // a minute
    clock.awaitBlocked(1);
    std::size_t waits = clock.waitsStarted();
    clock.advance(200ms);
    clock.awaitWaitsStarted(waits + 1);
    while (agentEnd->queuedBytes() > 0)
      if (auto m = read(1000ms); m && m->binary) ++sent;
  }
  EXPECT_EQ(x11::capturedPixels(), before);
  EXPECT_EQ(sent, 0);

  // A window appears: its frame comes with no time passing on the loop's clock.
  clock.awaitBlocked(1);
  x->window(100, 100, 256, 256, 0xC0FFEE);
  bool tile = false;
  while (auto m = read(5000ms)) {
    if (m->binary && m->data[0] == 1) tile = true;
    if (m->binary && m->data[0] == 2) break;
  }
  EXPECT_TRUE(tile);
  EXPECT_LT(x11::capturedPixels() - before, 256u * 256u + 4 * 64 * 64);
  cancel.cancel();
  EXPECT_FALSE(loop.get());
}

}  // namespace
}  // namespace vlm
