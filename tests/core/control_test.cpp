#include "agent/core/control.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/base/log.h"
#include "agent/base/signals.h"
#include "agent/core/hub.h"
#include "agent/core/launchd_service.h"
#include "agent/core/power.h"
#include "agent/session/helper_launch.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watched.h"
#include "tests/support/ws_server.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::Watched;
using testing::WsServer;

// The scheme follows the server's: https gives wss and http gives ws. Host and port stay as they
// are.
TEST(ControlAddress, FollowsTheServerScheme) {
  EXPECT_EQ(controlAddress("https://vellmor.example.com"), "wss://vellmor.example.com/api/agent/ws");
  EXPECT_EQ(controlAddress("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/api/agent/ws");
}

// A connection that answers and acts, then a message over the limit, then a second connection
// that orders an uninstall.
TEST(ControlChannel, AnswersActsAndRedialsAfterAnOversizedMessage) {
  (void)reportNow().tryTake();
  (void)reconnectNow().tryTake();
  Watched<int> removals{0};
  std::atomic<int> connection{0};
  std::string answer, status;
  Watched<bool> overLimitClosed{false};
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;

  WsServer server([&](WsServer::Socket& ws, const WsServer::Request&) {
    boost::system::error_code ec;
    if (++connection == 1) {
      ws.write(boost::asio::buffer(std::string(R"({"type":"ask"})")), ec);  // no ID: ignored
      ws.write(boost::asio::buffer(std::string(R"({"TYPE":"ask","id":"q-1"})")), ec);
      ws.write(boost::asio::buffer(std::string("not json")), ec);
      ws.write(boost::asio::buffer(std::string(R"({"type":"report_now"})")), ec);
      std::string got = WsServer::readText(ws, ec);
      {
        std::lock_guard lock(mu);
        answer = got;
      }
      ws.write(boost::asio::buffer(std::string(70'000, ' ')), ec);
      WsServer::readText(ws, ec);  // the agent closes the connection
      overLimitClosed = static_cast<bool>(ec);
      return;
    }
    ws.write(boost::asio::buffer(std::string(R"({"type":"uninstall"})")), ec);
    std::string got = WsServer::readText(ws, ec);
    {
      std::lock_guard lock(mu);
      status = got;
      cv.notify_all();
    }
    WsServer::readText(ws, ec);  // held open until the test ends
  });

  GuiSessionPlaces places;
  ServiceSystem service = realServiceSystem();
  hub users;
  PowerSystem power = realPowerSystem(places, users);
  ControlParts parts = realControlParts(power, service, users);
  parts.sleepWatch = nullptr;
  parts.remoteUninstall = [&](const Context&) { ++removals; };
  TaskGroup orders(Context::root(clock));
  parts.orders = &orders;
  ConfigStore config(Config{server.base(), "dev", "ws-token", false, ""});
  auto [ctx, cancel] = withCancel(Context::root(clock));
  std::jthread loop([&] { controlLoop(ctx, config, parts); });

  ASSERT_EQ(server.awaitConnections(1, 5s), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.target(), "/api/agent/ws");
  EXPECT_EQ(req[boost::beast::http::field::authorization], "Bearer ws-token");
  EXPECT_EQ(req[boost::beast::http::field::user_agent], "VellmorAgent/0.8.37");

  EXPECT_TRUE(reportNow().take(Context::background()));
  clock.awaitBlocked(1);  // the oversized message ended the connection; the loop waits 10 s
  EXPECT_TRUE(overLimitClosed.await([](bool closed) { return closed; }, 5s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(answer, R"({"type":"ask_answer","id":"q-1","allow":true,"nobody":true})");
  }
  EXPECT_EQ(server.requests().size(), 1u);
  clock.advance(10s);
  ASSERT_EQ(server.awaitConnections(2, 5s), 2u);

  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !status.empty(); }));
    EXPECT_EQ(status, R"({"type":"uninstall_status","stage":"removing"})");
  }
  clock.awaitBlocked(1);  // the removal waits its 2 seconds
  EXPECT_EQ(removals, 0);
  clock.advance(2s);
  EXPECT_TRUE(removals.awaitAtLeast(1, 5s));
  EXPECT_EQ(removals, 1);

  cancel.cancel();
  loop.join();
}

// A server that stops answering without closing: the agent pings at 30 s, gives the connection up
// at 60 s without a frame, and redials after its back-off, all on the fake clock.
TEST(ControlChannel, HalfOpenConnectionIsDroppedAndRedialled) {
  (void)reportNow().tryTake();
  (void)reconnectNow().tryTake();
  FakeClock clock;
  std::promise<unsigned char> firstByte;
  std::promise<void> dropped;
  std::atomic<int> connection{0};
  WsServer server([&](WsServer::Socket& ws, const WsServer::Request&) {
    boost::system::error_code ec;
    if (++connection > 1) {
      WsServer::readText(ws, ec);  // held open until the test ends
      return;
    }
    ws.write(boost::asio::buffer(std::string(R"({"type":"report_now"})")), ec);
    // From here on the server reads only raw bytes, so nothing answers the agent's pings.
    unsigned char buf[256];
    bool first = true;
    for (;;) {
      std::size_t n = ws.next_layer().read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      if (first && n > 0) firstByte.set_value(buf[0]);
      first = false;
    }
    dropped.set_value();
  });

  GuiSessionPlaces places;
  ServiceSystem service = realServiceSystem();
  hub users;
  PowerSystem power = realPowerSystem(places, users);
  ControlParts parts = realControlParts(power, service, users);
  parts.sleepWatch = nullptr;
  ConfigStore config(Config{server.base(), "dev", "ws-token", false, ""});
  auto [ctx, cancel] = withCancel(Context::root(clock));
  const Clock::time_point start = clock.now();
  std::jthread loop([&] { controlLoop(ctx, config, parts); });

  ASSERT_EQ(server.awaitConnections(1, 5s), 1u);
  auto [waitCtx, waitCancel] = withTimeout(Context::background(), 5s);
  ASSERT_TRUE(reportNow().take(waitCtx));  // a frame came: the connection was heard at the start

  clock.advance(30s);
  auto ping = firstByte.get_future();
  ASSERT_EQ(ping.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ping.get(), 0x89);  // a whole ping frame

  clock.advance(30s);
  auto gone = dropped.get_future();
  ASSERT_EQ(gone.wait_for(5s), std::future_status::ready);  // the agent closed the connection
  clock.awaitBlocked(1);                                    // and waits out its back-off
  EXPECT_EQ(server.requests().size(), 1u);
  clock.advance(10s);
  ASSERT_EQ(server.awaitConnections(2, 5s), 2u);
  EXPECT_LE(clock.now() - start, 70s);

  cancel.cancel();
  loop.join();
}

TEST(ControlLoop, BackOffDoublesBelowFiveMinutesAndResetsAfterALongConnection) {
  (void)reconnectNow().tryTake();  // one left pending would cut the first wait short
  FakeClock clock;
  std::vector<Clock::time_point> starts;
  std::mutex mu;
  ControlParts parts;
  // Stands for a whole connection. Moving the clock inside it makes the connection last that long
  // in the loop's eyes.
  parts.once = [&](const Context&, const Config&) {
    std::size_t n;
    {
      std::lock_guard lock(mu);
      starts.push_back(clock.now());
      n = starts.size();
    }
    clock.advance(n == 8 ? 120s : 10s);  // the eighth connection lasts two minutes
    return Error("closed by the server");
  };
  ConfigStore config(Config{});
  auto [ctx, cancel] = withCancel(Context::root(clock));
  std::jthread loop([&] { controlLoop(ctx, config, parts); });
  // One second at a time, each step only once the loop waits again.
  clock.awaitWaitsStarted(1);
  // Steps the clock until nine connections have begun, which gives the eight waits between them.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (starts.size() >= 9) break;
    }
    // Read before the clock moves. Read afterwards, it could already include the new wait, and the
    // test would then await one too many.
    std::size_t waits = clock.waitsStarted();
    clock.advance(1s);
    clock.awaitWaitsStarted(waits + 1);
  }
  cancel.cancel();
  loop.join();
  std::vector<std::chrono::seconds> waits;
  for (std::size_t i = 1; i < 9; ++i) {
    auto lasted = i == 8 ? 120s : 10s;
    // The time between two starts is the connection plus the wait after it, so taking off the
    // connection leaves the wait. At i = 8 the connection that ended is the eighth, which lasted
    // 120 s.
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(starts[i] - starts[i - 1] - lasted));
  }
  // The wait doubles while it is below 300 s: 160 still doubles to 320, and 320 stays. The long
  // connection brings it down to 5 s, half of the first wait, because a short connection doubles
  // the value before it is used.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{10s, 20s, 40s, 80s, 160s, 320s, 320s, 5s}));
}

