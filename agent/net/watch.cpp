/*
 * Checks hosts, ports and web pages from a watch list in the background and keeps the latest
 * answers. setWatch stores the list; watched returns the stored results at once and, when a run is
 * due, starts a task with its own copy of the list. That task probes without holding the lock and
 * takes it only to store what it found. Failed probes become outcomes with a sentence of
 * explanation, so one bad target does not stop the rest. A generation number ties each run to its
 * list, and results for a replaced list are dropped.
 */
#include "agent/net/watch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <memory>

#include "agent/lib/fd.h"
#include "agent/lib/os.h"
#include "agent/lib/text.h"

namespace vlm {

using namespace std::chrono_literals;

namespace {

// The target becomes an argument of the ping command, where a leading hyphen would be read as an
// option. Only letters, digits, dots, colons and hyphens pass, so an address with a zone such as
// fe80::1%eth0 is refused. 253 is the longest host name DNS allows in text form.
bool pingTargetForm(std::string_view t) {
  if (t.empty() || t.size() > 253 || t.front() == '-') return false;
  for (char c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The reply line of a ping, in any case: "ttl=", "time=" or "time<".
bool pingReplied(std::string_view out) {
  std::string low = toLower(out);
  return low.find("ttl=") != std::string::npos || low.find("time=") != std::string::npos ||
         low.find("time<") != std::string::npos;
}

// The shorter of the limit and the time the context has left: a 10 s limit with 3 s left gives
// 3000 ms. A context without a deadline leaves the limit as it is.
std::chrono::milliseconds limitWithin(const Context& ctx, std::chrono::milliseconds limit) {
  if (auto left = ctx.remaining()) return std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  return limit;
}

// Connects to one resolved address within `limit`.
Error connectWithin(const addrinfo* ai, std::chrono::milliseconds limit) {
  Fd s = os::makeSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (!s) return Error("socket: " + os::errorText(errno));
  ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK);
  // The socket is non-blocking, so that the wait is bounded by the poll below and not by the
  // system's own, much longer connect timeout. Some connections still succeed at once.
  if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) return {};
  // EINPROGRESS is the normal answer of a non-blocking connect; anything else is a real failure.
  if (errno != EINPROGRESS) return Error("connect: " + os::errorText(errno));
  pollfd p{s.get(), POLLOUT, 0};
  int n;
  do n = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (n < 0 && errno == EINTR);
  if (n == 0) return errors::timeout;
  // A writable socket only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
  // otherwise the error number, such as that of a refused connection.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Error("connect: " + os::errorText(err));
  return {};
}

// Days until the not-after moment of the first certificate of the chain curl saw, truncated toward
// zero; none when there was no TLS or no certificate.
std::optional<std::int64_t> certDaysOf(CURL* h) {
  // The list belongs to the curl handle, so this must run before the handle is cleaned up. It is
  // filled only when CURLOPT_CERTINFO was set before the transfer.
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1) return std::nullopt;
  for (curl_slist* f = info->certinfo[0]; f; f = f->next) {
    std::string_view line(f->data);
    if (!line.starts_with("Cert:")) continue;
    line.remove_prefix(5);
    // The BIO reads straight from curl's text without copying it. Both pointers free their object
    // on every return path.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(line.data(), static_cast<int>(line.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return std::nullopt;
    int days = 0, secs = 0;
    // A null start time stands for now, so an expired certificate gives negative values.
    if (!ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert.get()))) return std::nullopt;
    double hours = (static_cast<double>(days) * 86400 + secs) / 3600.0;
    // 36 hours left give 1 and 36 hours past expiry give -1; less than a day either way gives 0.
    return static_cast<std::int64_t>(std::trunc(hours / 24));
  }
  return std::nullopt;
}

struct WebTransfer {
  // Borrowed; the context must last until the transfer has ended.
  const Context* ctx;
  std::string body;
  bool full = false;  // the body reached its limit; the rest was not read
};

// The body never grows past webBodyLimit, so `room` cannot wrap. With 1,048,000 bytes stored and
// 1,000 arriving, 576 are kept and the transfer stops. A body of exactly the limit is not marked
// full.
std::size_t onWebData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<WebTransfer*>(user);
  std::size_t len = size * n;
  std::size_t room = webBodyLimit - t->body.size();
  t->body.append(data, std::min(room, len));
  if (len > room) {
    t->full = true;
    return 0;  // stops the transfer: enough has been read
  }
  return len;
}

