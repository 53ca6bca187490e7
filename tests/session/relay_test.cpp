// A session against a WebSocket server that plays the relay: the dial, what a tools session
// answers and ignores, and the three ways a session ends.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>

#include "agent/session/fake_notices.h"
#include "agent/session/fake_screen.h"
#include "agent/session/remote.h"
#include "tests/support/ws_server.h"

namespace vlm {
namespace {

using testing::WsServer;
using namespace std::chrono_literals;

helperSpec toolsSpec(const std::string& server) {
  helperSpec spec;
  spec.Server = server;
  spec.Session = "s-1";
  spec.Ticket = "tk-9";
  spec.Mode = "tools";
  return spec;
}

std::future<Error> startSession(const helperSpec& spec) {
  return std::async(std::launch::async, [spec] { return runHelper(Context::background(), spec); });
}

// Sends `text` and gives the next text message the session sends.
std::string ask(WsServer::Socket& ws, const std::string& text) {
  boost::system::error_code ec;
  ws.text(true);
  ws.write(boost::asio::buffer(text), ec);
  return WsServer::readText(ws, ec);
}

TEST(Relay, ToolsSessionAnswersWhatItKnowsIgnoresTheRestAndEndsWhenTheViewerSaysSo) {
  std::promise<std::vector<std::string>> answers;
  WsServer server([&](WsServer::Socket& ws, const WsServer::Request&) {
    std::vector<std::string> got;
    boost::system::error_code ec;
    ws.text(true);
    // None of these may be answered or acted on in a session without a screen.
    for (const char* ignored : {R"({"t":"mon","v":1})", R"({"t":"cursor","v":1})", R"({"t":"rtc","kind":"offer"})",
                                R"({"t":"clip","s":"x"})", R"({"t":"print","v":1})", R"({"t":"ann"})",
                                R"({"t":"sound","v":1})", R"({"t":"call"})", R"({"t":"blank","v":1})",
                                R"({"t":"lock","v":1})", R"({"t":"wallpaper","v":1})", R"({"t":"m","x":0.5,"y":0.5})",
                                R"({"t":"kd","c":"KeyA"})", R"({"type":"rec","on":true})", "not json", R"({"t":5})"})
      ws.write(boost::asio::buffer(std::string(ignored)), ec);
    got.push_back(ask(ws, R"({"t":"ping","n":4000000000})"));
    got.push_back(ask(ws, R"({"t":"sas"})"));
    got.push_back(ask(ws, R"({"t":"winsess"})"));
    got.push_back(ask(ws, R"({"t":"tool","id":5,"op":"reg.list"})"));
    got.push_back(ask(ws, R"({"t":"fs","id":6,"op":"list","path":"relative"})"));
    ws.write(boost::asio::buffer(std::string(R"({"type":"ended"})")), ec);
    // The session closes the connection at once, without a closing handshake.
    boost::beast::flat_buffer b;
    ws.read(b, ec);
    got.push_back(ec ? "closed" : "more: " + boost::beast::buffers_to_string(b.data()));
    answers.set_value(got);
  });
  auto session = startSession(toolsSpec(server.base()));
  auto got = answers.get_future().get();
  EXPECT_FALSE(session.get());
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], R"({"type":"pong","n":4000000000})");
  EXPECT_EQ(got[1], R"({"type":"sas","ok":false,"said":"Ctrl+Alt+Del exists on Windows only."})");
  EXPECT_EQ(got[2], R"({"type":"winsess","list":[]})");
  EXPECT_EQ(got[3], R"({"type":"tool","id":5,"error":"this tool works on Windows computers only"})");
  EXPECT_EQ(got[4], R"({"type":"fs","id":6,"error":"A full path is needed."})");
  EXPECT_EQ(got[5], "closed");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target(), "/api/agent/remote?session=s-1");
  EXPECT_EQ(requests[0]["Authorization"], "Bearer tk-9");
  EXPECT_EQ(requests[0]["User-Agent"], "VellmorAgent/0.8.37");
}