TEST(ControlLoop, ReconnectNowDialsAtOnce) {
  (void)reconnectNow().tryTake();
  FakeClock clock;
  Watched<int> dials{0};
  ControlParts parts;
  parts.once = [&](const Context&, const Config&) {
    ++dials;
    return Error("refused");
  };
  ConfigStore config(Config{});
  auto [ctx, cancel] = withCancel(Context::root(clock));
  std::jthread loop([&] { controlLoop(ctx, config, parts); });
  // The loop has dialled once and is now in its back-off, which the signal has to interrupt.
  clock.awaitBlocked(1);
  EXPECT_EQ(dials, 1);
  reconnectNow().send();
  // The clock stands still in this test, so the second dial can come from the signal alone.
  EXPECT_TRUE(dials.awaitAtLeast(2, 5s));
  EXPECT_EQ(dials, 2);
  cancel.cancel();
  loop.join();
}

TEST(HandleControl, RemoteStartNeedsSessionAndTicketAndPassesQuiet) {
  struct Call {
    std::string session, ticket, mode, technician;
    bool quiet;
  };
  std::vector<Call> calls;
  ControlParts parts;
  // Notes the arguments and returns an empty error, which stands for a helper that started.
  parts.startHelper = [&](const Config&, const std::string& s, const std::string& t, const std::string& m,
                          const std::string& who, bool quiet) {
    calls.push_back({s, t, m, who, quiet});
    return Error();
  };
  Config config{"https://x.example.com", "d", "t", false, ""};
  Context ctx = Context::background();
  // Without a ticket no helper is started. The first call noted is therefore s2, and the four
  // messages make three calls.
  handleControl(ctx, config, R"({"type":"remote_start","session":"s1"})", parts);  // no ticket
  handleControl(ctx, config, R"({"type":"remote_start","session":"s2","ticket":"k","technician":"Ann"})", parts);
  // quiet is the opposite of notify: false gives quiet, while true or no flag at all gives
  // notices.
  handleControl(ctx, config, R"({"type":"remote_start","session":"s3","ticket":"k","notify":false,"mode":"tools"})", parts);
  handleControl(ctx, config, R"({"type":"remote_start","session":"s4","ticket":"k","notify":true})", parts);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].session, "s2");
  EXPECT_EQ(calls[0].technician, "Ann");
  EXPECT_FALSE(calls[0].quiet);  // no notify flag: notices are shown
  EXPECT_TRUE(calls[1].quiet);
  EXPECT_EQ(calls[1].mode, "tools");
  EXPECT_FALSE(calls[2].quiet);
}

