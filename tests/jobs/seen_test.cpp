/*
 * Checks the store that remembers which keys were already handled. alreadySeen returns whether a
 * key is known and records it if not, writing the change to a JSON file; reloadSeenStore reads
 * that file again, which stands in for a service restart. The store is shared by the whole
 * process, so the fixture reloads it before and after each test. Times are passed in as arguments,
 * so a fixed now makes expiries exact.
 */
#include "agent/jobs/seen.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "agent/base/config.h"
#include "agent/lib/json.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using testing::AgentDir;

class SeenStore : public ::testing::Test {
 protected:
  // The member dir is built before this body runs, so the data folder and the store are set up
  // inside it.
  SeenStore() {
    EXPECT_FALSE(prepareDataDir());
    reloadSeenStore();
  }
  ~SeenStore() override { reloadSeenStore(); }

  // The file's members in order: key and value (the expiry, or "true").
  std::vector<std::pair<std::string, std::string>> file() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto doc = json::Document::parse(testing::readFile(seenPath()));
    EXPECT_TRUE(doc);
    if (!doc) return out;
    json::Value root = doc->root();
    // Members are read by index to keep the file's order, which tells the oldest key from the
    // newest.
    for (std::size_t i = 0; i < root.size(); ++i) {
      json::Value v = root.memberValue(i);
      out.emplace_back(root.memberKey(i), v.kind() == json::Kind::string ? std::string(v.string()) : v.dump());
    }
    return out;
  }

  AgentDir dir;
};

using Wall = std::chrono::system_clock;
const Wall::time_point now = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(8);
const std::string inAnHour = "2024-05-01T09:00:00Z";

TEST_F(SeenStore, KeysSurviveARestart) {
  EXPECT_EQ(seenPath(), dir.data("script-commands-seen.json"));
  auto expires = now + std::chrono::hours(1);
  EXPECT_FALSE(alreadySeen("cmd-1", expires, now));
  EXPECT_TRUE(alreadySeen("cmd-1", expires, now));
  // A key without an expiry is written as true instead of a time.
  EXPECT_FALSE(alreadySeen("patch:cmd-1", std::nullopt, now));
  EXPECT_EQ(file(), (std::vector<std::pair<std::string, std::string>>{{"cmd-1", inAnHour}, {"patch:cmd-1", "true"}}));
  struct stat st;
  ASSERT_EQ(::stat(seenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  reloadSeenStore();  // as a restarted service
  EXPECT_TRUE(alreadySeen("cmd-1", expires, now));
  EXPECT_TRUE(alreadySeen("patch:cmd-1", expires, now));
  // The prefix is part of the key, so the same ID under "file:" is still new.
  EXPECT_FALSE(alreadySeen("file:cmd-1", expires, now));
}

// A member counts only if it is true or a time that can be read; "yes" and false leave cmd-1
// unknown, as does a file that is not a JSON object.
TEST_F(SeenStore, FilesOfEarlierVersionsAreReadAndDamagedOnesStartEmpty) {
  struct Case {
    std::string text;
    bool seen;
  } cases[] = {
      {"{\"cmd-1\": true, \"patch:cmd-2\": true}", true},  // as earlier versions wrote it
      {"{\"cmd-1\": \"2024-05-01T09:00:00Z\"}", true},
      {"not json", false},
      {"[\"cmd-1\"]", false},
      {"{\"cmd-1\": \"yes\"}", false},
      {"{\"cmd-1\": false}", false},
  };
  for (const auto& c : cases) {
    testing::writeFile(seenPath(), c.text);
    // The store answers from memory, so a file written behind its back takes effect only after a
    // reload.
    reloadSeenStore();
    EXPECT_EQ(alreadySeen("cmd-1", now + std::chrono::hours(1), now), c.seen) << c.text;
  }
}

TEST_F(SeenStore, AFullStoreDropsExpiredKeysFirstThenOnlyTheOldest) {
  // A full store as a file: k0 oldest; k10 and k20 expired a minute ago; k30 of an earlier version.
  json::Writer w;
  w.beginObject();
  for (std::size_t i = 0; i < maxSeenKeys; ++i) {
    w.key("k" + std::to_string(i));
    // true has no expiry, so k30 must survive when expired keys are dropped. k10 and k20 ended at
    // 07:59, a minute before now.
    if (i == 30) w.value(true);
    else w.value(i == 10 || i == 20 ? "2024-05-01T07:59:00Z" : inAnHour);
  }
  w.endObject();
  testing::writeFile(seenPath(), w.take());
  reloadSeenStore();

  auto keys = [&] {
    std::set<std::string> out;
    for (const auto& [k, v] : file()) out.insert(k);
    return out;
  };
  auto expires = now + std::chrono::hours(1);
  EXPECT_FALSE(alreadySeen("new-1", expires, now));
  std::set<std::string> held = keys();
  // Two expired keys go and one new key comes: maxSeenKeys - 2 + 1. This leaves one free place,
  // which new-2 fills without pushing anything out.
  EXPECT_EQ(held.size(), maxSeenKeys - 1);
  EXPECT_FALSE(held.contains("k10"));
  EXPECT_FALSE(held.contains("k20"));
  EXPECT_TRUE(held.contains("k0"));
  EXPECT_TRUE(held.contains("k30"));
  EXPECT_EQ(file().back().first, "new-1");

  // Full again, nothing expired: each new key pushes out only the oldest one.
  EXPECT_FALSE(alreadySeen("new-2", expires, now));
  EXPECT_EQ(keys().size(), maxSeenKeys);
  EXPECT_FALSE(alreadySeen("new-3", expires, now));
  held = keys();
  EXPECT_EQ(held.size(), maxSeenKeys);
  // new-3 finds the store full with nothing expired, so k0 goes and k1 becomes the oldest.
  EXPECT_FALSE(held.contains("k0"));
  EXPECT_TRUE(held.contains("k1"));
  EXPECT_TRUE(alreadySeen("k1", expires, now));
  EXPECT_TRUE(alreadySeen("new-1", expires, now));
  reloadSeenStore();
  EXPECT_TRUE(alreadySeen("k1", expires, now));
  EXPECT_TRUE(alreadySeen("new-3", expires, now));
  // Asked last because the question itself records k0 again, and in a full store that pushes out
  // the oldest key, k1.
  EXPECT_FALSE(alreadySeen("k0", expires, now));
}

TEST_F(SeenStore, ARefusalIsAnsweredOnceAndNeverTouchesTheStore) {
  EXPECT_FALSE(alreadySeen("kept", now + std::chrono::hours(1), now));
  std::string before = testing::readFile(seenPath());
  // This makes maxSeenKeys + 1 different refusals, one more than the store could hold, so "kept"
  // would be lost if they shared its space.
  for (std::size_t i = 0; i <= maxSeenKeys; ++i) EXPECT_TRUE(firstRefusal("bad-" + std::to_string(i)));
  // The newest refusal is still remembered. It is checked before bad-0, since asking about a
  // forgotten key remembers it anew.
  EXPECT_FALSE(firstRefusal("bad-" + std::to_string(maxSeenKeys)));
  EXPECT_TRUE(firstRefusal("bad-0")) << "the oldest refusal is forgotten first";
  EXPECT_EQ(testing::readFile(seenPath()), before);
  EXPECT_TRUE(alreadySeen("kept", now + std::chrono::hours(1), now));
}

}  // namespace
}  // namespace vlm
