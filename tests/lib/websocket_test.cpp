/*
 * Runs the WebSocket client against a real server on loopback, whose side is built here on
 * Boost.Beast. A test hands Server a handler; Server accepts on one thread, wraps each connection
 * in a Peer and runs the handler on a further thread, while the test body dials and checks
 * results. Handlers report what they saw through promises, which the tests mostly await with a
 * bound, so that a fault fails rather than hangs. Whatever a handler captures by reference is
 * declared before its Server, because the Server's destructor joins the handler threads.
 */
#include "agent/lib/websocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vlm {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using Message = WebSocket::Message;

// How long a test waits for something that should take milliseconds before it calls it a fault.
constexpr auto patience = 5s;

// A self-signed certificate and key made at run time, and a PEM file of the certificate that a
// client can be told to trust.
struct TestCert {
  std::string certPem;
  std::string keyPem;
  // Path of the file the constructor writes and the destructor removes, so a client can use it
  // only while this object lives.
  std::string caFile;

  // `altName` is an OpenSSL subjectAltName value, e.g. "IP:127.0.0.1".
  explicit TestCert(const std::string& altName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The encoded version counts from zero, so 2 means X.509 v3, the version that may carry the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity starts an hour in the past, so that a small clock step does not make the
    // certificate not yet valid; it ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    // This points into the certificate, which keeps ownership, so it is changed in place and not
    // freed.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vellmor test"), -1,
                               -1, 0);
    // Issuer equal to subject, together with signing by its own key, makes the certificate
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is both issuer and subject in the extension context as well.
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    const std::pair<int, std::string> extensions[] = {{NID_subject_alt_name, altName},
                                                       {NID_basic_constraints, "CA:TRUE"}};
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      // X509_add_ext stores a copy, so the extension made here still has to be freed.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set, since the signature covers them all.
    X509_sign(cert, key, EVP_sha256());

    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    // drain() empties the BIO, so the same one can take the key next without the certificate in
    // front of it.
    certPem = drain(bio);
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    keyPem = drain(bio);
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);

    static std::atomic<int> counter{0};
    // The process id keeps parallel test processes apart, and the counter keeps certificates
    // within one process apart.
    caFile = testing::TempDir() + "ws_test_ca_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + ".pem";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a client opens it.
    std::ofstream(caFile) << certPem;
  }
  ~TestCert() { std::remove(caFile.c_str()); }

  static std::string drain(BIO* bio) {
    char* data = nullptr;
    // This yields a pointer into the BIO's own memory, not a copy, so the string must be built
    // before the reset below.
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    (void)BIO_reset(bio);
    return s;
  }

  // Loads certificate and key from memory; the file on disk is for clients only. The caller owns
  // the result.
  std::unique_ptr<ssl::context> serverContext() const {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(certPem));
    ctx->use_private_key(asio::buffer(keyPem), ssl::context::pem);
    return ctx;
  }
};

// The server's side of one connection, driven synchronously by a test's handler.
class Peer {
  using PlainWs = websocket::stream<tcp::socket>;
  using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;
  using Stream = std::variant<PlainWs, TlsWs>;