// A nonzero result makes curl abort, so an ending context also cuts short a transfer that is
// waiting for data.
int onWebProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<WebTransfer*>(user)->ctx->done() ? 1 : 0;
}

}  // namespace

std::string shortErr(const Error& e) {
  std::string msg = e.message();
  auto at = msg.rfind(": ");
  if (at != std::string::npos) msg = msg.substr(at + 2);
  if (msg.size() > shortErrMax) msg.resize(shortErrMax);
  return msg;
}

ProbeOutcome pingOnce(const Context& ctx, Runner& runner, std::string_view target) {
  if (!pingTargetForm(target)) return {false, "Not a host name or address.", {}};
  RunOptions how;
  how.withStderr = true;
  how.limit = 10s;  // ping itself gives up after two seconds
  RunResult r = runner.runTool(ctx, "ping", {"-c", "1", "-W", "2", std::string(target)}, how);
  // Needs both a run without error and a reply line in the output. A ping that could not be
  // started therefore reads the same as a silent host.
  if (!r.err && pingReplied(r.out)) return {true, "Replied to ping.", {}};
  return {false, "No reply to ping.", {}};
}

std::string probeAddress(std::string_view target, std::int64_t port) {
  if (target.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", target, port);
  return fmt::format("{}:{}", target, port);
}

ProbeOutcome portOnce(const Context& ctx, std::string_view target, std::int64_t port) {
  // Also catches 0, the value a probe has when its list entry names no port.
  if (port < 1 || port > 65535) return {false, "No port given.", {}};
  std::string address = probeAddress(target, port);
  // The host part of the address as written: without the brackets of an IPv6 form.
  std::string host(target);
  addrinfo hints{};
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  Error err;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    err = errorf("dial tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc));
  } else {
    // One deadline for all addresses together: if the first uses up 2 of 5 seconds, the next has 3
    // left.
    auto until = std::chrono::steady_clock::now() + limitWithin(ctx, portProbeLimit);
    // Stands only when the lookup gives an empty list; otherwise the loop replaces it, and the
    // last failure is the one reported.
    err = Error("dial tcp " + address + ": no address");
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        err = errorf("dial tcp {}: {}", address, errors::timeout);
        break;
      }
      Error e = connectWithin(ai, left);
      if (!e) {
        err = {};
        break;
      }
      err = errorf("dial tcp {}: {}", address, e);
    }
    ::freeaddrinfo(found);
  }
  if (!err) return {true, fmt::format("Port {} answered.", port), {}};
  return {false, fmt::format("Port {}: {}.", port, shortErr(err)), {}};
}

ProbeOutcome webOnce(const Context& ctx, std::string_view url, std::string_view keyword) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return {false, "Not a web address.", {}};
  // A static is initialised once even when several threads arrive together, so curl's global setup
  // is not repeated.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(ready ? curl_easy_init() : nullptr, curl_easy_cleanup);
  if (!h) return {false, "Not a web address.", {}};
  std::string u(url);
  // curl keeps only pointers to this and to the error buffer, so both must live until the transfer
  // is over.
  WebTransfer t{&ctx, {}, false};
  char errText[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, u.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Vellmor-Monitor/1");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limitWithin(ctx, webProbeLimit).count()));
  // A redirect is itself the answer: a 302 counts as available, wherever it leads.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWebData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // curl calls the progress function only when this is off; without it an ending context would go
  // unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onWebProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errText);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) return {false, "Not a web address.", {}};
  // Stopping at the body limit makes curl report a write error. Together with `full` that is a
  // success, as the page did answer.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.full)) {
    Error e(errText[0] ? errText : curl_easy_strerror(rc));
    return {false, "Could not connect: " + shortErr(e) + ".", {}};
  }
  ProbeOutcome out;
  // Read before the status is judged, so a page that answers 500 still reports its certificate.
  out.certDays = certDaysOf(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    out.detail = fmt::format("Answered {}.", status);
    return out;
  }
  // Redirects are exempt from the keyword, since their body is not the page itself. Only the part
  // of the body that was kept is searched.
  if (!keyword.empty() && status < 300 && t.body.find(keyword) == std::string::npos) {
    out.detail = fmt::format("Answered {}, but {} is not on the page.", status, quote(keyword));
    return out;
  }
  out.ok = true;
  out.detail = fmt::format("Answered {}.", status);
  return out;
}