TEST(Relay, AClosedRelayOrAnOversizedMessageEndsTheSessionWithoutError) {
  struct Case {
    const char* name;
    std::size_t send;  // bytes of one binary message before closing; 0 sends nothing
  } cases[] = {{"closed", 0}, {"over 6 MiB", 6 * 1024 * 1024 + 1}};
  // Up to 6 MiB is taken: the session still answers after it.
  {
    std::promise<std::string> answer;
    WsServer server([&](WsServer::Socket& ws, const WsServer::Request&) {
      boost::system::error_code ec;
      ws.binary(true);
      ws.write(boost::asio::buffer(std::string(6 * 1024 * 1024, '\x09')), ec);
      answer.set_value(ask(ws, R"({"t":"ping","n":1})"));
    });
    auto session = startSession(toolsSpec(server.base()));
    EXPECT_EQ(answer.get_future().get(), R"({"type":"pong","n":1})");
    EXPECT_FALSE(session.get());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<bool> closedBySession;
    WsServer server([&](WsServer::Socket& ws, const WsServer::Request&) {
      boost::system::error_code ec;
      if (c.send == 0) {
        ws.next_layer().close();
        closedBySession.set_value(false);
        return;
      }
      ws.binary(true);
      ws.write(boost::asio::buffer(std::string(c.send, '\x03')), ec);
      boost::beast::flat_buffer b;
      ws.read(b, ec);
      closedBySession.set_value(bool(ec));
    });
    auto session = startSession(toolsSpec(server.base()));
    EXPECT_EQ(session.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(session.get());
    if (c.send) {
      EXPECT_TRUE(closedBySession.get_future().get());
    }
  }
}

TEST(Relay, ARelayThatFallsSilentEndsTheSessionAfterTwoPingIntervals) {
  FakeClock clock;
  std::promise<void> answered, release;
  auto released = release.get_future().share();
  WsServer server([&](WsServer::Socket& ws, const WsServer::Request&) {
    boost::system::error_code ec;
    ws.text(true);
    ws.write(boost::asio::buffer(std::string(R"({"t":"ping","n":1})")), ec);
    // Up to the pong ("caps" comes first): the session has read, and heard the relay, at time 0.
    while (!ec && WsServer::readText(ws, ec) != R"({"type":"pong","n":1})") {
    }
    answered.set_value();
    released.wait();  // then nothing more is read, so no ping gets its answer
  });
  auto notices = std::make_shared<fakeNotices>();
  SessionParts parts = realSessionParts(clock);
  parts.notices = notices;
  parts.openScreen = []() -> Result<std::unique_ptr<screen>> { return std::unique_ptr<screen>(new fakeScreen); };
  parts.screenLoop = [](remoteSession& s) {
    s.context().wait();
    return Error();
  };
  helperSpec spec = toolsSpec(server.base());
  spec.Mode = "";
  auto session = std::async(std::launch::async, [&] { return runSession(Context::root(clock), spec, parts); });
  answered.get_future().get();
  // Thirty seconds of silence send a ping; fifty-nine seconds are not yet the end.
  clock.advance(30s);
  clock.advance(29s);
  EXPECT_EQ(session.wait_for(200ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(session.wait_for(20s), std::future_status::ready);
  release.set_value();
  EXPECT_FALSE(session.get());
  EXPECT_EQ(notices->seen(), (std::vector<std::string>{"connected: Connected to this computer.",
                                                       "lost: Connection lost unexpectedly.", "wait"}));
}

TEST(Relay, AFailedDialIsTheSessionsError) {
  // A port that nothing listens on: bind one, then close it.
  std::string base;
  { WsServer gone([](WsServer::Socket&, const WsServer::Request&) {}); base = gone.base(); }
  Error err = runHelper(Context::background(), toolsSpec(base));
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace vlm
