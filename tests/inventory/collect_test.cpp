// The collector on fake readers: what a report holds, and its caches and background scans.
#include "agent/inventory/collect.h"

#include <gtest/gtest.h>

#include <future>

#include "agent/base/fake_sysinfo.h"
#include "tests/inventory/fake_runner.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using test::FakeRunner;
using test::sample;

// Builds reports from fake system readers, a fake command runner and a fake clock, and checks both
// their fields and their JSON form. The collector reads the basic figures for each report, while
// slower tool output is kept for a limited time and the update scan runs in a background task
// group. A scan's result therefore shows up in a later report, and tests call awaitRefresh between
// two reports to make that order certain. They then count how often a command ran to see whether
// the cache or the tool answered. Flags shared with the collector force a refresh early.
const std::string scan = "softwareupdate -l";

// Lists the top-level keys in the order of the text, so comparing them checks the order as well.
// Text that does not parse gives an empty list.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  auto doc = json::Document::parse(text);
  if (!doc) return keys;
  for (std::size_t i = 0; i < doc->root().size(); ++i) keys.emplace_back(doc->root().memberKey(i));
  return keys;
}

class Collector : public ::testing::Test {
 protected:
  Collector() {
    HostInfo h;
    h.hostID = "3F2A6C1E-8B4D-4E7A-9C0B-5D1E2F3A4B6C";
    h.hostname = "janes-mbp.local";
    // The spaces here and around the processor name are deliberate input: reports are expected to
    // hold the trimmed forms.
    h.platform = " darwin ";
    h.platformVersion = "14.5";
    h.kernel = "23.5.0";
    h.uptime = 3600;
    h.bootTime = 1714550400;
    sys.hostResult = h;
    sys.cpuModelsResult = std::vector<std::string>{"  Apple M2 Pro  ", "Apple M2 Pro"};
    sys.cpuCountResult = 10;
    sys.cpuPercentResult = 12.5;
    sys.memoryResult = MemoryInfo{17179869184, 8589934592, 50.0};
    sys.partitionsResult = std::vector<Partition>{{"/dev/disk3s1s1", "/", "apfs"}};
    sys.usageByMount["/"] = DiskUsage{494384795648, 201326592000, 293058203648};
    NetInterface en0;
    en0.name = "en0";
    en0.flags = {"up", "broadcast", "running"};
    en0.addrs = {"192.168.1.20/24"};
    en0.hardwareAddr = "a4:83:e7:12:34:56";
    sys.interfacesResult = std::vector<NetInterface>{en0};
    // Holds a repeated user and a session without a name, and lists the console user after bob, so
    // that dropping, merging and the choice of the last user can all be told apart.
    sys.sessionsResult = std::vector<LoginSession>{{"bob", "ttys000"}, {"", "console"}, {"jane", "console"},
                                                   {"bob", "ttys001"}};
    test::answerLikeAMac(runner);
  }

  // Waits for running tasks first, because assigning the new collector destroys the old one, and
  // no task started by it may still be at work then. The parts are pointers to the fixture's
  // fakes, so a test can change an answer after the collector was made.
  collector& make(std::function<WatchResults()> watch = {}) {
    awaitRefresh();
    c = std::make_unique<collector>(CollectorParts{&sys, &runner, &clock, &flags, std::move(watch), true, &refresh});
    return *c;
  }

  // Waits until the background refresh (update scan, application list) has stored its result.
  void awaitRefresh() { ASSERT_TRUE(refresh.wait(Context::background())); }

  FakeSysInfo sys;
  FakeRunner runner;
  FakeClock clock;
  ChangeFlags flags;
  // Declared after the fakes that its tasks use, and before the collector.
  TaskGroup refresh{Context::root(clock)};
  std::unique_ptr<collector> c;
};

