// Discovery without a network: the address rules, the networks chosen from fixed interfaces, the
// progress throttle and the job intake with a scan of the test's own. Scans that send packets run
// only inside network namespaces (discover_netns_test.cpp).
#include "agent/net/discover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "agent/jobs/locks.h"
#include "tests/net/fixed_interfaces.h"
#include "tests/support/job_fixture.h"
#include "tests/support/watched.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

TEST(DiscoverAddresses, PrivateAndUsable) {
  for (const char* ip : {"10.0.0.1", "10.255.255.255", "172.16.0.1", "172.31.255.254", "192.168.0.1",
                         "::ffff:192.168.1.5", "::ffff:10.1.2.3"})
    EXPECT_TRUE(isPrivate(ip)) << ip;
  for (const char* ip : {"172.15.255.255", "172.32.0.0", "192.169.0.1", "100.64.0.1", "169.254.1.1", "8.8.8.8",
                         "fd00::1", "::1", "127.0.0.1", "not an address", ""})
    EXPECT_FALSE(isPrivate(ip)) << ip;
  // 01:00:5f and 33:34 have the group bit set and still pass, so the rule goes by the exact
  // multicast prefixes 01:00:5e and 33:33, each one digit away, and not by that bit.
  for (const char* mac : {"00:1c:42:aa:bb:cc", "01:00:5f:00:00:01", "33:34:00:00:00:01"}) EXPECT_TRUE(usableMAC(mac)) << mac;
  // Broadcast and multicast addresses come in both cases, since the case of the hex digits must
  // not matter.
  for (const char* mac : {"", "ff:ff:ff:ff:ff:ff", "FF:FF:FF:FF:FF:FF", "00:00:00:00:00:00", "01:00:5e:00:00:fb",
                          "01:00:5E:7f:00:01", "33:33:00:00:00:01"})
    EXPECT_FALSE(usableMAC(mac)) << mac;
}

TEST(DiscoverAddresses, HostsOfANetwork) {
  auto slash24 = hostsOf({*parseIPv4("192.168.1.0"), 24});
  ASSERT_EQ(slash24.size(), 254u);
  EXPECT_EQ(dottedIPv4(slash24.front()), "192.168.1.1");
  EXPECT_EQ(dottedIPv4(slash24.back()), "192.168.1.254");
  EXPECT_EQ(hostsOf({*parseIPv4("10.1.4.0"), 22}).size(), 1022u);
  auto slash30 = hostsOf({*parseIPv4("10.0.0.4"), 30});
  ASSERT_EQ(slash30.size(), 2u);
  EXPECT_EQ(dottedIPv4(slash30[0]), "10.0.0.5");
}

TEST(DiscoverSubnets, ChosenFromTheInterfaces) {
  testing::FixedInterfaces sys;
  sys.nics = {
      {1, "lo0", {"up", "loopback"}, {"127.0.0.1/8", "10.99.0.1/24"}, ""},
      {2, "en0", {"up", "broadcast"}, {"fe80::1/64", "192.168.1.20/24", "100.64.1.2/10", "169.254.3.4/16"}, "aa:bb:cc:dd:ee:01"},
      {3, "en1", {"up"}, {"10.20.30.40/16"}, "aa:bb:cc:dd:ee:02"},
      {4, "en2", {"broadcast"}, {"172.16.0.5/24"}, ""},  // down
      {5, "en3", {"up"}, {"192.168.1.99/24", "10.9.9.9/31", "10.20.30.41/8"}, ""},
      {6, "en4", {"up"}, {"::ffff:172.16.5.5/118", "10.1.4.9/22"}, ""},
  };
  LocalSubnets got = localSubnets(sys);
  // An assertion that ends the test here, because the loop below indexes four entries.
  ASSERT_EQ(got.subnets.size(), 4u);
  struct Want {
    std::string cidr, scanned, iface, ip, mac;
    bool cut;
  } want[] = {
      {"192.168.1.0/24", "192.168.1.0/24", "en0", "192.168.1.20", "aa:bb:cc:dd:ee:01", false},
      {"10.20.0.0/16", "10.20.30.0/24", "en1", "10.20.30.40", "aa:bb:cc:dd:ee:02", true},
      {"172.16.4.0/22", "172.16.4.0/22", "en4", "172.16.5.5", "", false},
      {"10.1.4.0/22", "10.1.4.0/22", "en4", "10.1.4.9", "", false},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const DiscoverSubnet& s = got.subnets[i];
    EXPECT_EQ(s.cidr, want[i].cidr) << i;
    EXPECT_EQ(s.scanned, want[i].scanned) << i;
    EXPECT_EQ(s.interface_, want[i].iface) << i;
    EXPECT_EQ(s.own_ip, want[i].ip) << i;
    EXPECT_EQ(s.own_mac, want[i].mac) << i;
    EXPECT_EQ(s.cut, want[i].cut) << i;
    // `scanned` runs parallel to `subnets`: the same index must mean the same network in both.
    EXPECT_EQ(got.scanned[i].text(), want[i].scanned) << i;
  }
  // The /8 adds its note although its /24 was already taken.
  EXPECT_EQ(got.notes, (std::vector<std::string>{
                           "10.20.0.0/16 is larger than a /22: only 10.20.30.0/24 (this computer's part) was scanned",
                           "10.0.0.0/8 is larger than a /22: only 10.20.30.0/24 (this computer's part) was scanned"}));
  // The field `interface_` is written as "interface", and the gateway and DNS servers do not
  // appear for this subnet.
  EXPECT_EQ(json::encode(got.subnets[1]),
            R"({"cidr":"10.20.0.0/16","scanned":"10.20.30.0/24","interface":"en1","own_ip":"10.20.30.40",)"
            R"("own_mac":"aa:bb:cc:dd:ee:02","cut":true})");
}

