// Whole scans, each inside network namespaces made for it: a "lan" namespace holds a bridge (whose
// address is the default gateway), the scanning side and the answering hosts have one veth link
// each to it and nothing else. The scan runs in a child process that has entered the scanning
// namespace and checks that it sees only that namespace's network before it sends anything.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/sysinfo.h"
#include "agent/inventory/system_info.h"
#include "agent/lib/fd.h"
#include "agent/net/discover.h"
#include "agent/net/netbios.h"
#include "tests/net/answers.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Moves the calling thread into namespace `name`.
bool enterNetns(const std::string& name) {
  Fd fd(::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::setns(fd.get(), CLONE_NEWNET) == 0;
}

struct LabHost {
  std::string ip;   // on the lab's network, with the lab's prefix
  std::string mac;  // its link's address
  Bytes netbios;    // the node-status answer; empty: port 137 stays closed
  Bytes snmp;       // the GetResponse; empty: port 161 stays closed
};

// The namespaces of one lab, removed again when it goes (also when the test fails).
class Lab {
 public:
  Lab(int prefix, std::string gateway, std::string agentIP, std::vector<LabHost> hosts)
      : tag_("vlmdsc" + std::to_string(::getpid())), hosts_(std::move(hosts)) {
    std::string p = "/" + std::to_string(prefix);
    removeAll();
    ok_ = sh("ip netns add " + ns("lan")) && sh("ip -n " + ns("lan") + " link add br0 type bridge") &&
          sh("ip -n " + ns("lan") + " link set br0 address 02:00:00:00:00:01") &&
          sh("ip -n " + ns("lan") + " addr add " + gateway + p + " dev br0") &&
          sh("ip -n " + ns("lan") + " link set br0 up") &&
          member("agent", agentIP + p, "02:00:00:00:00:0a") &&
          sh("ip -n " + ns("agent") + " route add default via " + gateway);
    for (std::size_t i = 0; ok_ && i < hosts_.size(); ++i)
      ok_ = member("h" + std::to_string(i), hosts_[i].ip + p, hosts_[i].mac);
  }
  ~Lab() {
    stopResponders();
    removeAll();
  }
  bool ok() const { return ok_; }
  std::string ns(const std::string& role) const { return tag_ + "-" + role; }

  // Each host answers on its own thread inside its namespace until the lab goes.
  bool startResponders() {
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      std::promise<bool> ready;
      auto started = ready.get_future();
      responders_.emplace_back([this, i, ready = std::move(ready)]() mutable { respond(ns("h" + std::to_string(i)), hosts_[i], ready); });
      if (started.wait_for(10s) != std::future_status::ready || !started.get()) return false;
    }
    return true;
  }

 private:
  bool member(const std::string& role, const std::string& cidr, const std::string& mac) {
    std::string n = ns(role), peer = "p" + std::to_string(links_++);
    return sh("ip netns add " + n) &&
           sh("ip link add eth0 netns " + n + " type veth peer name " + peer + " netns " + ns("lan")) &&
           sh("ip -n " + n + " link set eth0 address " + mac) && sh("ip -n " + n + " addr add " + cidr + " dev eth0") &&
           sh("ip -n " + n + " link set eth0 up") && sh("ip -n " + n + " link set lo up") &&
           sh("ip -n " + ns("lan") + " link set " + peer + " master br0") &&
           sh("ip -n " + ns("lan") + " link set " + peer + " up");
  }

  void removeAll() {
    sh("ip netns del " + ns("lan"));
    sh("ip netns del " + ns("agent"));
    for (std::size_t i = 0; i < 8; ++i) sh("ip netns del " + ns("h" + std::to_string(i)));
  }

  void stopResponders() {
    stop_ = true;
    for (auto& t : responders_) t.join();
    responders_.clear();
  }

  static Fd udpOn(std::uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return Fd();
    return s;
  }

  void respond(const std::string& name, const LabHost& host, std::promise<bool>& ready) {
    if (!enterNetns(name)) return ready.set_value(false);
    Fd nb = host.netbios.empty() ? Fd() : udpOn(netbiosPort);
    Fd sn = host.snmp.empty() ? Fd() : udpOn(snmpPort);
    if ((!host.netbios.empty() && !nb) || (!host.snmp.empty() && !sn)) return ready.set_value(false);
    ready.set_value(true);
    while (!stop_) {
      pollfd p[2] = {{nb ? nb.get() : -1, POLLIN, 0}, {sn ? sn.get() : -1, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        if (!(p[k].revents & POLLIN)) continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (::recvfrom(p[k].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) continue;
        const Bytes& reply = k == 0 ? host.netbios : host.snmp;
        (void)::sendto(p[k].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  std::string tag_;
  std::vector<LabHost> hosts_;
  bool ok_ = false;
  int links_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> responders_;
};

// What the scanning child gave back.
struct Scan {
  int status = -1;     // 0: scanned; 100: not in the namespace; 101: saw more than the lab
  DiscoverResult result;
  std::string json;
  double seconds = 0;
  long peakKiB = 0;   // of the whole child
  long startKiB = 0;  // of the child before it scanned
};

// Runs the scan in a child process inside the lab's scanning namespace. The child checks first
// that the only network it is on is `expectCIDR` on eth0, so that nothing is ever sent elsewhere.
Scan scanIn(Lab& lab, const std::string& expectCIDR, std::map<std::string, std::string> names) {
  Scan out;
  int go[2], back[2];
  if (::pipe(go) != 0 || ::pipe(back) != 0) return out;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    ::close(back[0]);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(102);
    if (!enterNetns(lab.ns("agent"))) ::_exit(100);
    LocalSubnets seen = localSubnets(systemInfo());
    if (seen.subnets.size() != 1 || seen.subnets[0].interface_ != "eth0" || seen.subnets[0].cidr != expectCIDR) ::_exit(101);
    DiscoverParts parts;
    parts.reverseLookup = [&names](const Context&, const std::string& ip) {
      auto it = names.find(ip);
      return it == names.end() ? std::vector<std::string>{} : std::vector<std::string>{it->second, "second.name."};
    };
    DiscoverResult r;
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto [ctx, cancel] = withTimeout(Context::background(), scanDeadline);
    runDiscover(ctx, true, nullptr, r, parts);
    // The peak resident size before the scan began leads the answer: what the child had from its parent.
    std::string text = std::to_string(before.ru_maxrss) + "\n" + json::encode(r);
    for (std::size_t at = 0; at < text.size();) {
      ssize_t n = ::write(back[1], text.data() + at, text.size() - at);
      if (n <= 0) ::_exit(103);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(back[1]);
  if (!lab.startResponders()) {
    ::close(go[1]);
    ::close(back[0]);
    ::waitpid(child, nullptr, 0);
    return out;
  }
  auto started = std::chrono::steady_clock::now();
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  char buf[65536];
  for (ssize_t n; (n = ::read(back[0], buf, sizeof buf)) > 0;) out.json.append(buf, static_cast<std::size_t>(n));
  ::close(back[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  out.peakKiB = usage.ru_maxrss;
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (auto nl = out.json.find('\n'); nl != std::string::npos) {
    out.startKiB = std::atol(out.json.c_str());
    out.json.erase(0, nl + 1);
  }
  if (out.status == 0) {
    EXPECT_FALSE(json::decode(out.json, out.result, {.lenient = true}));
  }
  return out;
}

const DiscoverHost* find(const DiscoverResult& r, const std::string& ip) {
  for (const DiscoverHost& h : r.hosts)
    if (h.ip == ip) return &h;
  return nullptr;
}

std::vector<std::string> ips(const DiscoverResult& r) {
  std::vector<std::string> out;
  for (const DiscoverHost& h : r.hosts) out.push_back(h.ip);
  return out;
}

Bytes printerAnswer(std::string_view name) {
  return testing::snmpAnswer({{"1.3.6.1.2.1.1.1.0", testing::octets("Office printer")},
                              {"1.3.6.1.2.1.1.2.0", berOID("1.3.6.1.4.1.2435.2.3.9.1")},
                              {"1.3.6.1.2.1.1.5.0", testing::octets(name)},
                              {"1.3.6.1.2.1.47.1.1.1.1.11.1", Bytes{0x81, 0x00}},
                              {"1.3.6.1.2.1.43.5.1.1.17.1", testing::octets("E7X-1234")}});
}

#define SKIP_WITHOUT_NAMESPACES(lab) \
  if (!(lab).ok()) GTEST_SKIP() << "network namespaces cannot be made here (needs root, iproute2 and bridges)"

TEST(DiscoverNetns, ThreeHostsOnASlash24) {
  Bytes samba = testing::nbAnswer({{"FILES", 0x00, false}, {"FILES", 0x20, false}, {"OFFICE", 0x00, true}}, Bytes(6, 0));
  Lab lab(24, "10.77.0.1", "10.77.0.10",
          {{"10.77.0.9", "02:00:00:00:00:09", samba, {}},
           {"10.77.0.20", "02:00:00:00:00:14", {}, printerAnswer("printer-20")},
           {"10.77.0.100", "02:00:00:00:01:00",
            testing::nbAnswer({{"WORKGROUP", 0x00, true}}, Bytes{0x02, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}),
            printerAnswer("copier")}});
  SKIP_WITHOUT_NAMESPACES(lab);
  Scan scan = scanIn(lab, "10.77.0.0/24", {{"10.77.0.20", "printer.lab.test."}});
  ASSERT_EQ(scan.status, 0) << scan.json;
  const DiscoverResult& r = scan.result;

  ASSERT_EQ(r.subnets.size(), 1u);
  EXPECT_EQ(r.subnets[0].cidr, "10.77.0.0/24");
  EXPECT_EQ(r.subnets[0].scanned, "10.77.0.0/24");
  EXPECT_EQ(r.subnets[0].interface_, "eth0");
  EXPECT_EQ(r.subnets[0].own_ip, "10.77.0.10");
  EXPECT_EQ(r.subnets[0].own_mac, "02:00:00:00:00:0a");
  EXPECT_EQ(r.subnets[0].gateway, "10.77.0.1");
  EXPECT_EQ(r.subnets[0].dns, readResolvConf());
  EXPECT_FALSE(r.subnets[0].cut);
  EXPECT_TRUE(r.notes.empty()) << scan.json;
  // Numerically sorted: as text .10 and .100 would come before .20 and .9.
  EXPECT_EQ(ips(r), (std::vector<std::string>{"10.77.0.1", "10.77.0.9", "10.77.0.10", "10.77.0.20", "10.77.0.100"}));

  const DiscoverHost* gw = find(r, "10.77.0.1");
  ASSERT_TRUE(gw);
  EXPECT_TRUE(gw->gateway);
  EXPECT_FALSE(gw->self);

  const DiscoverHost* files = find(r, "10.77.0.9");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->netbios_name, "FILES");
  EXPECT_EQ(files->netbios_group, "OFFICE");
  EXPECT_EQ(files->mac, "02:00:00:00:00:09");  // from the ARP table; the answer's zeros taught nothing
  EXPECT_EQ(files->seen_by, (std::vector<std::string>{"netbios", "arp"}));
  EXPECT_FALSE(files->snmp);

  const DiscoverHost* self = find(r, "10.77.0.10");
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->self);
  EXPECT_EQ(self->mac, "02:00:00:00:00:0a");
  EXPECT_EQ(self->seen_by, std::vector<std::string>{"self"});

  const DiscoverHost* printer = find(r, "10.77.0.20");
  ASSERT_TRUE(printer);
  ASSERT_TRUE(printer->snmp);
  EXPECT_EQ(*printer->snmp, (DiscoverSNMP{.descr = "Office printer", .object_id = "1.3.6.1.4.1.2435.2.3.9.1",
                                          .name = "printer-20", .serial = "E7X-1234"}));
  EXPECT_EQ(printer->dns_name, "printer.lab.test");
  EXPECT_EQ(printer->seen_by, (std::vector<std::string>{"snmp", "arp"}));
  EXPECT_TRUE(printer->netbios_name.empty());

  const DiscoverHost* both = find(r, "10.77.0.100");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->netbios_group, "WORKGROUP");
  EXPECT_TRUE(both->netbios_name.empty());
  ASSERT_TRUE(both->snmp);
  EXPECT_EQ(both->snmp->name, "copier");
  EXPECT_EQ(both->mac, "02:00:00:00:01:00");  // the ARP table's address replaces the one the answer gave
  ASSERT_EQ(both->seen_by.size(), 3u);
  EXPECT_EQ(both->seen_by.back(), "arp");
}

TEST(DiscoverNetns, ASlash16ScansOnlyThisComputersSlash24) {
  Bytes desk = testing::nbAnswer({{"DESK", 0x00, false}}, Bytes(6, 0));
  Lab lab(16, "10.78.0.1", "10.78.0.10",
          {{"10.78.0.9", "02:00:00:00:00:09", desk, {}},
           {"10.78.1.9", "02:00:00:00:01:09", desk, {}}});  // outside the scanned /24
  SKIP_WITHOUT_NAMESPACES(lab);
  Scan scan = scanIn(lab, "10.78.0.0/16", {});
  ASSERT_EQ(scan.status, 0) << scan.json;
  const DiscoverResult& r = scan.result;
  ASSERT_EQ(r.subnets.size(), 1u);
  EXPECT_EQ(r.subnets[0].cidr, "10.78.0.0/16");
  EXPECT_EQ(r.subnets[0].scanned, "10.78.0.0/24");
  EXPECT_TRUE(r.subnets[0].cut);
  EXPECT_NE(scan.json.find(R"("cut":true)"), std::string::npos);
  EXPECT_EQ(r.notes,
            std::vector<std::string>{"10.78.0.0/16 is larger than a /22: only 10.78.0.0/24 (this computer's part) was scanned"});
  EXPECT_EQ(ips(r), (std::vector<std::string>{"10.78.0.1", "10.78.0.9", "10.78.0.10"}));
}

// A /22 is scanned whole: hosts at both ends of it answer. The time and the scanning process's
// peak memory are printed for the record (the child starts as a copy of this test process).
TEST(DiscoverNetns, ASlash22IsScannedWhole) {
  Bytes desk = testing::nbAnswer({{"DESK", 0x00, false}}, Bytes(6, 0));
  Lab lab(22, "10.79.0.1", "10.79.1.10",
          {{"10.79.0.2", "02:00:00:00:00:02", desk, {}},
           {"10.79.2.20", "02:00:00:00:02:14", {}, printerAnswer("printer")},
           {"10.79.3.254", "02:00:00:00:03:fe", desk, printerAnswer("edge")}});
  SKIP_WITHOUT_NAMESPACES(lab);
  Scan scan = scanIn(lab, "10.79.0.0/22", {});
  ASSERT_EQ(scan.status, 0) << scan.json;
  EXPECT_EQ(scan.result.subnets[0].scanned, "10.79.0.0/22");
  EXPECT_EQ(ips(scan.result), (std::vector<std::string>{"10.79.0.1", "10.79.0.2", "10.79.1.10", "10.79.2.20", "10.79.3.254"}));
  std::printf("scan of a /22 (1022 addresses, 3 answering hosts): %.1f s; peak resident memory of the scanning "
              "process %ld KiB, %ld KiB of it before the scan began\n",
              scan.seconds, scan.peakKiB, scan.startKiB);
}

}  // namespace
}  // namespace vlm
