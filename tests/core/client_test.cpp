/*
 * Checks how the agent addresses its server and exchanges JSON with it. Address and redirect rules
 * are tables of input and expected output. The post tests run against a local server whose handler
 * picks a reply by path, and look at both sides: the request that arrived, and the status, error
 * and decoded record that came back. A status of 0 means that no answer came at all. Enrolment is
 * tested on top of this, from the exact request body to the configuration made from the answer.
 */
#include "agent/base/client.h"

#include <gtest/gtest.h>

#include <future>

#include "agent/core/enroll.h"
#include "agent/lib/http.h"
#include "tests/support/test_server.h"

namespace vlm {
namespace {

using testing::TestServer;

TEST(CheckServer, Normalises) {
  struct Case {
    std::string in, want, error;
  } cases[] = {
      {"https://vellmor.example.com/", "https://vellmor.example.com", ""},
      {"https://vellmor.example.com//", "https://vellmor.example.com", ""},
      {"https://vellmor.example.com/api/agent?x=1#f", "https://vellmor.example.com", ""},
      {"HTTPS://Vellmor.Example.com:8443/", "https://Vellmor.Example.com:8443", ""},
      {"http://localhost:8080/", "http://localhost:8080", ""},
      {"http://127.0.0.1:9", "http://127.0.0.1:9", ""},
      {"http://[::1]:9", "http://[::1]:9", ""},
      {"http://vellmor.example.com", "", "the server address must start with https://"},
      {"ftp://vellmor.example.com", "", "the server address must start with https://"},
      {"vellmor.example.com", "", "not a server address: \"vellmor.example.com\""},
      {"localhost:8080", "", "not a server address: \"localhost:8080\""},
      {"https://", "", "not a server address: \"https://\""},
      {"", "", "not a server address: \"\""},
  };
  for (const auto& c : cases) {
    auto got = checkServer(c.in);
    // A row with an empty error has to succeed and match want; for the others want is not used.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

struct Answer {
  int interval = 0;
};
// The codec finds this list of fields by overload on the record's type. The pointer carries no
// value and has no name here.
constexpr auto jsonFields(const Answer*) { return std::tuple{json::field("interval", &Answer::interval)}; }

struct Empty {};
// A record without fields is encoded as {}, which is the body that the post test expects.
constexpr auto jsonFields(const Empty*) { return std::tuple{}; }

// An address that starts with https, in upper or lower case, may be redirected to https alone.
// Other addresses, the empty one included, may go to either.
TEST(Redirects, NeverLeadFromHttpsToHttp) {
  struct Case {
    std::string_view url, allowed;
  } cases[] = {
      {"https://vellmor.example.com/api/agent/checkin", "https"},
      {"HTTPS://vellmor.example.com/", "https"},
      {"http://127.0.0.1:8370/api/agent/checkin", "http,https"},
      {"", "http,https"},
  };
  for (const auto& c : cases) EXPECT_EQ(redirectProtocols(c.url), c.allowed) << c.url;
}

TEST(Post, HeadersBodyAndErrors) {
  TestServer server;
  server.setHandler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/refused") {
      res.status = 403;
      res.set_content(R"({"error":"nope"})", "application/json");
    } else if (req.path == "/gateway") {
      // The body is HTML without an error member, so the message has to be made from the status:
      // 502 Bad Gateway.
      res.status = 502;
      res.set_content("<html><body>bad gateway</body></html>", "text/html");
    } else if (req.path == "/huge") {
      // 2 << 20 is 2,097,152 spaces. The text is still valid JSON, so the failure comes from its
      // size and not from its syntax.
      res.set_content("{\"interval\":" + std::string(2 << 20, ' ') + "1}", "application/json");
    } else if (req.path == "/garbled") {
      res.set_content("not json", "text/plain");
    } else {
      // The member "other" has no field in Answer and must not make decoding fail.
      res.set_content(R"({"interval":300,"other":true})", "application/json");
    }
  });
  Context ctx = Context::background();

  Answer a;
  PostResult ok = post(ctx, server.base(), "/api/agent/checkin", "dev-token", Empty{}, &a);
  EXPECT_TRUE(ok.err.ok()) << ok.err.message();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(a.interval, 300);
  // back() is the latest request, so it is read before the next post is sent.
  auto req = server.seen().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.header("Authorization"), "Bearer dev-token");
  EXPECT_EQ(req.header("User-Agent"), "VellmorAgent/0.8.37");
  EXPECT_EQ(req.header("X-Agent-Build"), "darwin/amd64");
  EXPECT_EQ(req.header("Content-Type"), "application/json");

