// Watch probes against 127.0.0.1 and ::1 only, with servers the tests start.
#include "agent/net/watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <thread>

#include "agent/lib/fd.h"
#include "tests/support/test_server.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

Context bg() { return Context::background(); }

TEST(ShortErr, LastPartCut) {
  EXPECT_EQ(shortErr(Error("dial tcp [::1]:22: connect: connection refused")), "connection refused");
  EXPECT_EQ(shortErr(Error("no colon here")), "no colon here");
  EXPECT_EQ(shortErr(Error("x: " + std::string(200, 'a'))), std::string(120, 'a'));
}

TEST(PingProbe, TargetsThatAreRefusedRunNothing) {
  int runs = 0;
  FunctionRunner runner([&](const Context&, const std::string&, const std::vector<std::string>&, const RunOptions&) {
    return ++runs, RunResult{"ttl=64", {}, 0};
  });
  for (std::string bad : std::vector<std::string>{"-c", "-f127.0.0.1", "host name", "", std::string(254, 'a'), "a;b", "x/y"}) {
    ProbeOutcome o = pingOnce(bg(), runner, bad);
    EXPECT_FALSE(o.ok) << bad;
    EXPECT_EQ(o.detail, "Not a host name or address.") << bad;
  }
  EXPECT_EQ(runs, 0);
}

TEST(PingProbe, ReplyIsReadFromTheOutput) {
  std::vector<std::string> args;
  struct Case {
    RunResult run;
    bool ok;
  } cases[] = {
      {{"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.04 ms\n", {}, 0}, true},
      {{"Reply from 10.0.0.1: bytes=32 TIME<1ms TTL=128\n", {}, 0}, true},
      {{"1 packets transmitted, 0 received\n", {}, 0}, false},
      {{"64 bytes ttl=64", Error("exit status 1"), 1}, false},
  };
  for (const Case& c : cases) {
    FunctionRunner runner([&](const Context&, const std::string& program, const std::vector<std::string>& a,
                              const RunOptions& how) {
      EXPECT_EQ(program, "ping");
      EXPECT_TRUE(how.withStderr);
      args = a;
      return c.run;
    });
    ProbeOutcome o = pingOnce(bg(), runner, "127.0.0.1");
    EXPECT_EQ(o.ok, c.ok) << c.run.out;
    EXPECT_EQ(o.detail, c.ok ? "Replied to ping." : "No reply to ping.");
  }
  EXPECT_EQ(args, (std::vector<std::string>{"-c", "1", "-W", "2", "127.0.0.1"}));
}

TEST(PingProbe, TheSystemPingReachesLoopback) {
  ProbeOutcome o = pingOnce(bg(), systemRunner(), "127.0.0.1");
  EXPECT_TRUE(o.ok) << o.detail;
}

// A TCP listener on a loopback address; port() is 0 when it could not be made.
struct Listener {
  Fd fd;
  std::uint16_t port = 0;
  explicit Listener(int family) {
    fd = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage at{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&at);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&at);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd.get(), 4) != 0) return;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  }
};

TEST(PortProbe, AnsweredRefusedAndNoPort) {
  EXPECT_EQ(probeAddress("::1", 22), "[::1]:22");
  EXPECT_EQ(probeAddress("127.0.0.1", 22), "127.0.0.1:22");
  Listener v4(AF_INET);
  ASSERT_NE(v4.port, 0);
  ProbeOutcome up = portOnce(bg(), "127.0.0.1", v4.port);
  EXPECT_TRUE(up.ok);
  EXPECT_EQ(up.detail, fmt::format("Port {} answered.", v4.port));

  std::uint16_t closed = v4.port;
  v4.fd.reset();  // nothing listens there now
  ProbeOutcome down = portOnce(bg(), "127.0.0.1", closed);
  EXPECT_FALSE(down.ok);
  EXPECT_EQ(down.detail, fmt::format("Port {}: Connection refused.", closed));

  for (std::int64_t none : {0, -1, 65536})
    EXPECT_EQ(portOnce(bg(), "127.0.0.1", none).detail, "No port given.") << none;
}

