#include "agent/lib/websocket.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "agent/lib/chan.h"
#include "agent/lib/os.h"
#include "agent/lib/text.h"

namespace vlm {

namespace errors {
// wsClosed is defined beside the channel error it wraps.
const Error wsMessageTooBig = Error::sentinel("websocket: message too big");
}  // namespace errors

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// How long a closing handshake started by the peer, or by an oversized message, may take before
// the socket is dropped.
constexpr auto closingHandshakeLimit = std::chrono::seconds(5);
// Outgoing client frames are masked through a buffer of this size; the library's 4 KiB default
// costs a system call per 4 KiB on large picture messages.
constexpr std::size_t writeBufferBytes = 64 * 1024;

using PlainStream = websocket::stream<tcp::socket>;
using TlsStream = websocket::stream<ssl::stream<tcp::socket>>;

// "Connection refused" reads "connection refused" inside our error texts.
std::string lowerFirst(std::string m) {
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      std::islower(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

std::string describe(const error_code& ec) { return lowerFirst(ec.message()); }

// The parts of a ws:// or wss:// URL that a dial needs.
struct Target {
  bool tls = false;
  std::string host;        // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string authority;   // host and port as written: the Host header
  std::string where;       // host:port, for error texts
  std::string resource;    // path and query, at least "/"
};

Result<Target> parseUrl(std::string_view url) {
  auto bad = [&](std::string_view why) { return fail(fmt::format("websocket: bad url {}: {}", quote(url), why)); };
  auto u = boost::urls::parse_uri(url);
  if (!u) return bad(lowerFirst(u.error().message()));
  Target t;
  std::string scheme = toLower(std::string(u->scheme()));
  if (scheme != "ws" && scheme != "wss") return bad("scheme is not ws or wss");
  t.tls = scheme == "wss";
  if (u->has_userinfo()) return bad("user information is not supported");
  t.host = u->host_address();
  if (t.host.empty()) return bad("no host");
  t.port = t.tls ? 443 : 80;
  if (std::string_view port = u->port(); !port.empty()) {
    // port_number() wraps values over 65535 instead of rejecting them.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("invalid port");
    }
    t.port = static_cast<std::uint16_t>(value);
  }
  t.authority = std::string(u->encoded_host_and_port());
  t.where = fmt::format("{}:{}", std::string_view(u->encoded_host()), t.port);
  t.resource = std::string(u->encoded_target());
  if (t.resource.empty() || t.resource[0] != '/') t.resource.insert(0, "/");
  return t;
}

// Header names are HTTP tokens; values may not break the header block.
Error checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  static constexpr std::string_view tokenPunct = "!#$%&'*+-.^_`|~";
  for (const auto& [name, value] : headers) {
    bool ok = !name.empty();
    for (unsigned char c : name) {
      if (!std::isalnum(c) && tokenPunct.find(static_cast<char>(c)) == std::string_view::npos) ok = false;
    }
    for (char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') ok = false;
    }
    if (!ok) return errorf("websocket: bad header {}", quote(name));
  }
  return {};
}

// Looks `host` up. getaddrinfo cannot be interrupted, so it runs on a detached thread that a
// dial which runs out of time simply stops waiting for.
Result<std::vector<tcp::endpoint>> lookup(const Context& ctx, const std::string& host, std::uint16_t port) {
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<tcp::endpoint> endpoints;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::vector<tcp::endpoint> found;
    for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      found.push_back(ep);
    }
    if (res != nullptr) ::freeaddrinfo(res);
    std::lock_guard lock(st->mu);
    st->rc = rc;
    st->endpoints = std::move(found);
    st->done = true;
    st->cv.notify_all();
  }).detach();

  OnDone reg = ctx.onDone([st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done || ctx.done(); });
  if (!st->done) return fail(ctx.err());
  if (st->rc != 0) return fail(fmt::format("lookup {}: {}", host, lowerFirst(::gai_strerror(st->rc))));
  if (st->endpoints.empty()) return fail(fmt::format("lookup {}: no address", host));
  return std::move(st->endpoints);
}

// What the I/O thread reports back about a dial.
struct DialOutcome {
  enum Stage { connect, tls, upgrade } stage = connect;
  error_code ec;
  long verifyResult = X509_V_OK;
  int status = 0;
};