  PostResult refused = post(ctx, server.base(), "/refused", "t", Empty{}, &a);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.err.message(), "nope");

  PostResult gateway = post(ctx, server.base(), "/gateway", "t", Empty{}, &a);
  EXPECT_EQ(gateway.status, 502);
  EXPECT_EQ(gateway.err.message(), "502 Bad Gateway");

  PostResult huge = post(ctx, server.base(), "/huge", "t", Empty{}, &a);
  // The status stays 200 although the call fails: the answer arrived but could not be used.
  // Callers therefore have to look at err as well as at status.
  EXPECT_EQ(huge.status, 200);
  EXPECT_TRUE(huge.err.message().starts_with("the server's answer could not be read: ")) << huge.err.message();

  PostResult garbled = post(ctx, server.base(), "/garbled", "t", Empty{}, &a);
  EXPECT_TRUE(garbled.err.message().starts_with("the server's answer could not be read: invalid JSON"));

  // Without a result record the body is not read as JSON.
  EXPECT_TRUE(post(ctx, server.base(), "/garbled", "t", Empty{}).err.ok());
}

TEST(Post, TransportFailuresHaveNoStatus) {
  int port;
  {
    TestServer closed;  // bound, then closed: nothing listens there now
    // The base address ends in a colon and the port, so the digits after the last colon are taken.
    port = std::stoi(closed.base().substr(closed.base().rfind(':') + 1));
  }
  PostResult r = post(Context::background(), "http://127.0.0.1:" + std::to_string(port), "/x", "t", Empty{});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.err.ok());

  // The context is the only time limit. The server answers only once the test is done with it.
  std::promise<void> done;
  // Shared, because a lambda that holds a plain future cannot be copied.
  std::shared_future<void> released = done.get_future().share();
  TestServer slow([released](const httplib::Request&, httplib::Response& res) {
    (void)released.wait_for(std::chrono::seconds(5));
    res.set_content("{}", "application/json");
  });
  // The handler holds its answer for up to 5 s while the context ends after 200 ms. A return
  // within one second therefore shows that the context stopped the request.
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  PostResult late = post(ctx, slow.base(), "/x", "t", Empty{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(late.status, 0);
  EXPECT_TRUE(late.err.is(errors::deadlineExceeded)) << late.err.message();
  // Lets the handler finish now, so that closing the server does not have to wait out its 5 s.
  done.set_value();
}

TEST(Enroll, RequestInKeyOrderWithoutTokenAndAnswerChecks) {
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"device_id":"d-1","token":"dev-secret","uninstall_locked":true,"uninstall_code_hash":"h"})",
                    "application/json");
  });
  Report report;
  report.machine_id = "m-1";
  report.hostname = "mac";
  report.platform = "darwin";
  report.os = "macOS";
  report.serial_number = "C02X";
  report.device_type = "laptop";
  auto config = enroll(Context::background(), server.base(), "vlm_tok", report);
  ASSERT_TRUE(config) << config.error().message();
  // The server address comes from the call; the other four values come from the answer.
  EXPECT_EQ(*config, (Config{server.base(), "d-1", "dev-secret", true, "h"}));
  auto req = server.seen().back();
  EXPECT_EQ(req.path, "/api/agent/enroll");
  EXPECT_FALSE(req.has("Authorization"));
  // The whole body is compared as text, which pins the alphabetical order of the keys. The
  // enrollment token travels in the body, and there is no device token yet to put in a header.
  EXPECT_EQ(req.body,
            R"({"agent_version":"0.8.37","device_type":"laptop","enroll_token":"vlm_tok","hostname":"mac",)"
            R"("machine_id":"m-1","os":"macOS","platform":"darwin","serial_number":"C02X"})");

  server.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"device_id":"d"})", "application/json"); });
  // Status 200 is not enough: an answer with a device ID but no token is refused, since the agent
  // could not report with it.
  EXPECT_EQ(enroll(Context::background(), server.base(), "t", report).error().message(), "the server gave no device token");

  server.setHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(R"({"error":"this enrollment token is not valid"})", "application/json");
  });
  // The server's own reason is passed on unchanged.
  EXPECT_EQ(enroll(Context::background(), server.base(), "t", report).error().message(), "this enrollment token is not valid");
}

}  // namespace
}  // namespace vlm
