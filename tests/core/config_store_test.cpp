/*
 * Checks that a configuration snapshot never changes once taken, and that an update replaces it as
 * a whole, also for readers on other threads.
 */
#include "agent/base/config_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace vlm {
namespace {

TEST(ConfigStore, AnUpdatePublishesANewSnapshotAndLeavesTheTakenOneAsItWas) {
  ConfigStore store(Config{"https://a.example.com", "dev", "tok", false, ""});
  std::shared_ptr<const Config> before = store.snapshot();
  std::shared_ptr<const Config> after = store.update([](Config& c) {
    c.uninstall_locked = true;
    c.uninstall_code_hash = "abc";
  });
  EXPECT_FALSE(before->uninstall_locked);
  EXPECT_EQ(before->uninstall_code_hash, "");
  // This compares the pointers, so update has to return the very object that it published.
  EXPECT_EQ(store.snapshot(), after);
  EXPECT_TRUE(after->uninstall_locked);
  EXPECT_EQ(after->uninstall_code_hash, "abc");
  EXPECT_EQ(after->token, "tok");  // what the change did not touch carries over
}

// Both fields start equal and are changed together in each update. A reader that finds them
// different has seen half an update and counts it as torn.
TEST(ConfigStore, ReadersOnOtherThreadsSeeEachSnapshotWhole) {
  ConfigStore store(Config{"s", "0", "0", false, ""});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!done) {
      auto c = store.snapshot();
      if (c->device_id != c->token) ++torn;
    }
  });
  for (int i = 1; i <= 2000; ++i) {
    store.update([i](Config& c) {
      c.device_id = std::to_string(i);
      c.token = std::to_string(i);
    });
  }
  // The reader loops until this is set, so it has to come before the join.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(store.snapshot()->token, "2000");
}

}  // namespace
}  // namespace vlm