TEST_F(Collector, FirstReportOfAMac) {
  Report r = make().collect(1s);
  EXPECT_EQ(r.agent_version, "0.8.37");
  EXPECT_EQ(r.platform, "darwin");
  EXPECT_EQ(r.arch, "amd64");
  // The name set by the user, as scutil gives it, is preferred to the network name
  // "janes-mbp.local".
  EXPECT_EQ(r.hostname, "Jane's MacBook Pro");
  EXPECT_EQ(r.machine_id, "3F2A6C1E-8B4D-4E7A-9C0B-5D1E2F3A4B6C");
  EXPECT_EQ(r.os, "macOS 14.5");
  EXPECT_EQ(r.os_version, "") << "the product text holds the version already";
  EXPECT_EQ(r.kernel, "23.5.0");
  EXPECT_EQ(r.manufacturer, "Apple");
  EXPECT_EQ(r.model, "MacBook Pro");
  EXPECT_EQ(r.serial_number, "K7Q2M4XW9T");
  EXPECT_EQ(r.cpu.name, "Apple M2 Pro");
  EXPECT_EQ(r.cpu.cores, 10);
  EXPECT_EQ(r.cpu.percent, 12.5);
  // The duration given to collect is passed on as the length of the processor measurement.
  EXPECT_EQ(sys.lastSample, 1000ms);
  EXPECT_EQ(r.memory.total_bytes, 17179869184u);
  EXPECT_EQ(r.memory.used_bytes, 8589934592u);
  EXPECT_EQ(r.memory.percent, 50.0);
  EXPECT_EQ(r.disks, (std::vector<Disk>{{"/", "apfs", 494384795648, 201326592000}}));
  EXPECT_EQ(r.uptime_seconds, 3600u);
  // The boot time arrives as seconds since 1970: 1714550400 is 08:00 UTC on 1 May 2024.
  EXPECT_EQ(r.boot_time, "2024-05-01T08:00:00Z");
  EXPECT_EQ(r.users, (std::vector<std::string>{"bob", "jane"}));
  EXPECT_EQ(r.last_user, "jane") << "the console user wins over the first session";
  EXPECT_EQ(r.ips, std::vector<std::string>{"192.168.1.20"});
  EXPECT_EQ(r.mac, "a4:83:e7:12:34:56");
  ASSERT_TRUE(r.wake.has_value());
  EXPECT_EQ(r.wake->nics->size(), 4u);
  ASSERT_TRUE(r.firewall.has_value());
  EXPECT_EQ(r.firewall->enabled, true);
  ASSERT_EQ(r.volumes.size(), 1u);
  EXPECT_EQ(r.volumes[0].status, "FullyEncrypted");
  EXPECT_EQ(r.patch.size(), 7u);
  EXPECT_FALSE(r.updates.has_value()) << "the first report does not wait for the scan";
  EXPECT_FALSE(r.apps.has_value());
  EXPECT_FALSE(r.safe_mode);

  const std::vector<std::string> want = {
      "agent_version", "machine_id", "hostname", "platform",  "os",       "kernel", "arch",   "manufacturer",
      "model",         "serial_number", "cpu",   "memory",    "disks",    "uptime_seconds", "boot_time",
      "last_user",     "users",      "ips",      "mac",       "wake",     "firewall", "volumes", "patch"};
  // Fields without a value leave no key behind, so "os_version", "updates", "apps" and "safe_mode"
  // do not appear here.
  EXPECT_EQ(keysOf(json::encode(r)), want);
}

TEST_F(Collector, UpdatesAppearOnceTheScanHasFinished) {
  collector& col = make();
  EXPECT_FALSE(col.collect(0ms).updates.has_value());
  awaitRefresh();
  Report r = col.collect(0ms);
  ASSERT_TRUE(r.updates.has_value());
  EXPECT_EQ(r.updates->pending, 2);
  EXPECT_EQ(r.updates->items.size(), 2u);
  // The fake clock has not moved since the scan, so the current time is also the time of the scan.
  EXPECT_EQ(r.updates->scanned_at, rfc3339(clock.wallNow()));
  EXPECT_NE(json::encode(r).find(R"("updates":{"pending":2,"security":0,"items":[)"), std::string::npos);
  awaitRefresh();
  EXPECT_EQ(runner.count(scan), 1) << "a result younger than six hours is kept";

  // One second past the limit makes the result too old, and the next report starts a new scan.
  clock.advance(collector::scanMaxAge + 1s);
  col.collect(0ms);
  awaitRefresh();
  EXPECT_EQ(runner.count(scan), 2);
}

