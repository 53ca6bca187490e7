// The drawing layer and the session's notices on the test display, with the built agent's
// `mac-ui` processes: what the person sees on the screen, and what the session's pictures show.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "agent/lib/self.h"
#include "agent/services/annotate.h"
#include "agent/services/macui.h"
#include "agent/session/mac_screen.h"
#include "agent/session/remote.h"
#include "tests/native/screen_test.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_server.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::rgb, testing::near, testing::deskRGB, testing::mainX, testing::mainW, testing::mainH, testing::steady;

constexpr rgb orange{255, 128, 0}, white{255, 255, 255}, laserRed{255, 48, 48};

class X11Drawing : public testing::screenTest {
 protected:
  void SetUp() override {
    screenTest::SetUp();
    if (IsSkipped()) return;
    rememberStart(VELLMOR_AGENT_PATH);  // the dialogs are the built agent's
  }

  static rgb at(const rgbaPicture& p, int px, int py) {
    const std::uint8_t* q = &p.pix[(static_cast<std::size_t>(py) * p.width + px) * 4];
    return {q[0], q[1], q[2]};
  }
  // The picture the session would send now, at a point of the main display.
  rgb captured(macScreen& s, int px, int py) {
    auto f = s.Frame();
    if (!f.pic) return {-1, -1, -1};
    return at(*f.pic, px, py);
  }

  testing::AgentDir dir;
};