// Nothing private: the scan ends before it sends anything.
TEST(DiscoverScan, NoPrivateNetwork) {
  testing::FixedInterfaces sys;
  // The interface is up and has a usable MAC, so only its addresses can keep it from being
  // scanned.
  sys.nics = {{1, "en0", {"up"}, {"100.64.7.7/24", "169.254.1.1/16", "203.0.113.5/24"}, "aa:bb:cc:dd:ee:01"}};
  DiscoverParts parts;
  parts.sys = &sys;
  // Set by either replacement part below, so one flag shows whether the scan went past choosing
  // its networks.
  bool other = false;
  parts.arpTable = [&] { return other = true, Result<std::map<std::string, std::string>>{}; };
  parts.gatewayAndDNS = [&] { return other = true, GatewaysAndDNS{}; };
  std::vector<std::pair<int, std::string>> progress;
  DiscoverResult r;
  runDiscover(Context::background(), true, [&](int p, const std::string& t) { progress.emplace_back(p, t); }, r, parts);
  EXPECT_FALSE(other);
  EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{{2, "Finding the networks this computer is on"}}));
  EXPECT_EQ(r.notes, std::vector<std::string>{"this computer is on no private IPv4 network: nothing was scanned"});
  EXPECT_TRUE(r.snmp);
  // Both times are filled in even when the scan ends early.
  EXPECT_FALSE(r.started_utc.empty());
  EXPECT_FALSE(r.finished_utc.empty());
  std::string text = json::encode(r);
  EXPECT_NE(text.find(R"("agent_version":"0.8.37","system":"darwin")"), std::string::npos) << text;
  // Empty lists are written as [] instead of being left out, and the unbroken text also pins the
  // order of the keys.
  EXPECT_NE(text.find(R"("snmp":true,"subnets":[],"hosts":[],"notes":[)"), std::string::npos) << text;
}

TEST(DiscoverProgress, RepeatedPhasesAreThinned) {
  FakeClock clock;
  std::vector<std::pair<int, std::string>> posted;
  ProgressThrottle throttle(clock, [&](int p, const std::string& t) { posted.emplace_back(p, t); });
  throttle(77, "Waiting for late answers");
  throttle(77, "Waiting for late answers");  // dropped: same text, no time passed
  // A new text is posted at once, although no time has passed and the percentage falls from 77 to
  // 5.
  throttle(5, "Asking each address on the network (0 of 254)");
  clock.advance(1s);
  throttle(5, "Asking each address on the network (0 of 254)");  // dropped
  throttle(6, "Asking each address on the network (8 of 254)");
  // The last post was at 1 s, so the clock now stands at 3 s, exactly 2 s later, which is enough;
  // the single second before was not.
  clock.advance(2s);
  throttle(6, "Asking each address on the network (8 of 254)");  // 2 s later: posted again
  EXPECT_EQ(posted, (std::vector<std::pair<int, std::string>>{{77, "Waiting for late answers"},
                                                              {5, "Asking each address on the network (0 of 254)"},
                                                              {6, "Asking each address on the network (8 of 254)"},
                                                              {6, "Asking each address on the network (8 of 254)"}}));
}

// Runs the job intake against a test server that answers each request with an empty JSON object,
// with `heldScan` in place of a real scan. The test decides through `released` when a scan may
// end, and reads from `scans` how many began.
class DiscoverJobs : public testing::JobsTest {
 protected:
  DiscoverJobs() {
    server.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  }

  // A scan that reports progress, waits for `release` and gives one host.
  DiscoverScan heldScan() {
    // The scan keeps a pointer to the fixture, so a test has to wait for its jobs before it ends.
    return [this](const Context&, bool snmp, DiscoverProgress progress, DiscoverResult& out) {
      // Counted before the wait, so that a test can tell that a scan is under way and still held.
      ++scans;
      progress(2, "Finding the networks this computer is on");
      progress(2, "Finding the networks this computer is on");
      released.await([](bool r) { return r; }, 30s);
      out.snmp = snmp;
      out.hosts.push_back({.ip = "10.0.0.9", .seen_by = {"arp"}});
      out.hosts.push_back({.ip = "10.0.0.10", .self = true, .seen_by = {"self"}});
    };
  }

