#include "agent/jobs/events.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "agent/base/client.h"
#include "agent/base/log.h"
#include "agent/inventory/report.h"
#include "agent/lib/crypto.h"
#include "agent/lib/file.h"
#include "agent/lib/times.h"

namespace vlm {

using namespace std::chrono_literals;

namespace {

using WallClock = std::chrono::system_clock;

struct Sender {
  std::string_view path;
  Clock::duration attemptLimit;
  std::string_view what;  // "script event": the start of the not-delivered line
  std::string_view file;  // "script": the start of its kept answers' file names
};

constexpr std::array<Sender, 6> senders{{
    {"/api/agent/script/event", 20s, "script event", "script"},
    {"/api/agent/apps/event", 30s, "application event", "apps"},
    {"/api/agent/files/event", 30s, "file event", "file"},
    {"/api/agent/updates/event", 30s, "updates event", "updates"},
    {"/api/agent/updates/restart-event", 30s, "restart event", "restart"},
    {"/api/agent/discover/event", 30s, "discovery event", "discover"},
}};

const Sender& senderOf(EventKind kind) { return senders[static_cast<std::size_t>(kind)]; }

constexpr auto keptRetryFirst = 30s;
// A run that outlived its command's window still gets this long to deliver its answer.
constexpr auto keptAtLeast = 1h;

// A kept answer as its file holds it.
struct KeptRecord {
  std::string key;
  std::string name;  // the event's name, for the log
  std::string until;
  bool delivered = false;
  std::string body;  // the event as sent
};
constexpr auto jsonFields(const KeptRecord*) {
  using json::field;
  return std::tuple{field("key", &KeptRecord::key), field("name", &KeptRecord::name), field("until", &KeptRecord::until),
                    field("delivered", &KeptRecord::delivered), field("body", &KeptRecord::body)};
}

// One event waiting for its sender. A kept one names its file and is read from there when it is
// tried, so that large results in back-off do not sit in memory.
struct Pending {
  std::string body;
  std::string name;
  std::string file;  // non-empty: a kept answer
  int failures = 0;
  Clock::time_point due{};
  Clock::duration backoff{};
  bool fresh = true;  // not tried yet in this run
  bool once = false;  // progress: one attempt within progressLimit, a failure ignored
};

constexpr auto progressLimit = 10s;

// A kept answer to try from its file, due at once whatever clock the sender runs on.
Pending keptPending(std::string name, std::string file) {
  Pending p;
  p.name = std::move(name);
  p.file = std::move(file);
  p.backoff = keptRetryFirst;
  return p;
}

// The queue of one kind: a FIFO whose head is tried first (events of one job keep their order), and
// kept answers in back-off, which wait out of line.
struct Outbox {
  std::mutex mu;
  std::deque<Pending> queue;
  std::vector<Pending> retries;
  bool busy = false;
  bool fullLogged = false;
  // Kept answers that sendEvent is writing and queues next: a starting sender's scan of the disk
  // leaves them alone, or they would be posted twice.
  std::vector<std::string> writing;
  Signal changed;
};

std::array<Outbox, 6>& outboxes() {
  static std::array<Outbox, 6> boxes;
  return boxes;
}

Outbox& outboxOf(EventKind kind) { return outboxes()[static_cast<std::size_t>(kind)]; }

// Sent after every step of a sender, for flushEvents.
Signal& progressed() {
  static Signal s;
  return s;
}

std::string keptFile(EventKind kind, std::string_view key) {
  return keptResultsDir() + "/" + std::string(senderOf(kind).file) + "-" + sha256Hex(key).substr(0, 32) + ".json";
}

std::optional<KeptRecord> readKept(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  KeptRecord r;
  if (json::decode(text.str(), r)) return std::nullopt;
  return r;
}

bool pastUntil(const KeptRecord& r, WallClock::time_point now) {
  auto until = parseRFC3339(r.until);
  return !until || now > *until;
}

// The kept answers of one kind on disk.
std::vector<std::string> keptFiles(EventKind kind) {
  std::vector<std::string> files;
  std::string dir = keptResultsDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return files;
  std::string prefix = std::string(senderOf(kind).file) + "-";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix) && name.ends_with(".json")) files.push_back(dir + "/" + std::string(name));
  }
  ::closedir(d);
  return files;
}

