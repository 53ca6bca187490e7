#include "agent/jobs/seen.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "agent/base/config.h"
#include "agent/lib/file.h"
#include "agent/lib/json.h"
#include "agent/lib/times.h"

namespace vlm {

namespace {

using WallTime = std::chrono::system_clock::time_point;

struct Entry {
  std::optional<WallTime> expires;  // none: not known (written by an earlier version)
  std::uint64_t order = 0;          // grows with every key taken; the smallest is the oldest
};

using Keys = std::map<std::string, Entry, std::less<>>;

struct Store {
  std::mutex mu;
  std::optional<Keys> keys;  // none until loaded
  std::uint64_t nextOrder = 0;
  std::uint64_t version = 0;  // grows with every change

  // Refused keys, newest last, at most maxSeenKeys.
  std::set<std::string, std::less<>> refused;
  std::deque<std::string> refusedOrder;

  std::mutex fileMu;
  std::uint64_t written = 0;  // the version the file holds
};

Store& store() {
  static Store s;
  return s;
}

// A missing or unreadable file, or one that is not a JSON object, starts an empty set. Members
// whose value is neither true nor a time stamp are left out.
void load(Store& s, const std::string& path) {
  s.keys.emplace();
  s.nextOrder = 0;
  auto text = readFile(path);
  if (!text) return;
  auto doc = json::Document::parse(*text);
  if (!doc || doc->root().kind() != json::Kind::object) return;
  json::Value root = doc->root();
  for (std::size_t i = 0; i < root.size(); ++i) {
    json::Value v = root.memberValue(i);
    Entry e;
    if (v.kind() == json::Kind::string) {
      e.expires = parseRFC3339(v.string());
      if (!e.expires) continue;
    } else if (v.kind() != json::Kind::boolean || !v.boolean()) {
      continue;
    }
    e.order = s.nextOrder++;
    s.keys->insert_or_assign(std::string(root.memberKey(i)), e);
  }
}

// Makes room for one more key: expired commands first, else the oldest key.
void makeRoom(Keys& keys, WallTime now) {
  if (keys.size() < maxSeenKeys) return;
  // The file keeps whole seconds; a second of grace keeps a command that is still valid.
  std::erase_if(keys, [&](const auto& kv) {
    return kv.second.expires && *kv.second.expires + std::chrono::seconds(1) < now;
  });
  while (keys.size() >= maxSeenKeys) {
    auto oldest = keys.begin();
    for (auto it = keys.begin(); it != keys.end(); ++it)
      if (it->second.order < oldest->second.order) oldest = it;
    keys.erase(oldest);
  }
}

std::string encode(const Keys& keys) {
  std::vector<std::pair<std::uint64_t, Keys::const_iterator>> inOrder;
  inOrder.reserve(keys.size());
  for (auto it = keys.begin(); it != keys.end(); ++it) inOrder.emplace_back(it->second.order, it);
  std::sort(inOrder.begin(), inOrder.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Writer w;
  w.beginObject();
  for (const auto& [order, it] : inOrder) {
    w.key(it->first);
    if (it->second.expires) w.value(rfc3339(*it->second.expires));
    else w.value(true);
  }
  w.endObject();
  return w.take();
}

}  // namespace

std::string seenPath() { return dataPath("script-commands-seen.json"); }

bool alreadySeen(std::string_view key, std::optional<WallTime> expires, WallTime now) {
  Store& s = store();
  std::string path = seenPath();
  std::string text;
  std::uint64_t version;
  {
    std::lock_guard lock(s.mu);
    if (!s.keys) load(s, path);
    if (s.keys->contains(key)) return true;
    makeRoom(*s.keys, now);
    s.keys->emplace(std::string(key), Entry{expires, s.nextOrder++});
    text = encode(*s.keys);
    version = ++s.version;
  }
  // The set's lock is not held for the disk; the file lock keeps an older snapshot from landing
  // after a newer one. A write error is ignored: the set in memory still protects this run.
  std::lock_guard lock(s.fileMu);
  if (version > s.written) {
    // Replaced whole, so that a crash mid-write cannot leave a torn file (which would read as
    // empty and let old commands run again).
    (void)replaceFile(path, text, 0600);
    s.written = version;
  }
  return false;
}

bool firstRefusal(std::string_view key) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  if (!s.refused.emplace(key).second) return false;
  s.refusedOrder.emplace_back(key);
  if (s.refusedOrder.size() > maxSeenKeys) {
    s.refused.erase(s.refusedOrder.front());
    s.refusedOrder.pop_front();
  }
  return true;
}

void reloadSeenStore() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.keys.reset();
  s.refused.clear();
  s.refusedOrder.clear();
}

}  // namespace vlm
