// The support-mode engine against a support server on 127.0.0.1, on a fake clock.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/lib/json.h"
#include "agent/sos/sos.h"
#include "tests/sos/sos_fakes.h"
#include "tests/support/ws_server.h"

namespace vlm {
namespace {

using testing::FakeSessions;
using testing::FakeUI;
using testing::WsServer;
using namespace std::chrono_literals;

const std::string invite = "0123456789abcdef01234567";
const std::string resume = "0123456789abcdef0123456789abcdef";

// One run of the engine on its own thread, ended by the end of the fake interface's input.
struct SOSRun {
  FakeClock clock;
  FakeUI fakeUI;
  FakeUI* ui = &fakeUI;
  FakeSessions sessions;
  std::atomic<int> downloads{0};
  std::thread thread;
  std::atomic<bool> returned{false};

  void start(const std::string& server, sosOpts opt = {}, std::string key = "") {
    sosParts parts;
    parts.ui = std::make_unique<testing::UIRef>(fakeUI);
    parts.invite = std::move(key);
    parts.host = "Studio Mac";
    parts.who = "anna";
    parts.self = "/tmp/not-an-sos-name";
    parts.runSession = sessions.runner();
    parts.download = [this](const Context&, const std::string&, const std::string&) -> Result<std::string> {
      ++downloads;
      return fail("no download in this test");
    };
    thread = std::thread([this, server, opt, parts = std::move(parts)]() mutable {
      Error e = runSOSWith(Context::root(clock), server, opt, std::move(parts));
      EXPECT_FALSE(e) << e.message();
      returned = true;
    });
  }
  // Waits until the run returns; false after 10 s.
  bool awaitReturn() {
    for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(10ms);
    return returned;
  }
  ~SOSRun() {
    if (thread.joinable()) ui->endInput();
    if (thread.joinable()) thread.join();
  }
};

// The messages that the agent sent on a connection after its hello, until it closed.
std::string readMsg(WsServer::Socket& ws) {
  boost::system::error_code ec;
  return WsServer::readText(ws, ec);
}

void say(WsServer::Socket& ws, const std::string& text) {
  boost::system::error_code ec;
  ws.text(true);
  ws.write(boost::asio::buffer(text), ec);
}

// Every connection is closed at once after its hello.
WsServer::Handler closeAtOnce() {
  return [](WsServer::Socket& ws, const WsServer::Request&) { (void)readMsg(ws); };
}

// Waits until the run's reconnect wait has begun (the interface watch and the loop both blocked on
// the clock), then moves the clock one second at a time until a new connection came; gives the
// seconds it took.
int secondsToNextConnection(SOSRun& run, WsServer& server) {
  std::size_t before = server.requests().size();
  run.clock.awaitBlocked(2);
  for (int s = 1; s <= 100; ++s) {
    std::size_t started = run.clock.waitsStarted();
    run.clock.advance(1s);
    // Both waiters wake and block again: the loop either still in its wait, or after one more attempt.
    run.clock.awaitWaitsStarted(started + 2);
    if (server.requests().size() > before) return s;
  }
  return -1;
}

TEST(SOSEngine, FirstAttemptResumesThenEveryAttemptUsesTheInvite) {
  struct Case {
    std::string resume, key, first, second;
  } cases[] = {
      {resume, invite, "/api/sos/ws?r=" + resume, "/api/sos/ws?k=" + invite},
      {"", invite, "/api/sos/ws?k=" + invite, "/api/sos/ws?k=" + invite},
      {resume, "", "/api/sos/ws?r=" + resume, "/api/sos/ws"},
      {"", "", "/api/sos/ws", "/api/sos/ws"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> hellos;
    std::mutex mu;
    // Made before the server, whose handler uses it until the server has stopped.
    SOSRun run;
    WsServer server([&](WsServer::Socket& ws, const WsServer::Request&) {
      std::string hello = readMsg(ws);
      std::lock_guard lock(mu);
      hellos.push_back(hello);
    });
      run.start(server.base(), {.Resume = c.resume}, c.key);
    ASSERT_EQ(server.awaitConnections(1, 10s), 1u);
    ASSERT_EQ(secondsToNextConnection(run, server), 2);
    auto reqs = server.requests();
    EXPECT_EQ(reqs[0].target(), c.first);
    EXPECT_EQ(reqs[1].target(), c.second);
    EXPECT_EQ(reqs[0][boost::beast::http::field::user_agent], "VellmorSOS/0.8.37");
    std::lock_guard lock(mu);
    ASSERT_FALSE(hellos.empty());
    EXPECT_EQ(hellos[0], R"({"type":"hello","name":"Studio Mac","user":"anna","os":"darwin","version":"0.8.37","admin":false})");
  }
}

TEST(SOSEngine, ReconnectWaitsDoubleUpTo32Seconds) {
  // Made before the server, whose handler uses it until the server has stopped.
  SOSRun run;
  WsServer server(closeAtOnce());
  run.start(server.base());
  ASSERT_EQ(server.awaitConnections(1, 10s), 1u);
  std::vector<int> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(secondsToNextConnection(run, server));
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 32, 32, 32}));
  // Each loss withdraws the code and says why.
  EXPECT_GE(run.ui->count("code "), 7u);
  EXPECT_GE(run.ui->count("status No connection to Vellmor. Check the internet; trying again… (or call +1 555 0100 370)"), 7u);
}