TEST(PortProbe, IPv6LoopbackIsDialledInBrackets) {
  Listener v6(AF_INET6);
  if (v6.port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  ProbeOutcome o = portOnce(bg(), "::1", v6.port);
  EXPECT_TRUE(o.ok) << o.detail;
}

TEST(Probes, AtMostFiftyInOrder) {
  std::vector<Probe> probes;
  for (int i = 0; i < 60; ++i) probes.push_back({.id = "p" + std::to_string(i), .kind = i == 0 ? "port" : "tcp"});
  FunctionRunner runner([](const Context&, const std::string&, const std::vector<std::string>&, const RunOptions&) {
    return RunResult{};
  });
  std::vector<ProbeResult> got = runProbes(bg(), runner, probes);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got[0].detail, "No port given.");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i].id, "p" + std::to_string(i));
  EXPECT_EQ(got[49].detail, "Unknown kind of check.");
  EXPECT_FALSE(got[49].ok);
}

class WebProbe : public ::testing::Test {
 protected:
  WebProbe() {
    server.setHandler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/moved") {
        res.status = 302;
        res.set_header("Location", "/elsewhere");
        return res.set_content("moved", "text/plain");
      }
      if (req.path == "/missing") {
        res.status = 404;
        return res.set_content("not here", "text/plain");
      }
      res.set_content("<h1>all systems fine</h1>" + std::string(2'000'000, '.') + "tail-word", "text/html");
    });
  }
  testing::TestServer server;
};

TEST_F(WebProbe, Answers) {
  struct Case {
    std::string path, keyword;
    bool ok;
    std::string detail;
  } cases[] = {
      {"/", "", true, "Answered 200."},
      {"/", "systems fine", true, "Answered 200."},
      {"/", "Systems Fine", false, R"(Answered 200, but "Systems Fine" is not on the page.)"},
      {"/", "tail-word", false, R"(Answered 200, but "tail-word" is not on the page.)"},  // past the first MiB
      {"/moved", "anything", true, "Answered 302."},
      {"/missing", "", false, "Answered 404."},
  };
  for (const Case& c : cases) {
    ProbeOutcome o = webOnce(bg(), server.base() + c.path, c.keyword);
    EXPECT_EQ(o.ok, c.ok) << c.path << " " << c.keyword;
    EXPECT_EQ(o.detail, c.detail) << c.path << " " << c.keyword;
    EXPECT_FALSE(o.certDays) << c.path;
  }
  for (const auto& r : server.seen()) {
    EXPECT_NE(r.path, "/elsewhere");  // redirects are not followed
    EXPECT_EQ(r.header("User-Agent"), "Vellmor-Monitor/1");
  }
}

TEST(WebProbeErrors, NotAWebAddressOrNotThere) {
  for (const char* url : {"ftp://127.0.0.1/", "127.0.0.1", "HTTP://127.0.0.1/", ""})
    EXPECT_EQ(webOnce(bg(), url, "").detail, "Not a web address.") << url;
  Listener v4(AF_INET);
  std::uint16_t port = v4.port;
  v4.fd.reset();
  ProbeOutcome o = webOnce(bg(), fmt::format("http://127.0.0.1:{}/", port), "");
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.detail.starts_with("Could not connect: ")) << o.detail;
  EXPECT_TRUE(o.detail.ends_with(".")) << o.detail;
}

