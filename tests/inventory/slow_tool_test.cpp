// Real tool runs: small scripts stand in for the Mac's tools, and one of them never answers. It is
// killed at its limit and only its own fields stay empty.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "agent/inventory/collect.h"
#include "agent/base/fake_sysinfo.h"
#include "tests/inventory/fake_runner.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// Runs the script named like the tool (its base name) from a folder, with every limit divided by
// `shrink` so that a tool running past its limit costs the test a fraction of a second.
class ScriptRunner final : public Runner {
 public:
  ScriptRunner(fs::path dir, int shrink) : dir_(std::move(dir)), shrink_(shrink) {}
  RunResult runTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& how) override {
    RunOptions shrunk = how;
    if (how.limit) shrunk.limit = *how.limit / shrink_;
    return systemRunner().runTool(ctx, (dir_ / fs::path(program).filename()).string(), args, shrunk);
  }

 private:
  fs::path dir_;
  int shrink_;
};

class SlowTool : public ::testing::Test {
 protected:
  // A fresh folder of tools that all answer.
  void prepare() {
    if (!dir.empty()) fs::remove_all(dir);
    char tmpl[] = "/tmp/vlm-tools-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    script("scutil", "echo 'Test Mac'");
    script("system_profiler", "cat '" + data("system_profiler_m2.txt") + "'");
    script("socketfilterfw", "echo 'Firewall is enabled. (State = 1)'");
    script("sw_vers",
           "case \"$1\" in -productName) echo macOS;; -productVersion) echo 14.5;; -buildVersion) echo 23F79;; "
           "esac");
    script("uname", "echo arm64");
    script("defaults", "echo 1");
    script("stat", "echo jane");
    script("fdesetup", "echo 'FileVault is On.'");
    script("softwareupdate", "cat '" + data("softwareupdate_two.txt") + "'");
    script("networksetup", "cat '" + data("networksetup_ports.txt") + "'");
    script("pmset", "cat '" + data("pmset_desktop.txt") + "'");
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  static std::string data(const char* name) { return std::string(VELLMOR_TEST_DATA) + "/" + name; }

  void script(const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Replaces the tool with one that records its process ID and then never answers.
  void hang(const std::string& name) { script(name, "echo $$ > '" + (dir / "hung.pid").string() + "'\nexec sleep 60"); }

  pid_t hungPid() {
    std::ifstream in(dir / "hung.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  fs::path dir;
};

TEST_F(SlowTool, AllToolsAnswering) {
  prepare();
  ScriptRunner runner(dir, 20);
  Extras x = readExtras(Context::background(), runner);
  EXPECT_EQ(x.model, "MacBook Pro");
  EXPECT_EQ(x.product, "macOS 14.5");
  EXPECT_EQ(x.console_user, "jane");
  EXPECT_EQ(x.patch.size(), 7u);
}

struct HungCase {
  const char* tool;
  std::function<void(const Report&)> check;
};

TEST_F(SlowTool, AHungToolIsKilledAndLeavesOnlyItsFieldsEmpty) {
  const HungCase cases[] = {
      {"system_profiler",
       [](const Report& r) {
         EXPECT_EQ(r.manufacturer, "");
         EXPECT_EQ(r.model, "");
         EXPECT_EQ(r.serial_number, "");
         EXPECT_EQ(r.last_user, "jane");
       }},
      {"stat",
       [](const Report& r) {
         EXPECT_EQ(r.last_user, "");
         EXPECT_EQ(r.model, "MacBook Pro");
         EXPECT_EQ(r.serial_number, "K7Q2M4XW9T");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    prepare();
    hang(c.tool);
    ScriptRunner runner(dir, 20);
    FakeSysInfo sys;
    FakeClock clock;
    ChangeFlags flags;
    collector col(CollectorParts{&sys, &runner, &clock, &flags, {}});
    Report r = col.collect(std::chrono::milliseconds(0));

    c.check(r);
    // Everything else is there.
    EXPECT_EQ(r.hostname, "Test Mac");
    EXPECT_EQ(r.os, "macOS 14.5");
    ASSERT_TRUE(r.firewall.has_value());
    EXPECT_EQ(r.firewall->enabled, true);
    ASSERT_EQ(r.volumes.size(), 1u);
    EXPECT_EQ(r.volumes[0].status, "FullyEncrypted");
    EXPECT_EQ(r.patch.size(), 7u);
    ASSERT_TRUE(r.wake.has_value());
    EXPECT_EQ(r.wake->os_allows, true);

    pid_t pid = hungPid();
    ASSERT_GT(pid, 0) << "the hung tool ran";
    EXPECT_EQ(::kill(pid, 0), -1) << "the hung tool is gone";
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace vlm