// Keeps the folder within its cap: answers past their time go first, then the oldest delivered
// ones, then the oldest.
void pruneKept(EventKind kind, WallClock::time_point now) {
  struct Entry {
    std::string path;
    bool delivered;
    timespec changed;
  };
  std::vector<Entry> entries;
  for (const std::string& path : keptFiles(kind)) {
    auto r = readKept(path);
    if (!r || pastUntil(*r, now)) {
      ::unlink(path.c_str());
      continue;
    }
    struct stat st {};
    ::stat(path.c_str(), &st);
    entries.push_back({path, r->delivered, st.st_mtim});
  }
  if (entries.size() <= keptResultsCap) return;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.delivered != b.delivered) return a.delivered;
    return std::pair(a.changed.tv_sec, a.changed.tv_nsec) < std::pair(b.changed.tv_sec, b.changed.tv_nsec);
  });
  for (std::size_t i = 0; i + keptResultsCap < entries.size(); ++i) ::unlink(entries[i].path.c_str());
}

bool postOnce(const Context& ctx, const Config& config, std::string_view path, Clock::duration limit,
              const std::string& body) {
  auto [attempt, cancel] = withTimeout(ctx, limit);
  PostResult r = postText(attempt, config.server, path, config.token, body, nullptr);
  return !r.err && r.status < 500;
}

// Files a kept answer for back-off (or for a re-offer, at once) unless it is already waiting.
void fileRetry(Outbox& box, Pending p) {
  for (Pending& q : box.queue) {
    if (q.file == p.file) return;
  }
  for (Pending& r : box.retries) {
    if (r.file == p.file) {
      r.due = std::min(r.due, p.due);
      r.fresh = r.fresh || p.fresh;
      return;
    }
  }
  box.retries.push_back(std::move(p));
}

// What a sender does next: the earliest due of the queue's head and the kept answers in back-off.
enum class Pick { none, head, retry };

void markDelivered(const std::string& file) {
  auto r = readKept(file);
  if (!r || r->delivered) return;
  r->delivered = true;
  (void)replaceFile(file, json::encode(*r), 0600);
}