// A self-signed certificate valid from `from` to `until` (offsets from now).
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned(std::chrono::seconds from, std::chrono::seconds until) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(from.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(until.count()));
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(WebProbeTLS, CertificateDaysLeftAlsoWhenExpired) {
  using days = std::chrono::days;
  struct Case {
    std::chrono::seconds from, until;
    std::int64_t want;
  } cases[] = {
      {-days(30), -days(3) - 1h, -3},  // expired three days and an hour ago
      {-days(1), days(30) + 5h, 30},
  };
  for (const Case& c : cases) {
    SelfSigned cert(c.from, c.until);
    httplib::SSLServer server(cert.cert, cert.key);
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure page", "text/plain"); });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    ProbeOutcome o = webOnce(bg(), fmt::format("https://127.0.0.1:{}/", port), "secure");
    server.stop();
    t.join();
    EXPECT_TRUE(o.ok) << o.detail;
    EXPECT_EQ(o.detail, "Answered 200.");
    ASSERT_TRUE(o.certDays);
    EXPECT_EQ(*o.certDays, c.want);
  }
}

// The watch state on a fake clock, with pings that a counting runner answers.
class WatchState : public ::testing::Test {
 protected:
  std::vector<ProbeResult> probesNow() {
    WatchResults r = watcher.watched();
    return r.probes ? *r.probes : std::vector<ProbeResult>{};
  }
  void awaitRun() { ASSERT_TRUE(tasks.wait(Context::root(Clock::real()))); }

  FakeClock clock;
  std::atomic<int> pings{0};
  FunctionRunner runner{[this](const Context&, const std::string&, const std::vector<std::string>&, const RunOptions&) {
    return ++pings, RunResult{"ttl=64 time=1 ms", {}, 0};
  }};
  TaskGroup tasks{Context::root(clock)};
  Watcher watcher{tasks, runner};
};

const json::Raw pingList{R"({"services":[],"events":[{"key":"k1","log":"System","ids":[41]}],)"
                         R"("probes":[{"id":"p1","kind":"ping","target":"127.0.0.1"}]})"};

TEST_F(WatchState, RunsWhenReportsAskAtMostEveryFiveMinutes) {
  EXPECT_TRUE(probesNow().empty());  // no list: nothing runs
  awaitRun();
  EXPECT_EQ(pings, 0);

  watcher.setWatch(pingList);
  EXPECT_TRUE(probesNow().empty());  // the first report after a new list has no results yet
  awaitRun();
  EXPECT_EQ(pings, 1);
  WatchResults after = watcher.watched();
  ASSERT_TRUE(after.probes);
  ASSERT_EQ(after.probes->size(), 1u);
  EXPECT_EQ((*after.probes)[0].id, "p1");
  EXPECT_TRUE((*after.probes)[0].ok);
  ASSERT_TRUE(after.events);
  EXPECT_EQ((*after.events)[0].key, "k1");
  EXPECT_EQ((*after.events)[0].error, "Event logs exist on Windows only.");
  EXPECT_FALSE(after.services);

  // The same list again, at every check-in, keeps the results; no new run inside five minutes.
  watcher.setWatch(json::Raw{json::encode(WatchSpec{{}, {{.key = "k1", .log = "System", .ids = {41}}},
                                                    {{.id = "p1", .kind = "ping", .target = "127.0.0.1"}}})});
  clock.advance(300s);
  EXPECT_EQ(probesNow().size(), 1u);
  awaitRun();
  EXPECT_EQ(pings, 1);

  // Later than that, a report starts the next run and still gets the previous results.
  clock.advance(1s);
  EXPECT_EQ(probesNow().size(), 1u);
  awaitRun();
  EXPECT_EQ(pings, 2);

  // A changed list drops the results at once.
  watcher.setWatch(json::Raw{R"({"probes":[{"id":"p2","kind":"ping","target":"localhost"}]})"});
  EXPECT_TRUE(probesNow().empty());
  awaitRun();
  EXPECT_EQ(probesNow()[0].id, "p2");

  // An absent list is an empty one: results go, nothing runs.
  watcher.setWatch(json::Raw{});
  EXPECT_TRUE(probesNow().empty());
  awaitRun();
  EXPECT_EQ(pings, 3);
}

}  // namespace
}  // namespace vlm