  // Applies a generic lambda to whichever stream the connection uses, so each operation is written
  // once for plain and TLS. std::visit needs the same return type from both instantiations.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), ws_);
  }

 public:
  // fd_ is initialized by visiting ws_, so ws_ must stay declared before it. The duplicate matters
  // because a descriptor number can be reused once the stream closes it; shutdown() on the
  // duplicate still reaches this connection and no other.
  Peer(tcp::socket socket, ssl::context* tls)
      : ws_(tls != nullptr ? Stream(std::in_place_type<TlsWs>, std::move(socket), *tls)
                           : Stream(std::in_place_type<PlainWs>, std::move(socket))),
        fd_(visit([](auto& ws) { return ::dup(static_cast<int>(beast::get_lowest_layer(ws).native_handle())); })) {}
  // Closes only the duplicate; the stream closes its own descriptor.
  ~Peer() { ::close(fd_); }

  // Reads the upgrade request (after the TLS handshake, with TLS); false when that failed.
  bool readRequest() {
    return visit([&](auto& ws) {
      error_code ec;
      // Resolved at compile time, because the plain stream's next layer is a bare socket with no
      // handshake().
      if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsWs>) {
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        if (ec) return false;
      }
      // The request is read as plain HTTP below the WebSocket layer, so that it can be kept for
      // request() and then either accepted or refused.
      http::read(ws.next_layer(), buffer_, request_, ec);
      return !ec;
    });
  }

  // Reads the upgrade request and accepts it.
  bool upgrade() {
    return readRequest() && visit([&](auto& ws) {
             error_code ec;
             // The request has already been taken off the socket, so accept() gets the parsed form
             // instead of reading one itself.
             ws.accept(request_, ec);
             return !ec;
           });
  }

  // Reads the upgrade request and answers it with `status` instead.
  void refuse(http::status status) {
    if (!readRequest()) return;
    visit([&](auto& ws) {
      // 11 is Beast's notation for HTTP/1.1.
      http::response<http::string_body> res{status, 11};
      res.body() = "no";
      // Sets the Content-Length from the body, so it must follow the body assignment.
      res.prepare_payload();
      error_code ec;
      http::write(ws.next_layer(), res, ec);
    });
    end();
  }

  const http::request<http::string_body>& request() const { return request_; }

  // Gives the next whole message, or nullopt once the connection has ended in whatever way, an
  // orderly close included. Beast answers pings and close frames inside this read.
  std::optional<Message> read() {
    return visit([&](auto& ws) -> std::optional<Message> {
      beast::flat_buffer b;
      error_code ec;
      ws.read(b, ec);
      if (ec) {
        // The code stays 0 when the connection broke without a close frame.
        closeCode_ = ws.reason().code;
        return std::nullopt;
      }
      return Message{ws.got_binary(), beast::buffers_to_string(b.data())};
    });
  }

  bool write(const Message& m) {
    return visit([&](auto& ws) {
      error_code ec;
      // The stream remembers the frame type between writes, so it is set for each message.
      ws.binary(m.binary);
      ws.write(asio::buffer(m.data), ec);
      return !ec;
    });
  }

  // Pings, then reads until the connection ends; `onPong` runs when the answer comes, which the
  // client sends only while one of its reads runs.
  void pingAndRead(const std::function<void()>& onPong) {
    visit([&](auto& ws) {
      // Beast calls this from inside read(), so onPong runs on the handler's thread during the
      // loop below.
      ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) onPong();
      });
      error_code ec;
      ws.ping({}, ec);
      beast::flat_buffer b;
      while (!ec) ws.read(b, ec);
      // The callback refers to onPong and this frame, so it is removed before both go away.
      ws.control_callback();
    });
  }

  // Closes with the normal close code and waits for the client's answer.
  void closeNormally() {
    visit([](auto& ws) {
      error_code ec;
      // Sends the close frame and then reads until the client's own close frame arrives, so this
      // blocks until the client answers or the connection fails.
      ws.close(websocket::close_code::normal, ec);
    });
  }

  // The close code the client sent, once read() has failed.
  int closeCode() const { return closeCode_; }

  // Ends the connection both ways; safe from any thread.
  void end() { ::shutdown(fd_, SHUT_RDWR); }

  // A duplicate of the socket's descriptor, open as long as the Peer, so that other threads can
  // use it even after the stream closed its own.
  int fd() const { return fd_; }

 private:
  Stream ws_;
  int fd_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  // Written by read() and meaningful only after it returned nullopt.
  int closeCode_ = 0;
};

// A WebSocket server on 127.0.0.1 that runs `handler` for every connection on a thread of its
// own. Going away ends every connection and wakes handlers blocked in a socket call or in
// waitForStop().
class Server {
 public:
  using Handler = std::function<void(Peer&, Server&)>;

  // Port 0 lets the kernel pick a free port, so servers can run side by side. The acceptor is
  // already listening when the constructor returns, so a test can dial at once, even before the
  // accept thread reaches accept().
  explicit Server(Handler handler, const TestCert* cert = nullptr)
      : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Set before the accept thread starts, because this write takes no lock.
    if (cert != nullptr) tls_ = cert->serverContext();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  // Shuts down in an order that leaves no thread behind. Setting stopping_ and ending the peers
  // under one lock means that a connection is either already in peers_ and ended here, or is seen
  // by acceptLoop() after the flag and dropped.
  ~Server() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& peer : peers_) peer->end();
    }
    stopped_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The shutdown above makes a blocked accept() fail, which ends this thread. It must be joined
    // first, since it is the one that adds to threads_.
    acceptThread_.join();
    // Nothing adds threads any more, so no lock is needed. Holding mu_ here would deadlock with
    // handlers that need it to leave waitForStop().
    for (auto& t : threads_) t.join();
  }

  std::string url(std::string_view resource = "/") const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "wss" : "ws", acceptor_.local_endpoint().port(), resource);
  }

  // Blocks a handler until the server goes away.
  void waitForStop() {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a handler that arrives after the notification
    // returns at once.
    stopped_.wait(lock, [&] { return stopping_; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      tcp::socket socket(io_);
      error_code ec;
      // Accepts without holding mu_, so that the destructor can take the lock while this call
      // blocks.
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mu_);
      if (ec || stopping_) return;
      // Each Peer is allocated on its own, so the pointer given to its thread stays valid when the
      // vector grows. A Peer stays here after its handler returns, so returning from a handler
      // does not close the connection.
      peers_.push_back(std::make_unique<Peer>(std::move(socket), tls_.get()));
      Peer* peer = peers_.back().get();
      threads_.emplace_back([this, peer] { handler_(*peer, *this); });
    }
  }

  // Shared by all connections, so it may run on several threads at the same time.
  Handler handler_;
  // Never run, because all calls here are synchronous; it only backs the sockets. It is declared
  // before the acceptor and peers so that it outlives them.
  asio::io_context io_;
  std::unique_ptr<ssl::context> tls_;
  tcp::acceptor acceptor_;
  std::thread acceptThread_;
  // Guards stopping_, peers_ and, while the accept thread lives, threads_.
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::thread> threads_;
};

