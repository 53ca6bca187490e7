// The readers and the report on the machine the tests run on.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent/inventory/collect.h"
#include "agent/base/sysinfo.h"
#include "agent/inventory/system_info.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// User plus system CPU time of the calling thread alone, so other threads in the process do not
// disturb it. Time asleep does not count, which lets two readings around a call tell sleeping from
// spinning.
std::chrono::microseconds threadCPUTime() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  // Adds both parts of a timeval at microsecond precision: 1 s and 250000 us give 1250000 us.
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

TEST(LinuxSysInfo, Host) {
  auto h = systemInfo().host();
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_FALSE(h->hostname.empty());
  EXPECT_FALSE(h->kernel.empty());
  EXPECT_FALSE(h->platform.empty());
  EXPECT_GT(h->uptime, 0u);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Boot time and uptime must describe the same instant: now minus uptime. The clock is read after
  // host() returns, hence the tolerance of five seconds. The uptime is cast to a signed type
  // before the subtraction.
  EXPECT_NEAR(static_cast<double>(h->bootTime), static_cast<double>(now.count() - static_cast<std::int64_t>(h->uptime)),
              5.0);
  // A host ID is demanded only where one of these two sources exists; with neither, the test
  // accepts an empty one.
  if (std::filesystem::exists("/etc/machine-id") || std::filesystem::exists("/sys/class/dmi/id/product_uuid")) {
    EXPECT_FALSE(h->hostID.empty());
  }
}

TEST(LinuxSysInfo, Processor) {
  auto models = systemInfo().cpuModels();
  ASSERT_TRUE(models.has_value()) << models.error().message();
  // A successful result has to hold at least one model, as front() on an empty list is undefined.
  EXPECT_FALSE(models->front().empty());
  auto n = systemInfo().cpuCount();
  ASSERT_TRUE(n.has_value());
  EXPECT_GE(*n, 1);
}

TEST(LinuxSysInfo, ProcessorLoadSleepsInsteadOfSpinning) {
  // The readings bracket only the sampling call. A busy loop over the 300 ms window would cost
  // this thread close to 300 ms of CPU time, well over the 100 ms allowed below.
  auto before = threadCPUTime();
  auto p = systemInfo().cpuPercent(Context::background(), 300ms);
  auto used = threadCPUTime() - before;
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_GE(*p, 0.0);
  EXPECT_LE(*p, 100.0);
  EXPECT_LT(used, 100ms) << "the sampling time is slept, not spun";
}

TEST(LinuxSysInfo, ProcessorLoadEndsWithItsContext) {
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before the call, so the one-hour sample has to return at once with the canceled
  // error. A reader that ignored its context would hold up the test run for an hour.
  cancel.cancel();
  auto p = systemInfo().cpuPercent(ctx, 1h);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().is(errors::canceled));
}

TEST(LinuxSysInfo, Memory) {
  auto m = systemInfo().memory();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_GT(m->total, 0u);
  EXPECT_GT(m->used, 0u);
  EXPECT_LE(m->used, m->total);
  EXPECT_GT(m->usedPercent, 0.0);
  EXPECT_LE(m->usedPercent, 100.0);
}

TEST(LinuxSysInfo, PartitionsAndUsage) {
  auto real = systemInfo().partitions(false);
  ASSERT_TRUE(real.has_value()) << real.error().message();
  auto root = std::ranges::find(*real, std::string("/"), &Partition::mount);
  ASSERT_NE(root, real->end());
  // Without the flag, kernel-backed file systems must already be gone from the list.
  for (const Partition& p : *real)
    for (const char* pseudo : {"proc", "sysfs", "tmpfs", "cgroup", "cgroup2", "devpts"})
      EXPECT_NE(p.fsType, pseudo) << p.mount;

  auto all = systemInfo().partitions(true);
  ASSERT_TRUE(all.has_value());
  // Strictly more, because a running Linux system has mounts such as /proc that the first list
  // leaves out.
  EXPECT_GT(all->size(), real->size());

  auto u = systemInfo().usage("/");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_GT(u->total, 0u);
  EXPECT_LE(u->free, u->total);
  // A path that does not exist has to give an error, not a usage of zero bytes.
  EXPECT_FALSE(systemInfo().usage("/no/such/mount/point").has_value());
}