// A dial in progress, shared by the dialling thread and the I/O thread.
struct DialState {
  std::vector<tcp::endpoint> endpoints;
  Target target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t readLimit = 0;
  websocket::response_type response;
  std::promise<DialOutcome> done;
  // Set when the dial's context ended; a handshake that completes anyway is then not used.
  std::atomic<bool> aborted{false};
};

}  // namespace

// One pending write: a queued send that owns its bytes and counts against the send budget, or a
// blocking write whose caller waits for `done` and so keeps `data` valid until then.
struct WriteJob {
  bool binary = false;
  std::string owned;
  std::string_view data;
  std::size_t counted = 0;  // bytes of the send budget this holds
  std::optional<asio::steady_timer> timer;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool started = false;
  bool finished = false;
  Error reason;  // why a write on the wire was stopped
  std::optional<std::promise<Error>> done;
};

// Lets clock timers reach a connection that may be gone: a timer callback holds this weakly and
// posts to the connection only while `impl` is set, under `mu`.
struct Heartbeat {
  std::mutex mu;
  WebSocket::Impl* impl = nullptr;
};

// Read in pieces of this size, so that a long message still counts as activity while it arrives.
constexpr std::size_t readPiece = 64 * 1024;

// Once start() has run, the stream and the fields after `thread` (the atomics excepted) are used
// only on the connection's own I/O thread. One thread per connection: the agent holds only a few
// connections at once (control channel, relay, support mode), and a connection that owns its
// thread owns its whole lifetime: its destructor stops and joins it, and nothing it posted can
// outlive it.
struct WebSocket::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<ssl::context> tlsContext;
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> ws;
  std::thread thread;

  // Set once the connection is closed or closing: new operations fail at once.
  std::atomic<bool> closed{false};
  std::atomic<bool> reading{false};

  // The channel's send queue: trySend fills `outbox` on any thread, and the I/O thread moves it to
  // `writes` whenever those run out. `ioLooking` is set while the I/O thread will still look at the
  // outbox before it goes idle, so that senders wake it only when it would not. `queued` counts the
  // bytes of channel sends accepted and not yet written: senders add to it under `sendMu`, the I/O
  // thread takes away without it.
  std::size_t budget = 0;
  std::size_t lowWaterMark = 0;
  std::mutex sendMu;
  std::vector<std::shared_ptr<WriteJob>> outbox;
  bool ioLooking = false;
  std::atomic<std::size_t> queued{0};
  LevelSignal low{[this] { return closed || queued <= lowWaterMark; }};

  // Keep-alive, on the dial context's clock.
  Clock* clock = &Clock::real();
  Clock::duration pingInterval{};
  Clock::duration idleTimeout{};
  std::shared_ptr<Heartbeat> beat = std::make_shared<Heartbeat>();

  bool socketClosed = false;
  std::optional<Clock::TimerId> pingTimer, idleTimer;
  Clock::time_point lastHeard{};
  bool pinging = false;
  Error closeReason;  // why the connection itself gave up, when it did
  std::optional<Context> readCtx;
  std::optional<std::promise<Result<Message>>> readPromise;
  std::deque<std::shared_ptr<WriteJob>> writes;  // the front one is on the wire while `writing`
  bool writing = false;
  bool corked = false;
  std::string readBuffer;
  // The view a read appends through; made afresh for every read, as it counts what it holds.
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> readView;

  ~Impl() {
    {
      std::lock_guard lock(beat->mu);
      beat->impl = nullptr;
    }
    // Stopping drops whatever is still queued; the stream's destructor closes the socket.
    io.stop();
    if (thread.joinable()) thread.join();
    cancelTimers();
  }

  void start() {
    thread = std::thread([this] { io.run(); });
  }

  template <class F>
  decltype(auto) withStream(F&& f) {
    return std::visit([&](auto& s) -> decltype(auto) { return f(*s); }, ws);
  }

  // Closes the socket; pending operations then complete with errors. I/O thread only.
  void closeNow() {
    closed = true;
    if (socketClosed) return;
    socketClosed = true;
    withStream([](auto& s) {
      error_code ignored;
      beast::get_lowest_layer(s).close(ignored);
    });
    // Writes not yet on the wire fail now; the one on the wire completes through its handler.
    std::deque<std::shared_ptr<WriteJob>> waiting;
    waiting.swap(writes);
    if (writing) {
      writes.push_back(std::move(waiting.front()));
      waiting.pop_front();
    }
    for (auto& job : waiting) finish(*job, errors::wsClosed);
    std::vector<std::shared_ptr<WriteJob>> unsent;
    {
      std::lock_guard lock(sendMu);
      unsent.swap(outbox);
    }
    for (auto& job : unsent) finish(*job, errors::wsClosed);
    low.changed();
    cancelTimers();
  }

  // ---- keep-alive ----

  void cancelTimers() {
    if (pingTimer) clock->cancelTimer(*pingTimer);
    if (idleTimer) clock->cancelTimer(*idleTimer);
    pingTimer.reset();
    idleTimer.reset();
  }

  // A timer that runs `f` on the I/O thread, if the connection is still there then.
  template <class F>
  Clock::TimerId timerAt(Clock::time_point at, F f) {
    return clock->addTimer(at, [weak = std::weak_ptr<Heartbeat>(beat), f] {
      auto b = weak.lock();
      if (!b) return;
      std::lock_guard lock(b->mu);
      if (b->impl != nullptr) asio::post(b->impl->io, f);
    });
  }

  // I/O thread, once the connection is up.
  void startHeartbeat() {
    lastHeard = clock->now();
    if (closed) return;
    if (pingInterval > Clock::duration::zero()) pingTimer = timerAt(lastHeard + pingInterval, [this] { pingDue(); });
    if (idleTimeout > Clock::duration::zero()) idleTimer = timerAt(lastHeard + idleTimeout, [this] { idleDue(); });
  }

  void heard() { lastHeard = clock->now(); }

  void pingDue() {
    if (closed) return;
    pingTimer = timerAt(clock->now() + pingInterval, [this] { pingDue(); });
    if (pinging) return;  // the last one is still going out; the peer is slow, not silent
    pinging = true;
    withStream([&](auto& s) {
      // A failed ping means a broken connection, which the reads and writes report.
      s.async_ping({}, [this](error_code) { pinging = false; });
    });
  }

  void idleDue() {
    if (closed) return;
    Clock::time_point now = clock->now();
    if (now - lastHeard < idleTimeout) {
      idleTimer = timerAt(lastHeard + idleTimeout, [this] { idleDue(); });
      return;
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(idleTimeout).count();
    closeReason = errorf("websocket: nothing heard from the peer for {} s: {}", secs, errors::timeout);
    closeNow();
  }

  // ---- dial ----

  template <class Stream>
  void dialOn(Stream& s, std::shared_ptr<DialState> d) {
    asio::async_connect(beast::get_lowest_layer(s), d->endpoints,
                        [this, &s, d](error_code ec, const tcp::endpoint&) {
                          if (ec) return d->done.set_value({DialOutcome::connect, ec});
                          error_code ignored;
                          beast::get_lowest_layer(s).set_option(tcp::no_delay(true), ignored);
                          if constexpr (std::is_same_v<Stream, TlsStream>) {
                            s.next_layer().async_handshake(ssl::stream_base::client, [this, &s, d](error_code ec) {
                              if (ec) {
                                DialOutcome out{DialOutcome::tls, ec};
                                out.verifyResult = SSL_get_verify_result(s.next_layer().native_handle());
                                return d->done.set_value(out);
                              }
                              upgrade(s, d);
                            });
                          } else {
                            upgrade(s, d);
                          }
                        });
  }

  template <class Stream>
  void upgrade(Stream& s, std::shared_ptr<DialState> d) {
    s.set_option(websocket::stream_base::decorator([d](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      for (const auto& [name, value] : d->headers) req.set(name, value);
    }));
    s.async_handshake(d->response, d->target.authority, d->target.resource, [this, &s, d](error_code ec) {
      DialOutcome out{DialOutcome::upgrade, ec};
      // The response is only there when the failure came from checking it.
      if (!ec || ec == websocket::condition::handshake_failed) out.status = static_cast<int>(d->response.result_int());
      if (!ec) {
        s.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
        s.read_message_max(d->readLimit);
        s.write_buffer_bytes(writeBufferBytes);
        s.set_option(websocket::stream_base::timeout{closingHandshakeLimit, websocket::stream_base::none(), false});
      }
      d->done.set_value(out);
    });
  }

  // ---- read ----

  void startRead(Context ctx, std::promise<Result<Message>> p) {
    if (closed) return p.set_value(fail(readError(ctx, {})));
    readCtx = std::move(ctx);
    readPromise.emplace(std::move(p));
    readBuffer.clear();
    readView.emplace(readBuffer);
    readMore();
  }

  void readMore() {
    withStream([&](auto& s) {
      s.async_read_some(*readView, readPiece, [this](error_code ec, std::size_t) {
        if (ec) {
          Error e = readError(*readCtx, ec);
          closeNow();
          return deliver(fail(e));
        }
        heard();
        auto [done, binary] = withStream([](auto& s) { return std::pair{s.is_message_done(), s.got_binary()}; });
        if (!done) return readMore();
        deliver(Message{binary, std::move(readBuffer)});
      });
    });
  }

  void deliver(Result<Message> r) {
    std::promise<Result<Message>> p = std::move(*readPromise);
    readPromise.reset();
    readCtx.reset();
    p.set_value(std::move(r));
  }

  Error readError(const Context& ctx, const error_code& ec) {
    if (ec == websocket::error::message_too_big) return errors::wsMessageTooBig;
    if (ctx.done()) return errorf("websocket: read: {}", ctx.err());
    if (closeReason) return closeReason;
    if (closed) return errors::wsClosed;
    if (ec == websocket::error::closed) {
      auto code = withStream([](auto& s) { return s.reason().code; });
      return Error::wrap(errors::wsClosed, fmt::format("websocket: closed by peer (code {})", code));
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return Error::wrap(errors::wsClosed, "websocket: closed by peer without a closing handshake");
    }
    return errorf("websocket: read: {}", describe(ec));
  }

  // ---- write ----

  void enqueue(const std::shared_ptr<WriteJob>& job) {
    if (job->finished) return;
    if (closed) return finish(*job, errors::wsClosed);
    if (job->deadline) {
      job->timer.emplace(io, *job->deadline);
      job->timer->async_wait([this, weak = std::weak_ptr<WriteJob>(job)](error_code ec) {
        auto j = weak.lock();
        if (!ec && j) abort(*j, errorf("websocket: write: {}", errors::timeout));
      });
    }
    takeOutbox();  // sends made before this write go out before it
    writes.push_back(job);
    pump();
  }

  // While more messages wait behind the one being written, the kernel is asked to hold partial
  // segments, so that a run of small messages leaves in full segments instead of one each; the hold
  // ends as soon as nothing is waiting. Where the system has no such option, each goes alone.
  void cork(bool on) {
    if (corked == on) return;
    corked = on;
    withStream([&](auto& s) { os::holdPartialSegments(beast::get_lowest_layer(s).native_handle(), on); });
  }

  // Moves the sends queued so far to the end of `writes`.
  void takeOutbox() {
    std::lock_guard lock(sendMu);
    for (auto& job : outbox) writes.push_back(std::move(job));
    outbox.clear();
  }

  void pump() {
    if (writing || closed) return;
    if (writes.empty()) {
      std::lock_guard lock(sendMu);
      if (outbox.empty()) {
        ioLooking = false;
        cork(false);
        return;
      }
      for (auto& job : outbox) writes.push_back(std::move(job));
      outbox.clear();
    }
    if (writes.size() > 1) cork(true);
    std::shared_ptr<WriteJob> job = writes.front();
    writing = true;
    job->started = true;
    withStream([&](auto& s) {
      s.binary(job->binary);
      s.async_write(asio::buffer(job->data.data(), job->data.size()), [this, job](error_code ec, std::size_t) {
        writing = false;
        writes.pop_front();
        if (ec) {
          Error e = job->reason ? job->reason
                    : closed    ? errors::wsClosed
                                : errorf("websocket: write: {}", describe(ec));
          closeNow();
          finish(*job, e);
        } else {
          finish(*job, {});
        }
        pump();
      });
    });
  }

  // Stops a write whose time or context ran out.
  void abort(WriteJob& job, Error why) {
    if (job.finished) return;
    if (!job.started) {
      std::erase_if(writes, [&](const auto& j) { return j.get() == &job; });
      return finish(job, std::move(why));
    }
    if (!job.reason) job.reason = std::move(why);
    closeNow();
  }

  void finish(WriteJob& job, Error e) {
    job.finished = true;
    if (job.timer) job.timer->cancel();
    if (job.done) job.done->set_value(std::move(e));
    if (job.counted != 0) release(job.counted);
  }

  // ---- channel sends ----

  SendResult trySend(Message&& m) {
    std::size_t n = m.data.size();
    bool wake = false;
    {
      // `closed` is read under the lock: closeNow empties the outbox under it after setting `closed`,
      // so nothing can be left behind there.
      std::lock_guard lock(sendMu);
      if (closed) return SendResult::closed;
      // The I/O thread only ever lowers `queued`, so a check against a stale value errs on the safe side.
      std::size_t held = queued;
      if (held > lowWaterMark && n > budget - std::min(budget, held)) return SendResult::full;
      auto job = std::make_shared<WriteJob>();
      job->binary = m.binary;
      job->owned = std::move(m.data);
      job->data = job->owned;
      job->counted = n;
      queued += n;
      outbox.push_back(std::move(job));
      wake = !std::exchange(ioLooking, true);
    }
    if (wake) asio::post(io, [this] { pump(); });
    return SendResult::queued;
  }

  void release(std::size_t n) {
    std::size_t before = queued.fetch_sub(n);
    if (before > lowWaterMark && before - n <= lowWaterMark) low.changed();
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_) close();
}