// Sends each message back with its text or binary kind intact, until the client goes away or a
// write fails.
void echo(Peer& peer, Server&) {
  if (!peer.upgrade()) return;
  while (auto m = peer.read()) {
    if (!peer.write(*m)) return;
  }
}

// Never reads after the upgrade, so what the client sends piles up in the socket buffers; the
// stalled write tests depend on that.
void upgradeAndHold(Peer& peer, Server& server) {
  if (peer.upgrade()) server.waitForStop();
}

// Dials and turns a failure into a test failure plus a null pointer. Callers still have to assert
// on the pointer, because ADD_FAILURE does not end the test.
std::unique_ptr<WebSocket> mustDial(const std::string& url, const WebSocketOptions& opt = {}) {
  auto ws = WebSocket::dial(Context::background(), url, opt);
  if (!ws) {
    ADD_FAILURE() << "dial " << url << ": " << ws.error().message();
    return nullptr;
  }
  return std::move(*ws);
}

// Waits for at most `patience`, then throws, which gtest reports as a failed test. This covers a
// handler that returned early and never set its promise. The future is used up by get(), so each
// one can be awaited only once.
template <class T>
T await(std::future<T>& f) {
  if (f.wait_for(patience) != std::future_status::ready) throw std::runtime_error("timed out waiting");
  return f.get();
}

TEST(WebSocketDial, SendsHeadersPathAndQuery) {
  std::promise<http::request<http::string_body>> seen;
  Server server([&](Peer& peer, Server& s) {
    if (!peer.upgrade()) return;
    seen.set_value(peer.request());
    s.waitForStop();
  });
  WebSocketOptions opt;
  opt.headers = {{"Authorization", "Bearer tok-123"}, {"User-Agent", "VellmorAgent/0.8.37"}};
  int status = 0;
  auto ws = WebSocket::dial(Context::background(), server.url("/api/agent/remote?session=s%201&x=y"), opt, &status);
  ASSERT_TRUE(ws) << ws.error().message();
  // 101 is the HTTP status for switching protocols, the answer to an accepted upgrade.
  EXPECT_EQ(status, 101);

  auto f = seen.get_future();
  auto req = await(f);
  // The target arrives exactly as given: "%20" is neither decoded nor escaped a second time.
  EXPECT_EQ(req.target(), "/api/agent/remote?session=s%201&x=y");
  EXPECT_EQ(req[http::field::authorization], "Bearer tok-123");
  EXPECT_EQ(req[http::field::user_agent], "VellmorAgent/0.8.37");
  // A count of one shows that no default header was sent beside the caller's.
  EXPECT_EQ(req.count(http::field::user_agent), 1u);
  std::string port = server.url().substr(server.url().rfind(':') + 1);
  port.pop_back();  // the "/"
  EXPECT_EQ(req[http::field::host], "127.0.0.1:" + port);
  // The client offers no subprotocol and, below, no extension such as compression.
  EXPECT_EQ(req.count(http::field::sec_websocket_protocol), 0u);
  EXPECT_EQ(req.count(http::field::sec_websocket_extensions), 0u);
}

TEST(WebSocketDial, BareHostGetsRootPathAndNoUserAgentOfItsOwn) {
  std::promise<http::request<http::string_body>> seen;
  Server server([&](Peer& peer, Server& s) {
    if (!peer.upgrade()) return;
    seen.set_value(peer.request());
    s.waitForStop();
  });
  // With an empty resource the URL ends at the port, without even a slash.
  std::string url = server.url("");
  auto ws = mustDial(url);
  ASSERT_TRUE(ws);
  auto f = seen.get_future();
  auto req = await(f);
  EXPECT_EQ(req.target(), "/");
  EXPECT_EQ(req.count(http::field::user_agent), 0u);
}

TEST(WebSocketDial, RefusedUpgradeGivesItsStatus) {
  Server server([](Peer& peer, Server&) { peer.refuse(http::status::unauthorized); });
  // Filled in although the dial fails, so a caller can tell a refusal from a connection that never
  // answered.
  int status = 0;
  auto ws = WebSocket::dial(Context::background(), server.url("/api/agent/ws"), {}, &status);
  ASSERT_FALSE(ws);
  EXPECT_EQ(status, 401);
  EXPECT_NE(ws.error().message().find("upgrade refused with HTTP status 401"), std::string::npos)
      << ws.error().message();
}