TEST_F(Collector, TheScanNeverDelaysAReport) {
  // Holds the scan until released; released at the latest when the test ends, so that a failed
  // check cannot leave the scan hanging.
  struct Gate {
    std::promise<void> p;
    std::shared_future<void> opened = p.get_future().share();
    bool open = false;
    void release() {
      // Setting a promise twice throws, so the flag makes release harmless when both the test and
      // the destructor call it.
      if (!std::exchange(open, true)) p.set_value();
    }
    ~Gate() { release(); }
  } gate;
  std::promise<void> started;
  std::future<void> scanning = started.get_future();
  // The answer keeps its own copy of the shared future. A second run of this scan would set
  // "started" twice and throw, so the test relies on there being just one.
  runner.answerWith(scan, [&started, opened = gate.opened] {
    started.set_value();
    opened.wait();
    return RunResult{sample("softwareupdate_one.txt"), {}};
  });
  collector& col = make();
  EXPECT_FALSE(col.collect(0ms).updates.has_value());
  // Waits until the scan has really begun; otherwise the next report might not overlap with it.
  scanning.wait();
  EXPECT_FALSE(col.collect(0ms).updates.has_value()) << "still scanning";
  EXPECT_EQ(runner.count(scan), 1) << "no second scan while one runs";
  gate.release();
  awaitRefresh();
  Report r = col.collect(0ms);
  ASSERT_TRUE(r.updates.has_value());
  EXPECT_EQ(r.updates->pending, 1);
}

TEST_F(Collector, AnUpdateJobStartsANewScanAtTheNextReport) {
  collector& col = make();
  col.collect(0ms);
  awaitRefresh();
  runner.answer(scan, sample("softwareupdate_none.txt"));
  // The stored result is brand new by the clock, so only this flag can cause the second scan.
  flags.updatesChanged = true;
  col.collect(0ms);
  EXPECT_FALSE(flags.updatesChanged) << "the collector takes the flag";
  awaitRefresh();
  EXPECT_EQ(runner.count(scan), 2);
  Report r = col.collect(0ms);
  ASSERT_TRUE(r.updates.has_value());
  EXPECT_EQ(r.updates->pending, 0);
  EXPECT_EQ(r.updates->security, std::nullopt);
  // An unknown number of security updates is written as null, not left out, which differs from the
  // absent fields in the first report.
  EXPECT_NE(json::encode(r).find(R"("updates":{"pending":0,"security":null,"scanned_at":)"), std::string::npos);
}

TEST_F(Collector, AFailedScanKeepsThePreviousResult) {
  collector& col = make();
  col.collect(0ms);
  awaitRefresh();
  runner.timeOut(scan);
  flags.updatesChanged = true;
  col.collect(0ms);
  awaitRefresh();
  // Shows that the second scan did run, so the count of 2 pending updates below is the older
  // result and not a scan that was skipped.
  EXPECT_EQ(runner.count(scan), 2);
  Report r = col.collect(0ms);
  ASSERT_TRUE(r.updates.has_value());
  EXPECT_EQ(r.updates->pending, 2);
}

TEST_F(Collector, WithoutAnyResultEveryReportTriesAgain) {
  runner.timeOut(scan);
  collector& col = make();
  col.collect(0ms);
  awaitRefresh();
  col.collect(0ms);
  awaitRefresh();
  // The clock stands still between the reports, so the second scan is due to there being no result
  // and not to age.
  EXPECT_EQ(runner.count(scan), 2);
  EXPECT_FALSE(col.collect(0ms).updates.has_value());
}

TEST_F(Collector, AOneShotCollectorStartsNoBackgroundWork) {
  flags.updatesChanged = true;
  // Made with background work switched off and without a task group, so the flag set above finds
  // no scan to start.
  collector col(CollectorParts{&sys, &runner, &clock, &flags, {}, false});
  Report r = col.collect(0ms);
  awaitRefresh();
  col.collect(0ms);
  EXPECT_EQ(runner.count(scan), 0);
  EXPECT_FALSE(r.updates.has_value());
  EXPECT_EQ(r.model, "MacBook Pro") << "the extras are read as usual";
  EXPECT_TRUE(flags.updatesChanged) << "the flag is left for a collector that scans";
}