  testing::Watched<int> scans{0};
  testing::Watched<bool> released{false};
};

TEST_F(DiscoverJobs, ASecondScanIsTurnedAwayWhileOneRuns) {
  DiscoverCommand first = signer.signed_(testing::discoverCommand());
  DiscoverCommand second = testing::discoverCommand();
  // The ids are set before signing, because a field changed afterwards can make the signature
  // fail, and the refusal would then have another reason.
  second.command_id = "disc-cmd-2";
  second.job_id = "job-2";
  second = signer.signed_(second);
  handleDiscover(jobs, config, {first}, heldScan());
  // Without this wait the second command could arrive before the first scan is running.
  ASSERT_TRUE(scans.awaitAtLeast(1, 20s));
  handleDiscover(jobs, config, {second}, heldScan());
  auto rejected = awaitEvent("rejected");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->str("job_id"), "job-2");
  EXPECT_EQ(rejected->str("command_id"), "disc-cmd-2");
  EXPECT_EQ(rejected->str("reason"), "a scan is already running on this computer");
  // Released only after the rejection has been checked, which shows that the second command was
  // turned away while the first was still running.
  released = true;
  awaitJobs();
  // Still one after all jobs are done: the second command was refused, not queued for later.
  EXPECT_EQ(scans, 1);

  auto result = awaitEvent("result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->str("job_id"), "job-1");
  EXPECT_EQ(result->path, "/api/agent/discover/event");
  auto hosts = result->get("result")->get("hosts");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->size(), 2u);
  // The repeated phase went out once; every event of the job came in order.
  std::vector<std::string> order;
  // The list also holds job-2's rejection, hence the filter by job.
  for (const auto& e : events())
    if (e.str("job_id") == "job-1") order.push_back(e.event());
  EXPECT_EQ(order, (std::vector<std::string>{"started", "progress", "result"}));
  EXPECT_EQ(eventsNamed("progress")[0].integer("percent"), 2);
  std::string lines = log();
  EXPECT_NE(lines.find("network discovery job-1 started (asked in the console)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("network discovery job-1 finished: 2 addresses"), std::string::npos) << lines;
  // The lock is free again.
  JobLock& lock = discoverLock();
  EXPECT_TRUE(lock.tryLock());
  // Given back at once, or later scans in this process would be turned away.
  lock.unlock();
}

TEST_F(DiscoverJobs, RefusedAndRepeatedCommandsDoNotScan) {
  // Released from the start, so a scan that does run finishes without being held.
  released = true;
  DiscoverCommand forged = signer.signed_(testing::discoverCommand());
  forged.snmp = false;  // changed after signing
  handleDiscover(jobs, config, {forged}, heldScan());
  // Waiting first gives a wrongly accepted scan the time to be counted.
  awaitJobs();
  EXPECT_EQ(scans, 0);
  auto rejected = eventsNamed("rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].str("reason"), "signature");
  EXPECT_NE(log().find("discovery job-1 refused: signature"), std::string::npos);

  // This is job-1 again, now with a valid signature: the earlier refusal must not keep it from
  // running.
  DiscoverCommand good = signer.signed_(testing::discoverCommand());
  handleDiscover(jobs, config, {good}, heldScan());
  awaitJobs();
  // The first run has ended, so it is the repetition that stops this one and not a running scan.
  handleDiscover(jobs, config, {good}, heldScan());
  awaitJobs();
  EXPECT_EQ(scans, 1);
}

// The server lists a command at every check-in until it sees its result: once it has taken the
// result, the listings that follow change nothing, also after the service restarts.
TEST_F(DiscoverJobs, ACommandListedAtEveryCheckInIsAnsweredOnce) {
  released = true;
  DiscoverCommand c = signer.signed_(testing::discoverCommand());
  handleDiscover(jobs, config, {c}, heldScan());
  awaitJobs();
  handleDiscover(jobs, config, {c}, heldScan());
  handleDiscover(jobs, config, {c}, heldScan());
  awaitJobs();
  // The service restarts: the seen store and the senders start again from the disk.
  (void)senders.stop(std::chrono::seconds(5));
  reloadSeenStore();
  TaskGroup restarted(Context::root(Clock::real()));
  startEventSenders(restarted, config);
  handleDiscover(jobs, config, {c}, heldScan());
  handleDiscover(jobs, config, {c}, heldScan());
  awaitJobs();
  EXPECT_EQ(scans, 1);
  std::vector<std::string> order;
  for (const auto& e : events()) order.push_back(e.event());
  EXPECT_EQ(order, (std::vector<std::string>{"started", "progress", "result"}));
  (void)restarted.stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace vlm