void runSender(const Context& ctx, EventKind kind, const Config& config) {
  const Sender& s = senderOf(kind);
  Outbox& box = outboxOf(kind);
  Clock& clock = ctx.clock();

  pruneKept(kind, clock.wallNow());
  for (const std::string& file : keptFiles(kind)) {
    auto r = readKept(file);
    if (!r || r->delivered) continue;
    std::lock_guard lock(box.mu);
    if (std::find(box.writing.begin(), box.writing.end(), file) != box.writing.end()) continue;
    fileRetry(box, keptPending(r->name, file));
  }

  for (;;) {
    Pending p;
    Pick pick = Pick::none;
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lock(box.mu);
      Clock::time_point now = clock.now();
      auto retry = std::min_element(box.retries.begin(), box.retries.end(),
                                    [](const Pending& a, const Pending& b) { return a.due < b.due; });
      bool headDue = !box.queue.empty() && box.queue.front().due <= now;
      bool retryDue = retry != box.retries.end() && retry->due <= now;
      if (headDue && (!retryDue || box.queue.front().due <= retry->due)) {
        pick = Pick::head;
        p = std::move(box.queue.front());
        box.queue.pop_front();
      } else if (retryDue) {
        pick = Pick::retry;
        p = std::move(*retry);
        box.retries.erase(retry);
      } else {
        if (!box.queue.empty()) next = box.queue.front().due;
        if (retry != box.retries.end() && (!next || retry->due < *next)) next = retry->due;
      }
      box.busy = pick != Pick::none;
    }
    if (pick == Pick::none) {
      progressed().send();
      std::optional<Clock::duration> wait;
      if (next) wait = *next - clock.now();
      if (waitFirst(ctx, {&box.changed}, wait).kind == Woken::done) break;
      continue;
    }

    bool delivered = false;
    bool givenUp = false;
    std::string body = p.body;
    if (!p.file.empty()) {
      auto r = readKept(p.file);
      if (!r || pastUntil(*r, clock.wallNow())) {
        // Gone (an uninstall, a prune) or past its command's time: nothing left to deliver.
        if (r) ::unlink(p.file.c_str());
        givenUp = true;
      } else if (r->delivered) {
        // Taken by the server while this copy waited (a re-offer filed it during the post).
        givenUp = true;
      } else {
        body = r->body;
      }
    }
    if (!givenUp && pick == Pick::head && p.failures == static_cast<int>(std::size(eventRetryWaits))) {
      // The third failure's wait is over.
      logf("{} {} not delivered", s.what, p.name);
      givenUp = p.file.empty();
      if (!givenUp) {
        p.due = clock.now() + p.backoff;
        p.backoff = std::min<Clock::duration>(p.backoff * 2, keptRetryMax);
        p.fresh = false;
        std::lock_guard lock(box.mu);
        fileRetry(box, std::move(p));
      }
    } else if (!givenUp) {
      delivered = postOnce(ctx, config, s.path, p.once ? progressLimit : s.attemptLimit, body);
      if (delivered) {
        if (!p.file.empty()) markDelivered(p.file);
      } else if (ctx.done() || p.once) {
        // Stopping: a kept answer stays on disk for the next start.
      } else if (pick == Pick::head) {
        p.due = clock.now() + eventRetryWaits[p.failures];
        ++p.failures;
        std::lock_guard lock(box.mu);
        box.queue.push_front(std::move(p));
      } else {
        p.due = clock.now() + p.backoff;
        p.backoff = std::min<Clock::duration>(p.backoff * 2, keptRetryMax);
        p.fresh = false;
        std::lock_guard lock(box.mu);
        fileRetry(box, std::move(p));
      }
    }
    {
      std::lock_guard lock(box.mu);
      box.busy = false;
    }
    progressed().send();
    if (ctx.done()) break;
  }

  // What is only in memory goes with the service; kept answers are on disk.
  std::lock_guard lock(box.mu);
  box.queue.clear();
  box.retries.clear();
  box.busy = false;
}

}  // namespace

Event::Event(std::string_view name) : name_(name) { setText("event", name); }

Event& Event::setJSON(std::string_view key, std::string jsonText) {
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = std::move(jsonText);
      return *this;
    }
  }
  members_.emplace_back(std::string(key), std::move(jsonText));
  return *this;
}

Event& Event::setText(std::string_view key, std::string_view text) { return setJSON(key, json::encode(text)); }
Event& Event::setBool(std::string_view key, bool value) { return setJSON(key, value ? "true" : "false"); }
Event& Event::setInt(std::string_view key, std::int64_t value) { return setJSON(key, std::to_string(value)); }

Event& Event::keep(std::string key, std::chrono::system_clock::time_point until) {
  keptKey_ = std::move(key);
  keptUntil_ = until;
  return *this;
}

Event& Event::keep(std::string key, std::string_view expiresAt) {
  return keep(std::move(key), parseRFC3339(expiresAt).value_or(WallClock::time_point{}));
}

std::string Event::encode() const {
  json::Writer w;
  w.beginObject();
  for (const auto& [k, v] : members_) w.key(k).raw(v);
  w.endObject();
  return w.take();
}

std::string keptResultsDir() { return dataPath("job-results"); }