TEST_F(Collector, ExtrasAreReadAtMostEveryFifteenMinutes) {
  const std::string hw = "system_profiler SPHardwareDataType";
  collector& col = make();
  col.collect(0ms);
  // Moves to exactly the maximum age, which still counts as fresh; the further second below goes
  // past it.
  clock.advance(collector::extrasMaxAge);
  Report cached = col.collect(0ms);
  EXPECT_EQ(runner.count(hw), 1);
  EXPECT_EQ(cached.model, "MacBook Pro");

  runner.answer(hw, sample("system_profiler_intel.txt"));
  clock.advance(1s);
  Report fresh = col.collect(0ms);
  EXPECT_EQ(runner.count(hw), 2);
  EXPECT_EQ(fresh.model, "Mac mini");
}

TEST_F(Collector, WakeInformationIsCachedForSixHours) {
  const std::string ports = "/usr/sbin/networksetup -listallhardwareports";
  collector& col = make();
  col.collect(0ms);
  clock.advance(1h);
  col.collect(0ms);
  EXPECT_EQ(runner.count(ports), 1);
  // Together with the hour before this makes six hours and one second, just over the limit.
  clock.advance(5h + 1s);
  col.collect(0ms);
  EXPECT_EQ(runner.count(ports), 2);
}

TEST_F(Collector, AMacWithoutHardwareReport) {
  runner.timeOut("system_profiler SPHardwareDataType");
  std::string text = json::encode(make().collect(0ms));
  for (const char* key : {"\"manufacturer\"", "\"model\"", "\"serial_number\""})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
}

TEST_F(Collector, ProductAndPlatformVersion) {
  // The separate version field is filled only when the product text does not contain that version.
  // "macOS 14.5" contains "14.5" but not "14.5.1", so the second case reports both; with the
  // version tool failing, the text is just "macOS" and the version stands alone.
  struct Case {
    const char* what;
    std::optional<std::string> productVersion;  // none: sw_vers fails
    std::string platformVersion;
    const char* os;
    const char* osVersion;
  } cases[] = {
      {"product holds the version", "14.5", "14.5", "macOS 14.5", ""},
      {"product differs", "14.5", "14.5.1", "macOS 14.5", "14.5.1"},
      {"product without version", std::nullopt, "14.5", "macOS", "14.5"},
      {"no platform version", "14.5", "", "macOS 14.5", ""},
  };
  for (const auto& cs : cases) {
    FakeRunner r;
    test::answerLikeAMac(r);
    if (cs.productVersion) r.answer("sw_vers -productVersion", *cs.productVersion + "\n");
    else r.answer("sw_vers -productVersion", "", Error("exit status 1"));
    HostInfo h = *sys.hostResult;
    h.platformVersion = cs.platformVersion;
    FakeSysInfo s;
    s.hostResult = h;
    collector col(CollectorParts{&s, &r, &clock, &flags, {}, true, &refresh});
    Report rep = col.collect(0ms);
    // The scan uses this round's runner and collector, which end with the loop body, so it has to
    // finish first.
    awaitRefresh();
    EXPECT_EQ(rep.os, cs.os) << cs.what;
    EXPECT_EQ(rep.os_version, cs.osVersion) << cs.what;
  }
}

// Without a product name the text falls back to " darwin " trimmed. It does not contain the
// version, which is therefore reported on its own.
TEST_F(Collector, WithoutProductToolTheTrimmedPlatformNameStays) {
  runner.answer("sw_vers -productName", "", Error("exit status 1"));
  Report r = make().collect(0ms);
  EXPECT_EQ(r.os, "darwin");
  EXPECT_EQ(r.os_version, "14.5");
}

TEST_F(Collector, TheProcessorNameIsReadOnce) {
  sys.cpuModelsResult = fail("unreadable");
  collector& col = make();
  EXPECT_EQ(col.collect(0ms).cpu.name, "");
  sys.cpuModelsResult = std::vector<std::string>{" Apple M1 "};
  EXPECT_EQ(col.collect(0ms).cpu.name, "Apple M1") << "a failed read is tried again";
  sys.cpuModelsResult = std::vector<std::string>{"Other"};
  EXPECT_EQ(col.collect(0ms).cpu.name, "Apple M1");
  // One failed read and one good one; the third report used the remembered name, which is why
  // "Other" does not show up.
  EXPECT_EQ(sys.cpuModelsCalls, 2);
}