TEST(WebSocketDial, BadUrlsAndHeadersFailWithoutDialling) {
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", {}, "websocket: bad url \"http://127.0.0.1:1/\": scheme is not ws or wss"},
      {"ws://127.0.0.1:99999/", {}, "websocket: bad url \"ws://127.0.0.1:99999/\": invalid port"},
      {"ws://127.0.0.1:0/", {}, "websocket: bad url \"ws://127.0.0.1:0/\": invalid port"},
      {"ws://u:p@127.0.0.1:1/", {}, "websocket: bad url \"ws://u:p@127.0.0.1:1/\": user information is not supported"},
      {"ws:///path", {}, "websocket: bad url \"ws:///path\": no host"},
      {"ws://127.0.0.1:1/a b", {}, "websocket: bad url \"ws://127.0.0.1:1/a b\": "},
      {"ws://127.0.0.1:1/", {{"Bad Name", "x"}}, "websocket: bad header \"Bad Name\""},
      {"ws://127.0.0.1:1/", {{"X-Split", "a\r\nInjected: 1"}}, "websocket: bad header \"X-Split\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    WebSocketOptions opt;
    opt.headers = c.headers;
    auto ws = WebSocket::dial(Context::background(), c.url, opt);
    ASSERT_FALSE(ws);
    // Only the start is compared, so a row may leave the end of the message open, as the one with
    // a space in its path does.
    EXPECT_TRUE(ws.error().message().starts_with(c.want)) << ws.error().message();
  }
}

TEST(WebSocketDial, FailsOrEndsWithinItsLimits) {
  // A port nobody listens on: bind one, note it, close it again.
  std::string closedPort;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = std::to_string(a.local_endpoint().port());
  }
  // A server whose kernel accepts the TCP connection but that never answers the upgrade.
  Server silent([](Peer&, Server& s) { s.waitForStop(); });
  std::string silentUrl = silent.url("/api/agent/ws");
  std::string silentWhere = silentUrl.substr(5, silentUrl.find('/', 5) - 5);

  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds dialTimeout;
    std::optional<std::chrono::milliseconds> contextTimeout;
    // An empty Error means that only the message is compared.
    Error want;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"closed port", "ws://127.0.0.1:" + closedPort + "/", 30s, std::nullopt, {},
       "websocket: dial 127.0.0.1:" + closedPort + ": connection refused"},
      {"silent server, dial limit", silentUrl, 200ms, std::nullopt, errors::timeout,
       "websocket: dial " + silentWhere + ": i/o timeout"},
      {"silent server, context deadline", silentUrl, 30s, 200ms, errors::deadlineExceeded,
       "websocket: dial " + silentWhere + ": context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketOptions opt;
    opt.dialTimeout = c.dialTimeout;
    // Without a context limit the deadline is an hour away, so the dial's own limit is the one
    // that ends the call.
    auto [ctx, cancel] = withTimeout(Context::background(), c.contextTimeout.value_or(1h));
    // Starts at -1 so that the check for 0 below proves that dial() wrote it, even though no HTTP
    // answer came.
    int status = -1;
    auto start = SteadyClock::now();
    auto ws = WebSocket::dial(ctx, c.url, opt, &status);
    auto took = SteadyClock::now() - start;
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), c.wantMessage);
    if (c.want) {
      EXPECT_TRUE(ws.error().is(c.want));
    }
    EXPECT_EQ(status, 0);
    // Leaves slack over the 200 ms limits but stays far below the 30 s limit that must not be the
    // one to fire.
    EXPECT_LT(took, 3s);
  }
}

TEST(WebSocketDial, CancelledContextEndsTheDial) {
  std::promise<void> asked;
  Server silent([&](Peer& peer, Server& s) {
    if (peer.readRequest()) asked.set_value();  // the dial now waits for an answer that never comes
    s.waitForStop();
  });
  auto [ctx, cancel] = withCancel(Context::background());
  // dial() blocks this thread, so the cancel has to come from another one, started first. `cancel`
  // is captured by name because it is a structured binding, which some compilers do not capture by
  // default.
  std::thread canceller([&, &cancel = cancel] {
    auto f = asked.get_future();
    (void)f.wait_for(patience);
    // Cancels even when the wait above ran out, so the dial ends and the test can report instead
    // of hanging.
    cancel.cancel();
  });
  auto ws = WebSocket::dial(ctx, silent.url(), {});
  // Joined before the assertion, because a failed ASSERT returns and destroying a joinable thread
  // terminates the program.
  canceller.join();
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is(errors::canceled)) << ws.error().message();
}