std::vector<ProbeResult> runProbes(const Context& ctx, Runner& runner, const std::vector<Probe>& probes) {
  std::vector<ProbeResult> out;
  for (const Probe& p : probes) {
    // An ending service does not wait for the rest.
    if (out.size() == maxProbes || ctx.done()) break;
    // Taken from the context's clock, as is the end, so the measured time follows that clock.
    auto started = ctx.clock().now();
    ProbeOutcome o;
    if (p.kind == "ping") o = pingOnce(ctx, runner, p.target);
    else if (p.kind == "port") o = portOnce(ctx, p.target, p.port);
    else if (p.kind == "website") o = webOnce(ctx, p.target, p.keyword);
    else o = {false, "Unknown kind of check.", {}};
    // Unknown kinds get a result too, and the id lets the receiver match it to its probe.
    ProbeResult r;
    r.id = p.id;
    r.ok = o.ok;
    r.detail = std::move(o.detail);
    r.cert_days = o.certDays;
    r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().now() - started).count();
    out.push_back(std::move(r));
  }
  return out;
}

// Gives one hit per rule, under the rule's key, so no rule goes unanswered.
std::pair<std::vector<Service>, std::vector<EventHit>> readWatched(const std::vector<std::string>&,
                                                                  const std::vector<EventRule>& rules) {
  std::vector<EventHit> hits;
  for (const EventRule& r : rules) {
    EventHit h;
    h.key = r.key;
    h.error = "Event logs exist on Windows only.";
    hits.push_back(std::move(h));
  }
  return {{}, std::move(hits)};
}

// `mu` guards everything here except `runner`, which is a reference set once and used by runs
// without the lock.
struct Watcher::State {
  Runner& runner;
  std::mutex mu;
  WatchSpec wanted;
  // Starts as the encoding of an empty list, so a first setWatch with nothing in it counts as no
  // change.
  std::string printed = json::encode(WatchSpec{});
  std::uint64_t generation = 0;  // a run for a replaced list stores nothing
  // Holds the start of the last run, not its end; without a value the next watched call may start
  // one at once.
  std::optional<Clock::time_point> lastRun;
  bool running = false;
  WatchResults results;
};

Watcher::Watcher(TaskGroup& tasks, Runner& runner) : tasks_(tasks), state_(std::make_shared<State>(runner)) {}

void Watcher::setWatch(const json::Raw& raw) {
  WatchSpec wanted;
  // A list that does not read counts as none, like an absent one.
  if (!raw.text.empty() && json::decode(raw.text, wanted, {.lenient = true})) wanted = {};
  std::string printed = json::encode(wanted);
  State& s = *state_;
  std::lock_guard lock(s.mu);
  // Compares the lists as encoded again from the decoded fields, so a change of spacing alone does
  // not throw the results away.
  if (printed == s.printed) return;
  s.wanted = std::move(wanted);
  s.printed = std::move(printed);
  // `running` stays as it is: a run for the old list still blocks a new one until it ends. With
  // lastRun cleared, the next watched call after that starts a run without waiting out the gap.
  ++s.generation;
  s.lastRun.reset();
  s.results = {};
}

WatchResults Watcher::watched() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  // Copied before any start, so the answers of a run started here show up in a later call.
  WatchResults now = s.results;
  auto at = tasks_.context().clock().now();
  // The comparison includes equality, so a run is due only after more than 300 seconds.
  if (s.running || s.wanted.empty() || (s.lastRun && at - *s.lastRun <= watchRunGap)) return now;
  // Set under the lock and before the start, so two callers cannot both start a run.
  s.running = true;
  s.lastRun = at;
  // The task holds the shared state and copies of the list and generation, and does not touch the
  // watcher itself. The lock is still held here and the task takes it too, so the task must run on
  // another thread.
  bool started = tasks_.start("watch run", [state = state_, wanted = s.wanted, gen = s.generation](const Context& ctx) {
    auto [services, hits] = readWatched(wanted.services, wanted.events);
    std::vector<ProbeResult> probes = runProbes(ctx, state->runner, wanted.probes);
    std::lock_guard l(state->mu);
    // Cleared before the generation check; a dropped run would otherwise block all later ones.
    state->running = false;
    if (gen != state->generation) return;  // the list changed meanwhile: these answer the old one
    // An empty list is stored as no value, for all three kinds of result.
    state->results.services = services.empty() ? std::nullopt : std::optional(std::move(services));
    state->results.events = hits.empty() ? std::nullopt : std::optional(std::move(hits));
    state->results.probes = probes.empty() ? std::nullopt : std::optional(std::move(probes));
  });
  // No task will clear the flag in this case, so it is taken back here.
  if (!started) s.running = false;
  return now;
}

}  // namespace vlm