TEST_F(Collector, FailingReadersLeaveTheirFieldsEmpty) {
  sys.hostResult = fail("no host");
  sys.cpuCountResult = fail("no count");
  sys.cpuPercentResult = fail("no load");
  sys.cpuModelsResult = fail("no models");
  sys.memoryResult = fail("no memory");
  sys.partitionsResult = fail("no mounts");
  sys.interfacesResult = fail("no interfaces");
  sys.sessionsResult = fail("no sessions");
  // Has no answers set up, unlike the fixture's runner. It is local to the test, so the background
  // work must end before the test does.
  FakeRunner bare;  // no tool at all
  collector col(CollectorParts{&sys, &bare, &clock, &flags, {}, true, &refresh});
  Report r = col.collect(0ms);
  awaitRefresh();
  // Some keys stay even without data: the host name as an empty text, processor and memory as
  // empty objects, disks as an empty list. The platform is still named although the host reader
  // failed.
  EXPECT_EQ(json::encode(r),
            R"({"agent_version":"0.8.37","hostname":"","platform":"darwin","arch":"amd64","cpu":{},"memory":{},"disks":[]})");
}

TEST_F(Collector, AnEndedContextLeavesOnlyTheLoadOut) {
  // The context is cancelled before the report starts. The load measurement, which takes time, is
  // given up, while values that are read at once, like the core count, are still filled in.
  auto [ctx, cancel] = withCancel(Context::background());
  cancel.cancel();
  Report r = make().collect(10s, ctx);
  EXPECT_FALSE(r.cpu.percent.has_value());
  EXPECT_EQ(r.cpu.cores, 10);
}

TEST_F(Collector, ComputerNameFallsBackToTheHostName) {
  EXPECT_EQ(computerName(Context::background(), runner, sys), "Jane's MacBook Pro");
  runner.answer("/usr/sbin/scutil --get ComputerName", "  \n");
  EXPECT_EQ(computerName(Context::background(), runner, sys), "janes-mbp.local");
  EXPECT_EQ(make().collect(0ms).hostname, "janes-mbp.local");
  // Output alone is not enough: the tool prints a name but fails, so the host name is used. With
  // the host reader failing too, the result is empty.
  runner.answer("/usr/sbin/scutil --get ComputerName", "Name\n", Error("exit status 1"));
  EXPECT_EQ(computerName(Context::background(), runner, sys), "janes-mbp.local");
  sys.hostResult = fail("no host");
  EXPECT_EQ(computerName(Context::background(), runner, sys), "");
}

TEST_F(Collector, NoWatchResultsNoWatchKeys) {
  std::string text = json::encode(make().collect(0ms));
  for (const char* key : {"\"services\"", "\"events\"", "\"probes\""})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  // Called directly, the function leaves all three results unset, which the report treats as
  // absent.
  WatchResults none = watched();
  EXPECT_FALSE(none.services || none.events || none.probes);
}

TEST_F(Collector, WatchResultsAreCarried) {
  WatchResults w;
  w.events = std::vector<EventHit>{{"k", 0, "", 0, "", "Event logs exist on Windows only."}};
  w.probes = std::vector<ProbeResult>{{"p1", true, 4, "Port 22 answered."}};
  // The function holds a copy of the results, so the change to "w" further down needs a new
  // collector with a new copy. Services are not set yet and stay empty, while the other two are
  // carried over.
  Report r = make([w] { return w; }).collect(0ms);
  EXPECT_TRUE(r.services.empty());
  EXPECT_EQ(r.events, *w.events);
  EXPECT_EQ(r.probes, *w.probes);

  w.services = std::vector<Service>{{"sshd", "", "running", true}};
  Report r2 = make([w] { return w; }).collect(0ms);
  EXPECT_EQ(r2.services, *w.services);
}

TEST_F(Collector, TheAppListStaysAbsentAndItsFlagIsTaken) {
  flags.appsChanged = true;
  collector& col = make();
  col.collect(0ms);
  // The flag is cleared although no application list appears in the report, so it does not stay
  // raised for later ones.
  EXPECT_FALSE(flags.appsChanged);
  awaitRefresh();
  EXPECT_FALSE(col.collect(0ms).apps.has_value());
}

}  // namespace
}  // namespace vlm