TEST(WebSocketIo, TextAndBinaryRoundTrip) {
  Server server(echo);
  auto ws = mustDial(server.url());
  ASSERT_TRUE(ws);
  std::string allBytes;
  // Covers all 256 byte values, NUL included, so a path that treats binary data as text or as a C
  // string would show.
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));
  // Both kinds are tried empty and large. The two large sizes exceed 65535 bytes, the most that
  // the 16-bit length form of a frame header can express.
  const Message cases[] = {
      {false, "hello"},
      {false, "{\"type\":\"caps\",\"picture\":2}"},
      {false, ""},
      {true, allBytes},
      {true, ""},
      {true, std::string(1 << 20, '\x7f')},
      {false, std::string(300000, 'z')},
  };
  for (const Message& m : cases) {
    // Traces the size and not the data, which may be a megabyte.
    SCOPED_TRACE(testing::Message() << (m.binary ? "binary " : "text ") << m.data.size());
    Error e = m.binary ? ws->writeBinary(Context::background(), m.data, 5s)
                       : ws->writeText(Context::background(), m.data, 5s);
    ASSERT_TRUE(e.ok()) << e.message();
    auto got = ws->read(Context::background());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->binary, m.binary);
    EXPECT_EQ(got->data, m.data);
  }
}

TEST(WebSocketIo, MessageOverTheLimitFailsTheReadAndCloses) {
  // The limit is inclusive: 1000 bytes pass and 1001 fail.
  constexpr std::size_t limit = 1000;
  std::promise<int> closeCode;
  Server server([&](Peer& peer, Server&) {
    if (!peer.upgrade()) return;
    peer.write({false, std::string(limit, 'a')});
    peer.write({true, std::string(limit + 1, 'b')});
    // Reads on until the client's close frame arrives, since closeCode() has its value only after
    // a failed read.
    while (peer.read()) {
    }
    closeCode.set_value(peer.closeCode());
  });
  WebSocketOptions opt;
  opt.readLimit = limit;
  auto ws = mustDial(server.url(), opt);
  ASSERT_TRUE(ws);

  auto first = ws->read(Context::background());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->data.size(), limit);

  auto second = ws->read(Context::background());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(errors::wsMessageTooBig));
  EXPECT_EQ(second.error().message(), "websocket: message too big");

  auto f = closeCode.get_future();
  EXPECT_EQ(await(f), 1009);  // "message too big" in the close frame
  // Only the read that met the large message names the cause; later calls just find the connection
  // closed.
  auto third = ws->read(Context::background());
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is(errors::wsClosed));
  EXPECT_TRUE(ws->writeText(Context::background(), "x", 1s).is(errors::wsClosed));
}

TEST(WebSocketIo, PeerCloseEndsTheRead) {
  Server server([](Peer& peer, Server&) {
    if (!peer.upgrade()) return;
    peer.write({false, "bye"});
    // The close follows the message directly, so the test also shows that data sent before a close
    // is still delivered.
    peer.closeNormally();
  });
  auto ws = mustDial(server.url());
  ASSERT_TRUE(ws);
  auto first = ws->read(Context::background());
  ASSERT_TRUE(first) << first.error().message();
  auto second = ws->read(Context::background());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(errors::wsClosed)) << second.error().message();
  // The message carries the peer's code; 1000 is the normal close.
  EXPECT_EQ(second.error().message(), "websocket: closed by peer (code 1000)");
}

TEST(WebSocketIo, CloseFromAnotherThreadUnblocksRead) {
  std::promise<void> reading;
  Server server([&](Peer& peer, Server& s) {
    if (!peer.upgrade()) return;
    bool told = false;
    peer.pingAndRead([&] {
      // A promise may be set only once, and a second set would throw, so further pongs are
      // ignored.
      if (!std::exchange(told, true)) reading.set_value();
    });
    s.waitForStop();
  });
  auto ws = mustDial(server.url());
  ASSERT_TRUE(ws);
  std::promise<Result<Message>> result;
  std::thread reader([&] { result.set_value(ws->read(Context::background())); });
  // The pong says the read is under way: the close comes while it waits.
  auto readStarted = reading.get_future();
  // EXPECT and not ASSERT: the reader must still be unblocked by the close below and joined.
  EXPECT_EQ(readStarted.wait_for(patience), std::future_status::ready);
  ws->close();
  // Closing a second time must do no harm.
  ws->close();
  auto f = result.get_future();
  auto got = await(f);
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errors::wsClosed));
  // A close from this side carries no code, unlike one that comes from the peer.
  EXPECT_EQ(got.error().message(), "websocket: closed");
  EXPECT_TRUE(ws->writeBinary(Context::background(), "x", 1s).is(errors::wsClosed));
}

