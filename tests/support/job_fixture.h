// What the job tests share: a command key made for the test, signed commands, a data directory,
// and a server on 127.0.0.1 that records the events it receives.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/log.h"
#include "agent/inventory/report.h"
#include "agent/jobs/envelope.h"
#include "agent/jobs/events.h"
#include "agent/jobs/seen.h"
#include "agent/lib/crypto.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_key.h"
#include "tests/support/test_server.h"

namespace vlm::testing {

// An Ed25519 key pair made at run time; while it lives, it is the agent's command key.
class TestSigner : public TestKey {
 public:
  TestSigner() { setCommandKey(publicKey()); }
  ~TestSigner() { setCommandKey(""); }

  template <class Cmd>
  Cmd signed_(Cmd c) const {
    c.server_signature = sign(signedBytes(c));
    return c;
  }
};

using WallClock = std::chrono::system_clock;

inline std::string stamp(WallClock::time_point t) { return rfc3339(t); }

inline constexpr const char* deviceID = "dev-1";

// Valid commands for deviceID, before signing, within their window at `now`.
inline ScriptCommand scriptCommand(std::string_view body, WallClock::time_point now = WallClock::now()) {
  ScriptCommand c;
  c.type = "agent.script.command";
  c.schema_version = 1;
  c.command_id = "cmd-1";
  c.run_id = "run-1";
  c.run_target_id = "rt-1";
  c.device_id = deviceID;
  c.language = "bash";
  c.code = base64(body);
  c.content_sha256 = sha256Hex(body);
  c.run_as = "system";
  c.timeout_seconds = 30;
  c.not_before_utc = stamp(now - std::chrono::minutes(1));
  c.expires_at_utc = stamp(now + std::chrono::hours(1));
  return c;
}

inline AppsCommand appsCommand(std::string action, WallClock::time_point now = WallClock::now()) {
  AppsCommand c;
  c.type = "agent.apps.command";
  c.command_id = "apps-cmd-1";
  c.target_id = "apps-target-1";
  c.device_id = deviceID;
  c.action = std::move(action);
  if (c.action == "remove") {
    c.product_code = "{12345678-ABCD-ef01-2345-6789ABCDEF01}";
  } else {
    c.package_id = "Vendor.Tool";
    c.version = "1.2.3";
  }
  c.not_before_utc = stamp(now - std::chrono::minutes(1));
  c.expires_at_utc = stamp(now + std::chrono::hours(1));
  return c;
}

inline FileCommand fileCommand(std::string_view content, WallClock::time_point now = WallClock::now()) {
  FileCommand c;
  c.type = "agent.file.run";
  c.command_id = "file-cmd-1";
  c.run_id = "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  c.device_id = deviceID;
  c.file_id = "file-1";
  c.sha256 = sha256Hex(content);
  c.size = static_cast<std::int64_t>(content.size());
  c.name = "setup.exe";
  c.args = {"/quiet", "--mode=silent"};
  c.not_before_utc = stamp(now - std::chrono::minutes(1));
  c.expires_at_utc = stamp(now + std::chrono::hours(1));
  return c;
}

inline PatchCommand patchCommand(std::vector<std::string> items, WallClock::time_point now = WallClock::now()) {
  PatchCommand c;
  c.type = "agent.patch.command";
  c.command_id = "patch-cmd-1";
  c.target_id = "patch-target-1";
  c.device_id = deviceID;
  c.kind = "mac";
  c.items = std::move(items);
  c.not_before_utc = stamp(now - std::chrono::minutes(1));
  c.expires_at_utc = stamp(now + std::chrono::hours(1));
  return c;
}

inline UpdatesCommand updatesCommand(WallClock::time_point now = WallClock::now()) {
  UpdatesCommand c;
  c.type = "agent.updates.command";
  c.command_id = "updates-cmd-1";
  c.target_id = "updates-target-1";
  c.device_id = deviceID;
  c.update_ids = {"6f1c2b9e-0d4a-4f3e-9b2c-7a8d1e0f3c4b"};
  c.not_before_utc = stamp(now - std::chrono::minutes(1));
  c.expires_at_utc = stamp(now + std::chrono::hours(1));
  return c;
}

inline RestartPrompt restartPrompt(WallClock::time_point deadline, WallClock::time_point now = WallClock::now()) {
  RestartPrompt c;
  c.type = "agent.restart.prompt";
  c.prompt_id = "prompt-1";
  c.device_id = deviceID;
  c.reason = "Finish the approved updates";
  c.deadline_utc = stamp(deadline);
  c.defers_max = 3;
  c.defers_used = 2;
  c.expires_at_utc = stamp(now + std::chrono::hours(1));
  return c;
}

inline DiscoverCommand discoverCommand(WallClock::time_point now = WallClock::now()) {
  DiscoverCommand c;
  c.type = "agent.discover.command";
  c.command_id = "disc-cmd-1";
  c.job_id = "job-1";
  c.device_id = deviceID;
  c.snmp = true;
  c.not_before_utc = stamp(now - std::chrono::minutes(1));
  c.expires_at_utc = stamp(now + std::chrono::hours(1));
  return c;
}

// One event the server received.
struct Posted {
  std::string path;
  std::shared_ptr<json::Document> doc;