// Orders for more sessions than may run at once: the helpers the limit allows start, and each
// order past it leaves a line in the log saying why nothing started.
TEST(HandleControl, ASessionOrderPastTheLimitIsRefusedWithALogLine) {
  testing::AgentDir dir;
  ASSERT_FALSE(prepareDataDir());
  logToFile();
  // A helper that takes its record and runs until the test lets it go.
  std::string helper = dir.file("helper.sh");
  testing::writeFile(helper, "#!/bin/sh\ncat > /dev/null\nwhile [ ! -e " + dir.file("go") + " ]; do sleep 0.02; done\n");
  ::chmod(helper.c_str(), 0755);
  HelperLaunchParts launch;
  launch.program = helper;
  launch.effectiveUID = [] { return 501; };
  HelperLauncher helpers(Context::background(), launch);
  ControlParts parts;
  parts.startHelper = [&](const Config& c, const std::string& s, const std::string& t, const std::string& m,
                          const std::string& who, bool quiet) { return helpers.startHelper(c, s, t, m, who, quiet); };
  Config config{"https://x.example.com", "d", "t", false, ""};
  for (int i = 1; i <= maxSessionProcesses + 1; ++i) {
    handleControl(Context::background(), config,
                  fmt::format(R"({{"type":"remote_start","session":"s{}","ticket":"k","mode":"tools"}})", i), parts);
  }
  EXPECT_EQ(helpers.running(), maxSessionProcesses);
  std::string log = testing::readFile(dataPath("agent.log"));
  EXPECT_NE(log.find("remote session s5 requested by \n"), std::string::npos) << log;
  EXPECT_NE(log.find("remote session could not start: 4 sessions are already open on this Mac, the most at once\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("could not start", log.find("could not start") + 1), std::string::npos) << log;
  testing::writeFile(dir.file("go"), "");
  EXPECT_TRUE(waitFirst(Context::background(), {&helpers.idle()}, std::chrono::seconds(10)).is(0));
}

}  // namespace
}  // namespace vlm