void sendEvent(EventKind kind, const Context& ctx, const Config& config, Event event) {
  (void)config;  // the sender posts with the service's configuration
  Clock& clock = ctx.clock();
  event.setText("sent_at", rfc3339(clock.wallNow()));
  Pending p;
  p.body = event.encode();
  p.name = event.name();
  Outbox& box = outboxOf(kind);
  std::string writing;
  if (!event.keptKey().empty()) {
    auto now = clock.wallNow();
    KeptRecord r{event.keptKey(), event.name(),
                 rfc3339(std::max(event.keptUntil(), now + std::chrono::duration_cast<WallClock::duration>(keptAtLeast))),
                 false, p.body};
    std::string file = keptFile(kind, r.key);
    writing = file;
    {
      std::lock_guard lock(box.mu);
      box.writing.push_back(writing);
    }
    ::mkdir(keptResultsDir().c_str(), 0700);
    if (!replaceFile(file, json::encode(r), 0600)) {
      p.file = file;
      p.body.clear();
      pruneKept(kind, now);
    }
  }
  // Due at once, whatever clock the sender runs on.
  p.due = {};
  p.backoff = keptRetryFirst;
  {
    std::lock_guard lock(box.mu);
    if (!writing.empty()) box.writing.erase(std::find(box.writing.begin(), box.writing.end(), writing));
    if (box.queue.size() < eventQueueCap) {
      box.queue.push_back(std::move(p));
      box.fullLogged = false;
    } else if (!p.file.empty()) {
      fileRetry(box, std::move(p));
    } else {
      if (!box.fullLogged) logf("{}s are coming faster than they can be delivered; some are dropped", senderOf(kind).what);
      box.fullLogged = true;
    }
  }
  box.changed.send();
}

bool resendResult(EventKind kind, std::string_view key) {
  std::string file = keptFile(kind, key);
  auto r = readKept(file);
  if (!r || r->key != key || r->delivered || pastUntil(*r, WallClock::now())) return false;
  Outbox& box = outboxOf(kind);
  {
    std::lock_guard lock(box.mu);
    fileRetry(box, keptPending(r->name, file));
  }
  box.changed.send();
  return true;
}

void startEventSenders(TaskGroup& group, const Config& config) {
  for (std::size_t i = 0; i < senders.size(); ++i) {
    auto kind = static_cast<EventKind>(i);
    group.start(std::string(senders[i].what) + " sender",
                [kind, config](const Context& ctx) { runSender(ctx, kind, config); });
  }
}

bool flushEvents(const Context& ctx) {
  for (;;) {
    bool idle = true;
    for (std::size_t i = 0; i < senders.size(); ++i) {
      Outbox& box = outboxes()[i];
      std::lock_guard lock(box.mu);
      if (box.busy || !box.queue.empty()) idle = false;
      for (const Pending& r : box.retries) {
        if (r.fresh) idle = false;  // left from the last run, or offered again: not tried yet
      }
    }
    if (idle) return true;
    if (waitFirst(ctx, {&progressed()}).kind == Woken::done) return false;
  }
}

void scriptEvent(const Context& ctx, const Config& config, Event event) {
  sendEvent(EventKind::script, ctx, config, std::move(event));
}
void appsEvent(const Context& ctx, const Config& config, Event event) {
  sendEvent(EventKind::apps, ctx, config, std::move(event));
}
void fileEvent(const Context& ctx, const Config& config, Event event) {
  sendEvent(EventKind::file, ctx, config, std::move(event));
}
void updatesEvent(const Context& ctx, const Config& config, Event event) {
  sendEvent(EventKind::updates, ctx, config, std::move(event));
}
void restartEvent(const Context& ctx, const Config& config, Event event) {
  sendEvent(EventKind::restart, ctx, config, std::move(event));
}
void discoverEvent(const Context& ctx, const Config& config, Event event) {
  sendEvent(EventKind::discover, ctx, config, std::move(event));
}

void updatesProgress(const Context&, const Config&, Event event) { progressEvent(EventKind::updates, std::move(event)); }

void progressEvent(EventKind kind, Event event) {
  Pending p;
  p.body = event.encode();
  p.name = event.name();
  p.once = true;
  Outbox& box = outboxOf(kind);
  {
    std::lock_guard lock(box.mu);
    if (box.queue.size() >= eventQueueCap) return;  // worth nothing later
    box.queue.push_back(std::move(p));
  }
  box.changed.send();
}

}  // namespace vlm