Result<std::unique_ptr<WebSocket>> WebSocket::dial(const Context& ctx, std::string_view url,
                                                   const WebSocketOptions& opt, int* status) {
  if (status) *status = 0;
  os::reuseLargeBlocks();
  auto target = parseUrl(url);
  if (!target) return fail(target.error());
  if (Error e = checkHeaders(opt.headers)) return fail(e);

  auto [dctx, cancel] = withTimeout(ctx, opt.dialTimeout);
  auto failed = [&](const Error& why) { return fail(errorf("websocket: dial {}: {}", target->where, why)); };
  // Why an ended dial ended: the caller's context, or else the dial's own time limit.
  auto endReason = [&] { return ctx.done() ? ctx.err() : errors::timeout; };

  auto endpoints = lookup(dctx, target->host, target->port);
  if (!endpoints) return failed(dctx.done() ? endReason() : endpoints.error());

  auto d = std::make_shared<DialState>();
  d->endpoints = std::move(*endpoints);
  d->target = *target;
  d->headers = opt.headers;
  d->readLimit = opt.readLimit != 0 ? opt.readLimit : WebSocketOptions{}.readLimit;
  std::future<DialOutcome> outcome = d->done.get_future();

  auto impl = std::make_unique<Impl>();
  impl->beat->impl = impl.get();
  impl->clock = &ctx.clock();
  impl->pingInterval = opt.pingInterval;
  impl->idleTimeout = opt.idleTimeout;
  impl->budget = opt.sendBudget;
  impl->lowWaterMark = std::min(opt.sendLowWater, opt.sendBudget);
  try {
    if (target->tls) {
      ssl::context& tls = impl->tlsContext.emplace(ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
      error_code ec;
      tls.set_default_verify_paths(ec);
      if (ec) return failed(errorf("tls: system certificate store: {}", describe(ec)));
      if (!opt.extraCaFile.empty()) {
        tls.load_verify_file(opt.extraCaFile, ec);
        if (ec) return failed(errorf("tls: load {}: {}", opt.extraCaFile, describe(ec)));
      }
      tls.set_verify_mode(ssl::verify_peer);
      auto stream = std::make_unique<TlsStream>(impl->io, tls);
      SSL* conn = stream->next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(conn);
      error_code notIp;
      asio::ip::make_address(target->host, notIp);
      if (notIp) {
        // Names are checked by the chain verification; an IP literal gets no SNI.
        SSL_set_tlsext_host_name(conn, target->host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, target->host.c_str(), 0) != 1) {
          return failed(Error("tls: cannot set the host name to verify"));
        }
      } else if (X509_VERIFY_PARAM_set1_ip_asc(param, target->host.c_str()) != 1) {
        return failed(Error("tls: cannot set the address to verify"));
      }
      impl->ws = std::move(stream);
    } else {
      impl->ws = std::make_unique<PlainStream>(impl->io);
    }
  } catch (const std::exception& e) {
    return failed(Error(e.what()));
  }
  impl->start();

  Impl* raw = impl.get();
  OnDone reg = dctx.onDone([raw, d] {
    d->aborted = true;
    asio::post(raw->io, [raw] { raw->closeNow(); });
  });
  asio::post(raw->io, [raw, d] { raw->withStream([&](auto& s) { raw->dialOn(s, d); }); });
  DialOutcome out = outcome.get();
  reg = OnDone();  // waits for a callback that is running; after this, `aborted` is final

  if (status) *status = out.status;
  if (d->aborted) return failed(endReason());
  if (out.ec == websocket::error::upgrade_declined) {
    return failed(errorf("upgrade refused with HTTP status {}", out.status));
  }
  if (out.ec && out.stage == DialOutcome::tls) {
    if (out.verifyResult != X509_V_OK) {
      return failed(errorf("tls: certificate verify failed: {}", X509_verify_cert_error_string(out.verifyResult)));
    }
    return failed(errorf("tls: {}", describe(out.ec)));
  }
  if (out.ec && out.stage == DialOutcome::upgrade) return failed(errorf("upgrade: {}", describe(out.ec)));
  if (out.ec) return failed(Error(describe(out.ec)));
  asio::post(raw->io, [raw] { raw->startHeartbeat(); });
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

Result<WebSocket::Message> WebSocket::read(const Context& ctx) {
  // Even on a closed connection the read goes through the I/O thread, which knows why it closed.
  if (impl_->reading.exchange(true)) return fail(Error("websocket: read: another read is in progress"));
  std::promise<Result<Message>> p;
  std::future<Result<Message>> result = p.get_future();
  Impl* impl = impl_.get();
  // An ending context closes the connection: a WebSocket read cannot be abandoned halfway and
  // resumed later.
  OnDone reg = ctx.onDone([impl] { asio::post(impl->io, [impl] { impl->closeNow(); }); });
  asio::post(impl->io, [impl, ctx, p = std::move(p)]() mutable { impl->startRead(ctx, std::move(p)); });
  Result<Message> r = result.get();
  impl_->reading = false;
  return r;
}

Error WebSocket::writeText(const Context& ctx, std::string_view text, std::chrono::milliseconds limit) {
  return write(ctx, false, text, limit);
}

Error WebSocket::writeBinary(const Context& ctx, std::string_view bytes, std::chrono::milliseconds limit) {
  return write(ctx, true, bytes, limit);
}

Error WebSocket::write(const Context& ctx, bool binary, std::string_view data, std::chrono::milliseconds limit) {
  if (impl_->closed) return errors::wsClosed;
  if (ctx.done()) return errorf("websocket: write: {}", ctx.err());
  Impl* impl = impl_.get();
  auto job = std::make_shared<WriteJob>();
  job->binary = binary;
  job->data = data;
  job->done.emplace();
  using std::chrono::steady_clock;
  auto now = steady_clock::now();
  if (limit < std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::time_point::max() - now)) {
    job->deadline = now + limit;  // a limit too far away to reach (`unlimited` among them) is none
  }
  std::future<Error> result = job->done->get_future();
  OnDone reg = ctx.onDone([impl, ctx, weak = std::weak_ptr<WriteJob>(job)] {
    asio::post(impl->io, [impl, ctx, weak] {
      if (auto j = weak.lock()) impl->abort(*j, errorf("websocket: write: {}", ctx.err()));
    });
  });
  asio::post(impl->io, [impl, job] { impl->enqueue(job); });
  return result.get();
}

SendResult WebSocket::trySend(Message&& m) { return impl_->trySend(std::move(m)); }

std::size_t WebSocket::queuedBytes() const { return impl_->queued; }

Waitable& WebSocket::lowWater() { return impl_->low; }

void WebSocket::close() {
  if (impl_->closed.exchange(true)) return;
  Impl* impl = impl_.get();
  impl->low.changed();
  asio::post(impl->io, [impl] { impl->closeNow(); });
}

}  // namespace vlm