TEST(WebSocketIo, EndingContextUnblocksReadAndCloses) {
  Server server(upgradeAndHold);
  struct Case {
    std::string name;
    bool cancelFirst;
    Error want;
  };
  const Case cases[] = {
      {"deadline while blocked", false, errors::deadlineExceeded},
      {"cancelled before the call", true, errors::canceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = mustDial(server.url());
    ASSERT_TRUE(ws);
    auto [ctx, cancel] = withTimeout(Context::background(), 100ms);
    // The context then ends by cancellation long before its 100 ms deadline, so the error must be
    // canceled.
    if (c.cancelFirst) cancel.cancel();
    auto got = ws->read(ctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(c.want)) << got.error().message();
    // The ended context closed the whole connection and not just its own read, so a fresh context
    // does not help.
    auto after = ws->read(Context::background());
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(errors::wsClosed));
  }
}

TEST(WebSocketIo, ConcurrentWritesArriveWhole) {
  constexpr int writers = 8;
  constexpr int perWriter = 16;
  constexpr std::size_t size = 64 * 1024;
  std::promise<std::vector<Message>> received;
  Server server([&](Peer& peer, Server& s) {
    if (!peer.upgrade()) return;
    std::vector<Message> all;
    // 8 writers with 16 messages each make 128. A failed read leaves the loop early, and the
    // promise is still set, so the test fails on the count and not on a time-out.
    while (all.size() < writers * perWriter) {
      auto m = peer.read();
      if (!m) break;
      all.push_back(std::move(*m));
    }
    received.set_value(std::move(all));
    s.waitForStop();
  });
  auto ws = mustDial(server.url());
  ASSERT_TRUE(ws);

  // Holds every writer until all have started, so that their writes really compete.
  std::latch go(writers);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      go.arrive_and_wait();
      for (int i = 0; i < perWriter; ++i) {
        // "w i " then one letter per writer: any interleaving breaks the run of letters.
        std::string m = fmt::format("{} {} ", w, i);
        // Pads to exactly 65536 bytes: writer 3 with message 12 sends "3 12 " and then 65531 times
        // 'd'.
        m.append(size - m.size(), static_cast<char>('a' + w));
        Error e = i % 2 ? ws->writeBinary(Context::background(), m, 10s) : ws->writeText(Context::background(), m, 10s);
        if (e) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  auto f = received.get_future();
  std::vector<Message> all = await(f);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(writers * perWriter));
  std::map<int, int> nextOf;  // each writer's messages arrive in its own order
  for (const Message& m : all) {
    int w = -1, i = -1;
    // Recovers writer and index from the front of the message; the parsed writer is range checked
    // before it is used.
    ASSERT_EQ(std::sscanf(m.data.c_str(), "%d %d ", &w, &i), 2);
    ASSERT_GE(w, 0);
    ASSERT_LT(w, writers);
    // A writer's entry starts at 0 on first use, so any lost, repeated or reordered message breaks
    // the count.
    EXPECT_EQ(i, nextOf[w]++);
    EXPECT_EQ(m.binary, i % 2 == 1);
    ASSERT_EQ(m.data.size(), size);
    std::string head = fmt::format("{} {} ", w, i);
    // The search starts behind the header, whose digits and spaces differ from the letter. A
    // single byte from another writer would be found here.
    EXPECT_EQ(m.data.find_first_not_of(static_cast<char>('a' + w), head.size()), std::string::npos);
  }
}

TEST(WebSocketIo, WriteToAPeerThatStopsReadingEndsInTime) {
  Server server(upgradeAndHold);
  // Far more than the socket buffers on both sides hold.
  const std::string big(64 << 20, 'p');
  struct Case {
    std::string name;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::milliseconds> contextTimeout;
    Error want;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"write limit", 200ms, std::nullopt, errors::timeout, "websocket: write: i/o timeout"},
      {"context deadline", WebSocket::unlimited, 200ms, errors::deadlineExceeded,
       "websocket: write: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = mustDial(server.url());
    ASSERT_TRUE(ws);
    auto [ctx, cancel] = withTimeout(Context::background(), c.contextTimeout.value_or(1h));
    auto start = SteadyClock::now();
    // Exactly one of the two limits is short in each row, and the error must name that one:
    // timeout for the write limit, deadlineExceeded for the context.
    Error e = ws->writeBinary(ctx, big, c.limit);
    auto took = SteadyClock::now() - start;
    EXPECT_TRUE(e.is(c.want)) << e.message();
    EXPECT_EQ(e.message(), c.wantMessage);
    EXPECT_LT(took, 3s);
    // Half a message went out, so the connection is closed.
    EXPECT_TRUE(ws->writeText(Context::background(), "x", 1s).is(errors::wsClosed));
    // The failed write also ends the reading side.
    auto r = ws->read(Context::background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errors::wsClosed));
  }
}

