#include "agent/jobs/seen.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "agent/config.h"
#include "agent/lib/file.h"
#include "agent/lib/json.h"

namespace vlm {

namespace {

struct Store {
  std::mutex mu;
  std::optional<std::set<std::string, std::less<>>> keys;  // none until loaded
  std::uint64_t version = 0;                               // grows with every change

  std::mutex fileMu;
  std::uint64_t written = 0;  // the version the file holds
};

Store& store() {
  static Store s;
  return s;
}

std::set<std::string, std::less<>> load(const std::string& path) {
  std::set<std::string, std::less<>> keys;
  auto text = readFile(path);
  if (!text) return keys;
  std::map<std::string, bool> members;
  if (json::decode(*text, members)) return keys;
  for (const auto& [k, v] : members) {
    if (v) keys.insert(k);
  }
  return keys;
}


}  // namespace

std::string seenPath() { return dataPath("script-commands-seen.json"); }

bool alreadySeen(std::string_view key) {
  Store& s = store();
  std::string path = seenPath();
  std::string text;
  std::uint64_t version;
  {
    std::lock_guard lock(s.mu);
    if (!s.keys) s.keys = load(path);
    if (s.keys->contains(key)) return true;
    s.keys->emplace(key);
    if (s.keys->size() > maxSeenKeys) {
      s.keys->clear();
      s.keys->emplace(key);
    }
    json::Writer w;
    w.beginObject();
    for (const auto& k : *s.keys) w.key(k).value(true);
    w.endObject();
    text = w.take();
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

void reloadSeenStore() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.keys.reset();
}

}  // namespace vlm
