#include "agent/net/wake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "agent/base/sysinfo.h"
#include "tests/net/fixed_interfaces.h"

namespace vlm {
namespace {

TEST(ParseMAC, Notations) {
  std::vector<std::uint8_t> want{0x00, 0x11, 0x22, 0xaa, 0xBB, 0xcc};
  for (const char* text : {"00:11:22:aa:bb:cc", "00-11-22-AA-BB-CC", "0011.22aa.bbcc"}) {
    auto mac = parseMAC(text);
    ASSERT_TRUE(mac) << text;
    EXPECT_EQ(*mac, want) << text;
  }
  for (const char* bad : {"00:11:22:33:44:55:66:77", "00:11:22:33:44", "0:11:22:33:44:55", "00:11:22:33:44:zz", "", "001122334455"})
    EXPECT_FALSE(parseMAC(bad)) << bad;
  auto packet = magicPacket(want);
  ASSERT_EQ(packet.size(), 102u);
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 6), std::vector<std::uint8_t>(6, 0xFF));
  EXPECT_EQ(std::vector<std::uint8_t>(packet.end() - 6, packet.end()), want);
}

TEST(WakeTargets, DirectedBroadcastsAndHints) {
  testing::FixedInterfaces sys;
  sys.nics = {
      {1, "lo0", {"up", "loopback"}, {"127.0.0.1/8"}, ""},
      {2, "en0", {"up", "broadcast"}, {"192.168.1.20/24", "fe80::1/64", "10.1.2.3/20"}, "aa:bb:cc:dd:ee:ff"},
      {3, "en1", {"broadcast"}, {"172.16.0.5/16"}, ""},  // down
      {4, "en2", {"up"}, {"::ffff:10.9.8.7/120"}, ""},
  };
  auto targets = wakeTargets(sys, {"10.0.5.7,laptop", " 10.0.6.1 ", "fe80::2,x", "nonsense"});
  EXPECT_EQ(targets, (std::set<std::string>{"255.255.255.255", "192.168.1.255", "10.1.15.255", "10.9.8.255",
                                            "10.0.5.255", "10.0.6.255"}));
}

// Two network namespaces joined by a veth pair: the sender's side 10.77.0.1/24, the listener's
// 10.77.0.2/24. Everything here talks only inside them.
class NetnsPair {
 public:
  NetnsPair() : a_("vlmwol-a-" + std::to_string(::getpid())), b_("vlmwol-b-" + std::to_string(::getpid())) {
    std::string va = "vwa" + std::to_string(::getpid() % 100000), vb = "vwb" + std::to_string(::getpid() % 100000);
    ok_ = sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
          sh("ip link add " + va + " netns " + a_ + " type veth peer name " + vb + " netns " + b_) &&
          sh("ip -n " + a_ + " addr add 10.77.0.1/24 dev " + va) && sh("ip -n " + b_ + " addr add 10.77.0.2/24 dev " + vb) &&
          sh("ip -n " + a_ + " link set " + va + " up") && sh("ip -n " + b_ + " link set " + vb + " up") &&
          sh("ip -n " + a_ + " link set lo up") &&
          // The limited broadcast needs a route out of the sender's side.
          sh("ip -n " + a_ + " route add default dev " + va);
  }
  ~NetnsPair() {
    sh("ip netns del " + a_);
    sh("ip netns del " + b_);
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // Moves the calling thread into namespace `name`.
  static bool enter(const std::string& name) {
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

 private:
  static bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  std::string a_, b_;
  bool ok_ = false;
};

// Receives datagrams on one port and notes each one's destination address.
struct Listener {
  int fd = -1;
  explicit Listener(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  ~Listener() { ::close(fd); }

  // Reads until nothing more arrives for a while: destination address → payloads.
  std::map<std::string, std::vector<std::string>> drain() {
    std::map<std::string, std::vector<std::string>> got;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 1500) > 0) {
      char data[512], control[256];
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd, &msg, 0);
      if (n < 0) break;
      std::string dest = "?";
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          auto* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
          char text[INET_ADDRSTRLEN];
          ::inet_ntop(AF_INET, &info->ipi_addr, text, sizeof text);
          dest = text;
        }
      }
      got[dest].emplace_back(data, static_cast<std::size_t>(n));
    }
    return got;
  }
};

TEST(WakeOnLAN, PacketsReachThePeerNamespaceOnBothPortsAndBothTargets) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << "network namespaces cannot be made here (needs root and iproute2)";

  std::map<std::string, std::vector<std::string>> on9, on7;
  std::promise<bool> listening;
  std::jthread listener([&] {
    if (!NetnsPair::enter(net.b())) {
      listening.set_value(false);
      return;
    }
    Listener l9(9), l7(7);
    listening.set_value(true);
    on9 = l9.drain();
    on7 = l7.drain();
  });
  auto ready = listening.get_future();
  ASSERT_EQ(ready.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(ready.get()) << "the listener could not enter its namespace";

  // The sender runs in a child process that has moved into the sender's namespace, so that the
  // interface list it reads is that namespace's. Its count and log line come back through pipes.
  int countPipe[2], logPipe[2];
  ASSERT_EQ(::pipe(countPipe), 0);
  ASSERT_EQ(::pipe(logPipe), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(logPipe[1], STDERR_FILENO);
    if (!NetnsPair::enter(net.a())) ::_exit(100);
    int n = wakeOnLAN({"00-11-22-33-44-55", "00:11:22:33:44:55:66:77", "junk"}, {});
    (void)!::write(countPipe[1], &n, sizeof n);
    ::_exit(0);
  }
  ::close(countPipe[1]);
  ::close(logPipe[1]);
  int count = -1;
  ASSERT_EQ(::read(countPipe[0], &count, sizeof count), static_cast<ssize_t>(sizeof count));
  char log[1024];
  ssize_t logLen = ::read(logPipe[0], log, sizeof log);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(countPipe[0]);
  ::close(logPipe[0]);
  listener.join();

  EXPECT_EQ(count, 12);
  std::string line(log, static_cast<std::size_t>(std::max<ssize_t>(0, logLen)));
  EXPECT_NE(line.find("wake-on-lan: 12 packet(s) sent for [00-11-22-33-44-55 00:11:22:33:44:55:66:77 junk]\n"),
            std::string::npos)
      << line;
  auto packet = magicPacket({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  std::string want(packet.begin(), packet.end());
  for (auto* port : {&on9, &on7}) {
    EXPECT_EQ(port->size(), 2u);
    for (const char* target : {"255.255.255.255", "10.77.0.255"}) {
      ASSERT_EQ((*port)[target].size(), 3u) << target;
      for (const auto& p : (*port)[target]) EXPECT_EQ(p, want);
    }
  }
}

}  // namespace
}  // namespace vlm