TEST(WebSocketIo, WriteWaitingBehindAStalledOneEndsAtItsOwnLimit) {
  std::promise<Peer*> seen;
  Server server([&](Peer& peer, Server& s) {
    if (!peer.upgrade()) return;
    // The pointer stays valid after this, because the Server owns the Peer until its own
    // destruction.
    seen.set_value(&peer);
    s.waitForStop();
  });
  auto ws = mustDial(server.url());
  ASSERT_TRUE(ws);
  auto seenFuture = seen.get_future();
  Peer* peer = await(seenFuture);

  const std::string big(64 << 20, 'p');
  // Runs on another thread because it blocks for its full 800 ms: the server never reads, so 64
  // MiB cannot drain.
  auto first = std::async(std::launch::async, [&] { return ws->writeBinary(Context::background(), big, 800ms); });
  // The first write is on the wire once its bytes reach the server.
  pollfd arrived{peer->fd(), POLLIN, 0};
  // poll() reports that bytes are there without taking them, so the stall is not disturbed. A
  // result of 1 means this descriptor became ready in time.
  ASSERT_EQ(::poll(&arrived, 1, static_cast<int>(std::chrono::milliseconds(patience).count())), 1);

  // Queued behind the stalled message with a limit of 100 ms, well inside the other's 800 ms. None
  // of it has been sent when it gives up, so the connection can go on.
  Error second = ws->writeText(Context::background(), "behind", 100ms);
  EXPECT_TRUE(second.is(errors::timeout)) << second.message();
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the waiting write must not end the one on the wire";
  Error firstErr = first.get();
  EXPECT_TRUE(firstErr.is(errors::timeout)) << firstErr.message();
  // The first write did stop in mid-message, and that closes the connection.
  EXPECT_TRUE(ws->writeText(Context::background(), "x", 1s).is(errors::wsClosed));
}

// The server stops reading: the kernel's buffers fill first, then the send queue up to its budget,
// and the sender is refused instead of blocked; once the server reads again the queue drains and
// the low-water wait ends.
TEST(WebSocketChannel, FullAtTheBudgetThenLowWaterAfterTheReaderDrains) {
  std::promise<void> resume;
  std::promise<std::size_t> received;
  Server server([&](Peer& peer, Server& s) {
    if (!peer.upgrade()) return;
    // Holds back all reading until the test has seen the queue full.
    resume.get_future().wait();
    std::size_t n = 0;
    while (auto m = peer.read()) {
      // A marker that ends the count and is not part of it, so the total can be compared with what
      // was queued.
      if (m->data == "end") break;
      n += m->data.size();
    }
    received.set_value(n);
    s.waitForStop();
  });
  WebSocketOptions opt;
  opt.sendBudget = 1 << 20;
  opt.sendLowWater = 256 << 10;
  auto ws = mustDial(server.url(), opt);
  ASSERT_TRUE(ws);
  // Used through the interface from here on, so the test covers what a caller sees that knows only
  // a MessageChannel.
  MessageChannel& ch = *ws;

  constexpr std::size_t size = 64 << 10;
  std::size_t sent = 0;
  auto until = SteadyClock::now() + patience;
  SendResult r = SendResult::queued;
  std::size_t held = 0;
  while (SteadyClock::now() < until) {
    r = ch.trySend({true, std::string(size, 'q')});
    if (r == SendResult::queued) {
      sent += size;
      continue;
    }
    // Refused while the connection's thread still moves bytes into the kernel: try again until the
    // queue itself is what is full.
    held = ch.queuedBytes();
    // Full means that one more message cannot fit: with a budget of 1048576 and messages of 65536,
    // more than 983040 bytes must be queued. A smaller figure shows that the queue drained after
    // the refusal, so another try may succeed.
    if (r != SendResult::full || held > opt.sendBudget - size) break;
    std::this_thread::yield();
  }
  ASSERT_EQ(r, SendResult::full);
  EXPECT_GT(held, opt.sendBudget - size);
  EXPECT_LE(held, opt.sendBudget);
  EXPECT_LE(ch.queuedBytes(), opt.sendBudget);

  resume.set_value();
  auto [ctx, cancel] = withTimeout(Context::background(), patience);
  // Index 0 is the only signal in the list, so any other result means that the context ended
  // first.
  EXPECT_TRUE(waitFirst(ctx, {&ch.lowWater()}).is(0));
  EXPECT_LE(ch.queuedBytes(), opt.sendLowWater);
  // Goes behind the messages still queued, so the server counts all of them before it sees the
  // marker.
  EXPECT_TRUE(sendWithin(ctx, ch, {false, "end"}, 1s).ok());
  auto f = received.get_future();
  EXPECT_EQ(await(f), sent);  // everything queued went out, whole
  ws->close();
  EXPECT_EQ(ch.trySend({false, "late"}), SendResult::closed);
  // The signal is also ready after a close, so a sender waiting for room wakes up and learns that
  // the channel is closed.
  EXPECT_TRUE(ch.lowWater().poll());
  auto after = ch.read(Context::background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(errors::channelClosed));
}