  std::optional<json::Value> get(std::string_view key) const { return doc->root().get(key); }
  bool has(std::string_view key) const { return get(key).has_value(); }
  std::string str(std::string_view key) const {
    auto v = get(key);
    return v && v->kind() == json::Kind::string ? std::string(v->string()) : std::string();
  }
  std::optional<std::int64_t> integer(std::string_view key) const {
    std::int64_t n;
    auto v = get(key);
    if (v && v->toInt64(n)) return n;
    return std::nullopt;
  }
  std::optional<bool> flag(std::string_view key) const {
    auto v = get(key);
    if (v && v->kind() == json::Kind::boolean) return v->boolean();
    return std::nullopt;
  }
  std::string event() const { return str("event"); }
};

// A data directory, a recording server, a command key, a fresh seen store, the job group and the
// event senders for each test; every job and sender has ended before the server goes.
class JobsTest : public ::testing::Test {
 protected:
  JobsTest() : config{server.base(), deviceID, "device-token", false, ""} {
    EXPECT_FALSE(prepareDataDir());
    logToFile();
    reloadSeenStore();
    startEventSenders(senders, config);
  }

  // Waits until the senders have posted what they were given so far.
  void awaitEvents() {
    auto [limited, cancel] = withTimeout(Context::root(Clock::real()), std::chrono::seconds(60));
    EXPECT_TRUE(flushEvents(limited));
  }

  // Waits until every job has ended and the senders have posted what the jobs gave them.
  void awaitJobs() {
    EXPECT_TRUE(jobs.wait(Context::root(Clock::real())));
    awaitEvents();
  }

  // The events the server received, once the senders have posted what they were given so far.
  std::vector<Posted> events() const {
    auto [limited, cancel] = withTimeout(Context::root(Clock::real()), std::chrono::seconds(60));
    EXPECT_TRUE(flushEvents(limited));
    std::vector<Posted> out;
    for (const auto& r : server.seen()) {
      if (r.method != "POST") continue;
      auto doc = json::Document::parse(r.body);
      if (!doc) continue;
      out.push_back({r.path, std::make_shared<json::Document>(std::move(*doc))});
    }
    return out;
  }

  std::vector<Posted> eventsNamed(std::string_view name) const {
    std::vector<Posted> out;
    for (auto& e : events()) {
      if (e.event() == name) out.push_back(e);
    }
    return out;
  }

  // Waits (on the server's requests, at most `limit`) for an event of this name.
  std::optional<Posted> awaitEvent(std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t n = server.seen().size();
      for (auto& e : events()) {
        if (e.event() == name) return e;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
      server.awaitRequests(n + 1, left);
    }
  }

  std::string log() const { return readFile(dataPath("agent.log")); }

  AgentDir dir;
  TestServer server;
  TestSigner signer;
  Config config;
  TaskGroup senders{Context::root(Clock::real())};
  TaskGroup jobs{Context::root(Clock::real())};
};

// Puts a folder first on the search path for the test's lifetime.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& dir) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// While alive, orphans of the processes this test starts come to this process (the machine's first
// process does not reap them), and are reaped at the end. Use it only while no job task runs, so
// that no other waiter loses its child.
class OrphanReaper {
 public:
  OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OrphanReaper() {
    reapAll();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  // Reaps every child that is left; each was killed, so none of them waits long.
  static void reapAll() {
    int st;
    while (::waitpid(-1, &st, 0) > 0 || errno == EINTR) {
    }
  }
};

// Writes an executable shell script.
inline void writeTool(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace vlm::testing