TEST(SOSEngine, AnOversizedMessageEndsTheConnectionAndTheRunConnectsAgain) {
  // Made before the server, whose handler uses it until the server has stopped.
  SOSRun run;
  WsServer server([](WsServer::Socket& ws, const WsServer::Request&) {
    (void)readMsg(ws);
    say(ws, R"({"type":"code","shown":")" + std::string(2 << 20, '1') + R"("})");
    (void)readMsg(ws);
  });
  run.start(server.base());
  ASSERT_EQ(server.awaitConnections(1, 10s), 1u);
  ASSERT_TRUE(run.ui->await("status No connection to Vellmor. Check the internet; trying again… (or call +1 555 0100 370)"));
  EXPECT_EQ(secondsToNextConnection(run, server), 2);
  EXPECT_EQ(run.ui->count("code " + std::string(2 << 20, '1')), 0u);
}

TEST(SOSEngine, AnHttpServerOffThisComputerIsRefusedBeforeAnything) {
  FakeClock clock;
  sosParts parts;
  auto ui = std::make_unique<FakeUI>();
  auto shown = ui->shown;
  parts.ui = std::move(ui);
  Error e = runSOSWith(Context::root(clock), "http://example.com", {}, std::move(parts));
  EXPECT_EQ(e.message(), "the server address must start with https://");
  EXPECT_EQ(*shown, 0);
}

TEST(SOSEngine, CodesQuestionsAndHostileTextsFromTheServer) {
  std::vector<std::string> answers;
  std::mutex mu;
  std::promise<void> scripted;
  // Made before the server, whose handler uses it until the server has stopped.
  SOSRun run;
  WsServer server([&](WsServer::Socket& ws, const WsServer::Request&) {
    (void)readMsg(ws);
    say(ws, R"({"type":"code","code":"123456","shown":"123 456"})");
    say(ws, R"({"type":"no_such_type","shown":"x"})");
    say(ws, R"(not json)");
    say(ws, R"({"type":"code","shown":7})");
    say(ws, R"(["code"])");
    say(ws, R"({"type":"remote_start","session":"s1"})");
    say(ws, R"({"type":"elevate","resume":"ABCDEF0123456789ABCDEF0123456789"})");
    say(ws, R"({"type":"install","token":"vlm_0123456789012345678901234567890123456789"})");
    say(ws, R"({"TYPE":"ask","technician":"\u0001\u0002 \u001f\t","phone":""})");
    std::string answer = readMsg(ws);
    say(ws, R"({"type":"ask","technician":")" + std::string(100, 'x') + R"(","verified":true,"phone":"+1\n555"})");
    std::string second = readMsg(ws);
    say(ws, R"({"type":"code","shown":"654 321","invited":true})");
    {
      std::lock_guard lock(mu);
      answers = {answer, second};
    }
    scripted.set_value();
    (void)readMsg(ws);  // until the agent goes
  });
  run.ui->answer(false);
  run.start(server.base());
  ASSERT_EQ(scripted.get_future().wait_for(30s), std::future_status::ready);
  bool arrived = run.ui->await("status Your technician has been told you are ready. Keep this window open.");
  auto events = run.ui->events();
  ASSERT_TRUE(arrived);
  std::vector<std::string> shown;
  for (const auto& e : events)
    if (!e.starts_with("status Connecting")) shown.push_back(e);
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "code 123 456",
                       "status Read this code to your Vellmor technician. Keep this window open during your support session.",
                       "ask A technician|unverified|",
                       "ask " + std::string(80, 'x') + "|verified|+1 555",
                       "code 654 321 invited",
                       "status Your technician has been told you are ready. Keep this window open.",
                   }));
  std::lock_guard lock(mu);
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"type":"answer","allow":false})", R"({"type":"answer","allow":true})"}));
  EXPECT_TRUE(run.sessions.specs().empty());
}