TEST_F(X11Drawing, StrokesShowOnTheScreenAndInThePicturesAndTheLaserOnlyOnTheScreen) {
  auto opened = openScreen(Clock::real());
  ASSERT_TRUE(opened);
  std::unique_ptr<macScreen> scr(dynamic_cast<macScreen*>(opened->release()));
  annSession ann([&]() -> std::optional<annBox> {
                   annRect r = scr->annArea();
                   return annBox{r.x, r.y, r.w, r.h};
                 },
                 openAnnLayer(Context::background(), [](const std::vector<std::string>& args) { return uiCmd({}, args, uiFrom::session); }));
  ASSERT_EQ(scr->annArea().w, mainW);

  // A thick orange line across the middle of the main display.
  ann.handle(R"({"t":"ann","op":"pts","id":1,"p":[0.25,0.5,0.75,0.5],"c":"#ff8000","w":0.02})");
  EXPECT_TRUE(shows(mainX + mainW / 2, mainH / 2, orange));
  EXPECT_TRUE(near(captured(*scr, mainW / 2, mainH / 2), orange));
  EXPECT_TRUE(near(captured(*scr, mainW / 2, mainH / 2 - 30), deskRGB));  // only where it is drawn

  // The laser: on the screen, while the pictures keep what lies under it.
  ann.handle(R"({"t":"ann","op":"laser","x":0.25,"y":0.25})");
  const int lx = mainW / 4, ly = mainH / 4;
  for (auto end = steady::now() + 10s; !near(pixel(mainX + lx, ly), laserRed) && steady::now() < end;)
    (void)scr->Frame();  // the capture keeps taking pictures meanwhile, as the screen loop does
  ASSERT_TRUE(near(pixel(mainX + lx, ly), laserRed));
  for (int d : {0, 6, -6}) EXPECT_TRUE(near(captured(*scr, lx + d, ly), deskRGB)) << d;
  ann.handle(R"({"t":"ann","op":"laser","x":0.3,"y":0.3})");  // moved: still only on the screen
  ASSERT_TRUE(shows(mainX + mainW * 3 / 10, mainH * 3 / 10, laserRed));
  EXPECT_TRUE(near(captured(*scr, mainW * 3 / 10, mainH * 3 / 10), deskRGB));
  EXPECT_TRUE(near(captured(*scr, lx, ly), deskRGB));

  // The whiteboard covers the display, strokes on top; undo and clear take strokes away.
  ann.handle(R"({"t":"ann","op":"board","on":true})");
  EXPECT_TRUE(shows(mainX + 100, 100, white));
  EXPECT_TRUE(near(captured(*scr, 100, 100), white));
  EXPECT_TRUE(near(captured(*scr, mainW / 2, mainH / 2), orange));
  ann.handle(R"({"t":"ann","op":"board","on":false})");
  EXPECT_TRUE(shows(mainX + 100, 100, deskRGB));
  ann.handle(R"({"t":"ann","op":"pts","id":2,"p":[0.5,0.75],"w":0.03})");  // a dot in the default colour
  EXPECT_TRUE(shows(mainX + mainW / 2, mainH * 3 / 4, {225, 29, 72}));
  ann.handle(R"({"t":"ann","op":"undo"})");
  EXPECT_TRUE(shows(mainX + mainW / 2, mainH * 3 / 4, deskRGB));
  EXPECT_TRUE(near(pixel(mainX + mainW / 2, mainH / 2), orange));
  ann.handle(R"({"t":"ann","op":"clear"})");
  EXPECT_TRUE(shows(mainX + mainW / 2, mainH / 2, deskRGB));

  // "off" ends the layer: the laser goes with it.
  ann.handle(R"({"t":"ann","op":"off"})");
  EXPECT_TRUE(shows(mainX + mainW * 3 / 10, mainH * 3 / 10, deskRGB));
  scr->Close();
}

TEST_F(X11Drawing, TheOverlaySkipsWhatItCannotTakeAndDrawsOn) {
  ProcessSpec spec;
  spec.program = VELLMOR_AGENT_PATH;
  spec.args = {"mac-ui", "overlay", "0", "0", "800", "600"};
  spec.in = Stdio::pipe;
  spec.out = Stdio::null;
  auto p = Process::start(spec);
  ASSERT_TRUE(p);
  auto write = [&](const std::string& s) { ASSERT_EQ(::write(p->stdinPipe().get(), s.data(), s.size()), ssize_t(s.size())); };
  write("not json\n[1,2,3]\n" + std::string(70'000, '{') + "\n");
  write(R"({"op":"pts","id":1,"p":[0.5,0.5],"c":"#ff8000","w":0.05})" "\n");
  EXPECT_TRUE(shows(mainX + 400, 300, orange));
  EXPECT_FALSE(p->exited());
  p->stdinPipe().reset();  // the end of the input ends the layer
  auto status = p->waitFor(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(shows(mainX + 400, 300, deskRGB));
}

TEST_F(X11Drawing, ASessionShowsItsNoticesTheBadgeAndTheDrawingOnTheScreen) {
  using testing::WsServer;
  constexpr int dotX = mainX + mainW - 16 - 360 + 22, dotY = 16 + 52;  // the notice's dot
  constexpr rgb blue{51, 133, 243};
  std::promise<void> played;
  WsServer relay([&](WsServer::Socket& ws, const WsServer::Request&) {
    boost::system::error_code ec;
    EXPECT_TRUE(WsServer::readText(ws, ec).starts_with(R"({"type":"caps")"));
    EXPECT_TRUE(shows(dotX, dotY, testing::green));  // "Ann is connected to this computer."
    ws.text(true);
    ws.write(boost::asio::buffer(std::string(R"({"type":"rec","on":true})")), ec);
    EXPECT_TRUE(shows(mainX + mainW / 2 - 95 + 100, 8 + 3, testing::red));  // the badge
    ws.write(boost::asio::buffer(std::string(R"({"t":"ann","op":"pts","id":1,"p":[0.1,0.9,0.2,0.9],"c":"#ff8000","w":0.02})")), ec);
    EXPECT_TRUE(shows(mainX + mainW * 15 / 100, mainH * 9 / 10, orange));
    ws.write(boost::asio::buffer(std::string(R"({"type":"ended"})")), ec);
    EXPECT_TRUE(shows(dotX, dotY, blue));             // "Disconnecting…"
    EXPECT_TRUE(shows(dotX, dotY, testing::green));   // "Remote support session ended."
    EXPECT_TRUE(shows(mainX + mainW * 15 / 100, mainH * 9 / 10, deskRGB));  // the drawing ended with the session
    played.set_value();
    boost::beast::flat_buffer b;
    while (!ec) ws.read(b, ec);
  });
  helperSpec spec;
  spec.Server = relay.base();
  spec.Session = "s-2";
  spec.Ticket = "t";
  spec.Technician = "Ann";
  testing::TempDir printTree;
  SessionParts parts = realSessionParts(Clock::real());
  parts.printing = {printTree.file("spool"), printTree.file("menu"), printTree.file("menu/entry")};
  auto session = std::async(std::launch::async, [&] { return runSession(Context::background(), spec, parts); });
  EXPECT_EQ(played.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(session.get());
  EXPECT_TRUE(shows(mainX + mainW / 2 - 95 + 100, 8 + 3, deskRGB));  // the badge is gone
}

}  // namespace
}  // namespace vlm