TEST(WebSocketChannel, SendsAndWritesKeepTheirOrder) {
  std::promise<std::vector<Message>> received;
  Server server([&](Peer& peer, Server& s) {
    if (!peer.upgrade()) return;
    std::vector<Message> all;
    for (int i = 0; i < 4; ++i) {
      auto m = peer.read();
      if (!m) break;
      all.push_back(std::move(*m));
    }
    received.set_value(std::move(all));
    s.waitForStop();
  });
  auto ws = mustDial(server.url());
  ASSERT_TRUE(ws);
  // Mixes queued sends with a direct write. The large second message takes a while to go out, so a
  // write that bypassed the queue would let "c" overtake it.
  ASSERT_EQ(ws->trySend({false, "a"}), SendResult::queued);
  ASSERT_EQ(ws->trySend({true, std::string(300'000, 'b')}), SendResult::queued);
  ASSERT_TRUE(ws->writeText(Context::background(), "c", 5s).ok());
  ASSERT_EQ(ws->trySend({false, "d"}), SendResult::queued);
  auto f = received.get_future();
  std::vector<Message> all = await(f);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].data, "a");
  EXPECT_TRUE(all[1].binary);
  EXPECT_EQ(all[1].data.size(), 300'000u);
  EXPECT_EQ(all[2].data, "c");
  EXPECT_EQ(all[3].data, "d");
}

// A peer that goes silent without closing: after a message the connection lives until the idle
// time-out has passed on the dial context's clock, then the read fails.
TEST(WebSocketKeepAlive, SilentPeerFailsTheReadAtTheIdleTimeOut) {
  Server server([](Peer& peer, Server& s) {
    if (!peer.upgrade()) return;
    peer.write({false, "hello"});
    s.waitForStop();  // reads nothing, so pings go unanswered
  });
  FakeClock clock;
  // Dialling with this context puts the connection's timers on the fake clock, so a minute of
  // silence takes no real time.
  Context ctx = Context::root(clock);
  WebSocketOptions opt;
  opt.pingInterval = 30s;
  opt.idleTimeout = 60s;
  auto dialed = WebSocket::dial(ctx, server.url(), opt);
  ASSERT_TRUE(dialed) << dialed.error().message();
  std::unique_ptr<WebSocket> ws = std::move(*dialed);
  auto first = ws->read(ctx);
  ASSERT_TRUE(first) << first.error().message();  // heard at the start

  // Reads on another thread, because this one has to move the clock.
  auto second = std::async(std::launch::async, [&] { return ws->read(ctx); });
  clock.advance(30s);
  // Now 59 of the 60 seconds have passed. The first step reaches the 30 s ping interval, and an
  // unanswered ping must not count as hearing from the peer.
  clock.advance(29s);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  // The sixtieth second reaches the limit exactly, and that is enough to fail the read.
  clock.advance(1s);
  auto got = await(second);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errors::timeout)) << got.error().message();
  EXPECT_EQ(got.error().message(), "websocket: nothing heard from the peer for 60 s: i/o timeout");
  EXPECT_EQ(ws->trySend({false, "x"}), SendResult::closed);
}

TEST(WebSocketTls, VerifiesTheServerCertificate) {
  // The server is dialled by address, so only a certificate that lists this IP address can match;
  // the second one is valid for a DNS name alone.
  TestCert forLoopback("IP:127.0.0.1");
  TestCert forOtherName("DNS:other.test");
  struct Case {
    std::string name;
    const TestCert* serverCert;
    bool trust;
    std::string wantError;  // empty: the dial works
  };
  const Case cases[] = {
      {"trusted", &forLoopback, true, ""},
      {"not trusted", &forLoopback, false, ": tls: certificate verify failed: self"},
      {"trusted, other name", &forOtherName, true, ": tls: certificate verify failed: IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, because its certificate is fixed at construction.
    Server server(echo, c.serverCert);
    WebSocketOptions opt;
    // Without this the self-signed certificate has no trusted issuer, which is what the second row
    // checks.
    if (c.trust) opt.extraCaFile = c.serverCert->caFile;
    auto ws = WebSocket::dial(Context::background(), server.url("/api/sos/ws"), opt);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(ws);
      // Searches for a fragment, because the full text also holds the changing port, and OpenSSL
      // versions differ in how they spell "self-signed".
      EXPECT_NE(ws.error().message().find(c.wantError), std::string::npos) << ws.error().message();
      continue;
    }
    ASSERT_TRUE(ws) << ws.error().message();
    ASSERT_TRUE((*ws)->writeText(Context::background(), "over tls", 5s).ok());
    auto got = (*ws)->read(Context::background());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, "over tls");
    EXPECT_FALSE(got->binary);
  }
}

}  // namespace
}  // namespace vlm