TEST(SOSEngine, OneSessionAtATimeAndAnotherAfterIt) {
  // Made before the server, whose handler uses it until the server has stopped.
  SOSRun run;
  FakeSessions* sessions = &run.sessions;
  FakeUI* ui = run.ui;
  std::promise<void> scripted;
  WsServer server([&](WsServer::Socket& ws, const WsServer::Request&) {
    (void)readMsg(ws);
    say(ws, R"({"type":"remote_start","session":"s1","ticket":"t1","technician":"Sam"})");
    ASSERT_TRUE(sessions->awaitStarted(1));
    say(ws, R"({"type":"remote_start","session":"s2","ticket":"t2","technician":"Sam"})");
    say(ws, R"({"type":"code","shown":"marker 1"})");
    ASSERT_TRUE(ui->await("code marker 1"));
    sessions->release();
    ASSERT_TRUE(ui->await("session off"));
    ASSERT_TRUE(ui->await("status The session has ended. You can close this window, or keep it open if your technician will connect again."));
    // The session lets go of its place just after saying it ended: a start that comes in between
    // is ignored like one during the session, so the server tries again until one is taken (later
    // tries meet the running session and are ignored).
    for (int i = 0; i < 100 && !sessions->awaitStarted(2, 200ms); ++i) {
      say(ws, R"({"type":"remote_start","session":"s3","ticket":"t3","technician":"Sam","resumed":true})");
      std::string marker = "try " + std::to_string(i);
      say(ws, R"({"type":"code","shown":")" + marker + R"("})");
      ASSERT_TRUE(ui->await("code " + marker));
    }
    scripted.set_value();
    (void)readMsg(ws);
  });
  run.start(server.base());
  ASSERT_EQ(scripted.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(run.sessions.awaitStarted(2));
  auto specs = run.sessions.specs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].Session, "s1");
  EXPECT_EQ(specs[0].Ticket, "t1");
  EXPECT_EQ(specs[0].Server, server.base());
  EXPECT_EQ(specs[0].Mode, "");
  EXPECT_EQ(specs[0].Technician, "");
  EXPECT_TRUE(specs[0].Quiet);
  EXPECT_EQ(specs[1].Session, "s3");
  EXPECT_EQ(run.ui->count("session on Sam"), 2u);
  EXPECT_EQ(run.ui->count("status Sam from Vellmor is connected and can see and control this computer."), 1u);
  EXPECT_EQ(run.ui->count("status Sam from Vellmor is connected again, now with administrator rights."), 1u);
  // The second session ends with the run: its context is cancelled.
  run.ui->endInput();
  ASSERT_TRUE(run.awaitReturn());
  EXPECT_EQ(run.sessions.ends(), (std::vector<std::string>{"released", "cancelled"}));
}