TEST(LinuxSysInfo, InterfacesIncludeLoopback) {
  auto ifs = systemInfo().interfaces();
  ASSERT_TRUE(ifs.has_value()) << ifs.error().message();
  auto lo = std::ranges::find_if(*ifs, [](const NetInterface& i) { return i.hasFlag("loopback"); });
  ASSERT_NE(lo, ifs->end());
  EXPECT_TRUE(lo->hasFlag("up"));
  EXPECT_GT(lo->index, 0);
  // Addresses carry their prefix length, the same form the address tests feed to addresses().
  EXPECT_NE(std::ranges::find(lo->addrs, std::string("127.0.0.1/8")), lo->addrs.end());
  // Linux gives the loopback interface an all-zero hardware address; the reader must report it as
  // empty.
  EXPECT_EQ(lo->hardwareAddr, "");
  for (const NetInterface& i : *ifs) {
    if (!i.hardwareAddr.empty()) {
      // Six pairs of hex digits and five colons: 6 * 2 + 5 = 17.
      EXPECT_EQ(i.hardwareAddr.size(), 17u) << i.name;
    }
  }
}

TEST(LinuxSysInfo, SessionsCanBeListed) {
  auto s = systemInfo().sessions();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // An empty list passes, as nobody need be logged in. An entry must name at least a user or a
  // terminal.
  for (const LoginSession& l : *s) EXPECT_FALSE(l.user.empty() && l.terminal.empty());
}

TEST(LinuxReport, FirstReportOfThisMachine) {
  collector c;
  Report r = c.collect(200ms);
  EXPECT_EQ(r.agent_version, "0.8.37");
  // Platform and architecture are expected as these fixed values even though the readers
  // underneath run on Linux, so they do not follow the host.
  EXPECT_EQ(r.platform, "darwin");
  EXPECT_EQ(r.arch, "amd64");
  EXPECT_FALSE(r.hostname.empty());
  EXPECT_GE(r.cpu.cores, 1);
  EXPECT_FALSE(r.cpu.name.empty());
  EXPECT_TRUE(r.cpu.percent.has_value());
  EXPECT_GT(r.memory.total_bytes, 0u);
  EXPECT_GE(r.disks.size(), 1u);
  // The first report comes without update data; the JSON test below checks that the key is then
  // left out, not written as null.
  EXPECT_FALSE(r.updates.has_value());
}

TEST(LinuxReport, ReportTextIsIndentedJsonInKeyOrder) {
  auto text = reportText(1s);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->ends_with("}\n"));
  // Fixes the two-space indent and the first key at once; the check above it fixes the single
  // closing brace and the newline at the end.
  EXPECT_TRUE(text->starts_with("{\n  \"agent_version\": \"0.8.37\",\n"));
  auto doc = json::Document::parse(*text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  std::vector<std::string> keys;
  // Keys are gathered in document order, which the comparison below depends on.
  for (std::size_t i = 0; i < doc->root().size(); ++i) keys.emplace_back(doc->root().memberKey(i));
  const std::vector<std::string> order = {
      "agent_version", "machine_id", "hostname", "platform", "os", "os_version", "kernel", "arch",
      "device_type", "manufacturer", "model", "serial_number", "cpu", "memory", "disks", "smart",
      "uptime_seconds", "boot_time", "last_user", "users", "ips", "mac", "wake", "firewall", "antivirus",
      "pending_reboot", "updates", "events", "probes", "apps", "services", "encryption", "volumes",
      "baseline", "uac", "admins", "patch", "safe_mode"};
  // The full order reduced to the keys present. It differs from keys if one is unknown, misplaced
  // or repeated: "os" before "platform" in the text would give "platform", "os" here. Optional
  // keys may be absent without failing the test.
  std::vector<std::string> inOrder;
  for (const auto& k : order)
    if (std::ranges::find(keys, k) != keys.end()) inOrder.push_back(k);
  EXPECT_EQ(keys, inOrder) << "known keys only, in the report's order";
  EXPECT_EQ(std::ranges::find(keys, std::string("updates")), keys.end());
  json::Value root = doc->root();
  EXPECT_EQ(root.get("platform")->string(), "darwin");
  EXPECT_EQ(root.get("arch")->string(), "amd64");
  EXPECT_FALSE(root.get("hostname")->string().empty());
  std::int64_t cores = 0;
  // The conversion reports success separately from the value, so a count written as a string or
  // fraction cannot pass as the initial 0.
  ASSERT_TRUE(root.get("cpu")->get("cores")->toInt64(cores));
  EXPECT_GE(cores, 1);
  std::uint64_t total = 0;
  ASSERT_TRUE(root.get("memory")->get("total_bytes")->toUint64(total));
  EXPECT_GT(total, 0u);
  EXPECT_GE(root.get("disks")->size(), 1u);
}

}  // namespace
}  // namespace vlm