TEST(SOSEngine, HandoverEndsTheRunAndCutsTheSessionWithoutTheEndedStatus) {
  // Made before the server, whose handler uses it until the server has stopped.
  SOSRun run;
  FakeSessions* sessions = &run.sessions;
  WsServer server([&](WsServer::Socket& ws, const WsServer::Request&) {
    (void)readMsg(ws);
    say(ws, R"({"type":"remote_start","session":"s1","ticket":"t1"})");
    ASSERT_TRUE(sessions->awaitStarted(1));
    say(ws, R"({"type":"handover"})");
    (void)readMsg(ws);
  });
  run.start(server.base());
  ASSERT_TRUE(run.awaitReturn());
  EXPECT_EQ(run.sessions.ends(), (std::vector<std::string>{"cancelled"}));
  EXPECT_EQ(run.ui->count("session off"), 1u);
  for (const auto& e : run.ui->events()) EXPECT_FALSE(e.starts_with("status The session has ended")) << e;
  EXPECT_EQ(server.requests().size(), 1u);  // no reconnect after a handover
}

TEST(SOSEngine, AnEndRequestedBeforeASessionEndsTheNextOneAtOnce) {
  // Made before the server, whose handler uses it until the server has stopped.
  SOSRun run;
  FakeSessions* sessions = &run.sessions;
  WsServer server([&](WsServer::Socket& ws, const WsServer::Request&) {
    (void)readMsg(ws);
    say(ws, R"({"type":"remote_start","session":"s1","ticket":"t1"})");
    ASSERT_TRUE(sessions->awaitEnded(1));
    say(ws, R"({"type":"remote_start","session":"s2","ticket":"t2"})");
    ASSERT_TRUE(sessions->awaitStarted(2));
    sessions->release();
    sessions->release();
    (void)readMsg(ws);
  });
  run.start(server.base());
  run.ui->askEnd();
  run.ui->askEnd();  // a second one while one is pending is dropped
  ASSERT_TRUE(run.sessions.awaitEnded(2));
  EXPECT_EQ(run.sessions.ends(), (std::vector<std::string>{"cancelled", "released"}));
}

TEST(SOSEngine, InstallAndAdministratorRightsEndDeclinedOrFailed) {
  std::vector<std::string> results;
  std::mutex mu;
  std::promise<void> scripted;
  // Made before the server, whose handler uses it until the server has stopped.
  SOSRun run;
  WsServer server([&](WsServer::Socket& ws, const WsServer::Request&) {
    (void)readMsg(ws);
    std::vector<std::string> got;
    say(ws, R"({"type":"install","token":"vlm_0123456789012345678901234567890123456789","client":"Acme","technician":"Sam"})");
    got.push_back(readMsg(ws));
    say(ws, R"({"type":"elevate","resume":"0123456789abcdef0123456789abcdef","technician":"Sam"})");
    got.push_back(readMsg(ws));
    say(ws, R"({"type":"elevate","resume":"0123456789abcdef0123456789abcdef","technician":"Sam"})");
    got.push_back(readMsg(ws));
    say(ws, R"({"type":"install","token":"vlm_0123456789012345678901234567890123456789","client":"Acme","technician":"Sam"})");
    got.push_back(readMsg(ws));
    {
      std::lock_guard lock(mu);
      results = got;
    }
    scripted.set_value();
    (void)readMsg(ws);
  });
  // No to the install (as the front app always answers), no and yes to the rights, yes to the install.
  run.ui->answer(false);
  run.ui->answer(false);
  run.ui->answer(true);
  run.ui->answer(true);
  run.start(server.base());
  ASSERT_EQ(scripted.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(results, (std::vector<std::string>{
                         R"({"type":"install_result","stage":"declined"})",
                         R"({"type":"elevate_result","ok":false,"why":"declined"})",
                         R"({"type":"elevate_result","ok":false,"why":"failed","said":"administrator rights from the support program are for Windows only"})",
                         R"({"type":"install_result","stage":"failed","said":"download: no download in this test"})",
                     }));
  // Only the accepted install downloaded anything.
  EXPECT_EQ(run.downloads, 1);
  auto bodies = run.ui->bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], installText("Sam", "Acme"));
  EXPECT_TRUE(bodies[1].starts_with("Sam from Vellmor asks for administrator rights on this computer")) << bodies[1];
  EXPECT_TRUE(bodies[1].ends_with("payment during a session.\n\nAllow administrator rights?")) << bodies[1];
}

}  // namespace
}  // namespace vlm
