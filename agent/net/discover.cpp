#include "agent/net/discover.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <memory>

#include "agent/base/log.h"
#include "agent/base/sysinfo.h"
#include "agent/inventory/system_info.h"
#include "agent/jobs/intake.h"
#include "agent/lib/chan.h"
#include "agent/lib/fd.h"
#include "agent/lib/os.h"
#include "agent/lib/text.h"
#include "agent/lib/times.h"
#include "agent/net/netbios.h"
#include "agent/net/snmp.h"
#include "build_settings.h"

namespace vlm {

using namespace std::chrono_literals;

// This text also serves as an identity: localSubnets compares it to find duplicates, and
// runDiscover splits it at the slash to get the network back.
std::string Ipv4Net::text() const { return fmt::format("{}/{}", dottedIPv4(addr), prefix); }

std::string dottedIPv4(std::uint32_t ip) {
  // The top byte comes first because the value is in host order: 0xC0A80105 gives 192.168.1.5.
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  std::string s(text);
  in_addr a4;
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6;
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::uint32_t v;
    std::memcpy(&v, &a6.s6_addr[12], 4);
    return ntohl(v);
  }
  return std::nullopt;
}

bool isPrivate(std::string_view ip) {
  auto a = parseIPv4(ip);
  if (!a) return false;
  return (*a >> 24) == 10 || (*a >> 20) == (172u << 4 | 1) || (*a >> 16) == (192u << 8 | 168);
}

std::vector<std::uint32_t> hostsOf(const Ipv4Net& net) {
  std::vector<std::uint32_t> out;
  // A /31 or /32 has no addresses left once network and broadcast are taken off, and size - 2
  // below relies on a size of at least 4.
  if (net.prefix < 0 || net.prefix > 30) return out;
  // 64 bits are needed because a prefix of 0 gives 2^32 addresses. A /30 has size 4, so the loop
  // yields offsets 1 and 2.
  std::uint64_t size = std::uint64_t{1} << (32 - net.prefix);
  out.reserve(static_cast<std::size_t>(size - 2));
  for (std::uint64_t i = 1; i + 1 < size; ++i) out.push_back(net.addr + static_cast<std::uint32_t>(i));
  return out;
}

LocalSubnets localSubnets(SysInfo& sys) {
  LocalSubnets out;
  auto nics = sys.interfaces();
  if (!nics) return out;
  for (const NetInterface& nic : *nics) {
    if (!nic.hasFlag("up") || nic.hasFlag("loopback")) continue;
    for (const std::string& cidr : nic.addrs) {
      auto slash = cidr.find('/');
      std::string ipText = cidr.substr(0, slash);
      auto ip = parseIPv4(ipText);
      if (!ip || !isPrivate(ipText)) continue;
      // An address without a prefix length counts as a single host and is skipped further down.
      int prefix = slash == std::string::npos ? 32 : std::atoi(cidr.c_str() + slash + 1);
      // A mapped address carries its IPv6 prefix length.
      if (ipText.find(':') != std::string::npos) prefix -= 96;
      // An impossible length becomes 0, which then counts as a large network and is narrowed to
      // the /24 around the address.
      if (prefix < 0 || prefix > 32) prefix = 0;
      Ipv4Net network{0, prefix};
      network.addr = *ip & network.mask();
      Ipv4Net scanned = network;
      if (prefix < scanMaxPrefixWhole) {
        scanned = {*ip & 0xFFFFFF00u, 24};
        out.notes.push_back(fmt::format("{} is larger than a /22: only {} (this computer's part) was scanned",
                                        network.text(), scanned.text()));
      }
      if (prefix >= 31) continue;
      bool seen = std::any_of(out.scanned.begin(), out.scanned.end(),
                              [&](const Ipv4Net& n) { return n.text() == scanned.text(); });
      if (seen) continue;
      DiscoverSubnet s;
      s.cidr = network.text();
      s.scanned = scanned.text();
      s.interface_ = nic.name;
      s.own_ip = dottedIPv4(*ip);
      s.own_mac = nic.hardwareAddr;
      s.cut = prefix < scanMaxPrefixWhole;
      out.subnets.push_back(std::move(s));
      out.scanned.push_back(scanned);
    }
  }
  return out;
}

std::vector<std::string> readResolvConf(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string_view> words;
    for (std::string_view w : split(line, ' '))
      for (std::string_view t : split(w, '\t'))
        if (!t.empty()) words.push_back(t);
    if (words.size() >= 2 && words[0] == "nameserver") out.emplace_back(trimSpace(words[1]));
  }
  return out;
}

void ProgressThrottle::operator()(int percent, const std::string& phase) {
  {
    // The lock covers the decision and the update of the last phase, but is released before post_
    // runs, so a slow post does not hold up other callers at the mutex.
    std::lock_guard lock(mu_);
    auto now = clock_.now();
    // The percentage plays no part here: a new percentage under an unchanged phase is dropped too.
    // A dropped call leaves lastAt_ alone, so the gap counts from the last post.
    if (lastAt_ && phase == last_ && now - *lastAt_ < progressRepeatGap) return;
    last_ = phase;
    lastAt_ = now;
  }
  post_(percent, phase);
}

namespace {

// The first name of the PTR record of `ip` from the system resolver's name server, within about
// two seconds: one try at the first name server, so that an absent server cannot hold a slot
// longer than that.
std::vector<std::string> resolverLookup(const Context&, const std::string& ip) {
  auto a = parseIPv4(ip);
  if (!a) return {};
  std::string query = fmt::format("{}.{}.{}.{}.in-addr.arpa", *a & 0xFF, (*a >> 8) & 0xFF, (*a >> 16) & 0xFF, *a >> 24);
  // Each call has its own resolver state, because several lookups run at the same time. It must be
  // closed on every path after a successful res_ninit.
  struct __res_state st {};
  if (::res_ninit(&st) != 0) return {};
  // The context is not consulted here; the time limit comes from these resolver settings, with
  // retrans counted in seconds.
  st.retrans = static_cast<int>(lookupLimit.count());
  st.retry = 1;
  if (st.nscount > 1) st.nscount = 1;
  unsigned char answer[NS_PACKETSZ * 4];
  int n = ::res_nquery(&st, query.c_str(), ns_c_in, ns_t_ptr, answer, sizeof answer);
  std::vector<std::string> names;
  ns_msg msg;
  if (n > 0 && ::ns_initparse(answer, n, &msg) == 0) {
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
      ns_rr rr;
      // The answer section may also hold other records, such as a CNAME that leads to the PTR;
      // those are passed over.
      if (::ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_ptr) continue;
      char name[NS_MAXDNAME];
      if (::dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), name, sizeof name) >= 0) names.emplace_back(name);
    }
  }
  ::res_nclose(&st);
  return names;
}

// The scan's host map, shared by the readers.
struct Hosts {
  std::mutex mu;
  std::map<std::string, DiscoverHost> byIP;

  // Finds or creates the entry. The readers call this with mu held and keep it while they use the
  // reference; once they have ended, runDiscover calls it without the lock.
  DiscoverHost& at(const std::string& ip) {
    auto [it, added] = byIP.try_emplace(ip);
    if (added) it->second.ip = ip;
    return it->second;
  }
};

using Parser = bool (*)(std::span<const std::uint8_t>, DiscoverHost&);

// One socket and its reader task: datagrams go to the parser until the scan wakes `stop`.
struct Asker {
  Fd sock;
  Parser parse = nullptr;
  std::string_view tag;
};

void readAnswers(const Asker& asker, const os::Waker& stop, Hosts& hosts) {
  std::vector<std::uint8_t> buf(scanReadBuffer);
  for (;;) {
    // The poll has no timeout, so a quiet socket blocks until the waker fires. The waker is
    // checked before the socket, so waiting datagrams cannot delay the end.
    pollfd p[2] = {{asker.sock.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(asker.sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      // These errors concern one attempt and not the socket, so the reader goes on; other errors
      // end it.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
      return;
    }
    if (from.sin_family != AF_INET) continue;
    std::lock_guard lock(hosts.mu);
    // The entry is created before the datagram is parsed. If the parser rejects it, the entry
    // stays without a tag, and runDiscover leaves it out unless another source confirms the host.
    DiscoverHost& h = hosts.at(dottedIPv4(ntohl(from.sin_addr.s_addr)));
    if (asker.parse(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), h)) h.tag(asker.tag);
  }
}

void sendTo(const Asker& asker, std::uint32_t ip, std::uint16_t port, const std::vector<std::uint8_t>& packet) {
  // An asker without a socket is a normal case: SNMP was not ordered, the socket could not be
  // opened, or there is no waker.
  if (!asker.sock) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(ip);
  (void)::sendto(asker.sock.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A failure becomes a note and not an error: the asker comes back without a socket, and both
// sendTo and the start of the readers skip it.
Asker openAsker(Parser parse, std::string_view tag, std::string_view noteStart, std::vector<std::string>& notes) {
  Asker a{os::makeSocket(AF_INET, SOCK_DGRAM, 0), parse, tag};
  if (!a.sock) notes.push_back(std::string(noteStart) + os::errorText(errno));
  return a;
}

// Reverse lookups, at most lookupSlots at a time, each within lookupLimit.
void lookUpNames(const Context& ctx, std::vector<DiscoverHost*>& kept, const DiscoverParts& parts,
                 const DiscoverProgress& progress) {
  std::mutex mu;
  std::condition_variable freed;
  std::size_t busy = 0;
  {
    TaskGroup lookups(ctx);
    std::size_t m = kept.size();
    for (std::size_t e = 0; e < m; ++e) {
      // The lookups fill 85 to 96 percent: host 5 of 10 gives 85 + 60 / 10 = 91. The loop body
      // does not run for an empty list, so m is not zero here.
      progress(static_cast<int>(85 + e * 12 / m), fmt::format("Looking up names ({} of {})", e, m));
      if (ctx.done()) break;
      {
        std::unique_lock lock(mu);
        // Waits for a slot before starting a task, so this thread sets the pace. The wait does not
        // watch ctx; it ends when a running lookup finishes.
        freed.wait(lock, [&] { return busy < lookupSlots; });
        ++busy;
      }
      // Copied into the task by value, since the loop moves on while the task runs.
      DiscoverHost* host = kept[e];
      bool started = lookups.start("name lookup", [&, host](const Context& c) {
        auto [limited, cancel] = withTimeout(c, lookupLimit);
        std::vector<std::string> names = parts.reverseLookup(limited, host->ip);
        if (!names.empty()) {
          std::string name = names.front();
          if (name.ends_with('.')) name.pop_back();
          host->dns_name = name;  // only this task writes this host's name
        }
        std::lock_guard lock(mu);
        --busy;
        freed.notify_one();
      });
      // No task will give the slot back in this case, so it is returned here; otherwise later
      // waits could block for good.
      if (!started) {
        std::lock_guard lock(mu);
        --busy;
      }
    }
    (void)lookups.wait(Context::root(ctx.clock()));
  }
}

}  // namespace

void runDiscover(const Context& ctx, bool snmp, DiscoverProgress progress, DiscoverResult& out,
                 const DiscoverParts& given) {
  DiscoverParts parts = given;
  if (!parts.sys) parts.sys = &systemInfo();
  if (!parts.arpTable) parts.arpTable = [] { return arpTable(); };
  if (!parts.gatewayAndDNS) parts.gatewayAndDNS = [] { return gatewayAndDNS(); };
  if (!parts.reverseLookup) parts.reverseLookup = resolverLookup;
  if (!progress) progress = [](int, const std::string&) {};

  // Clears whatever the caller's object held, so notes and hosts come from this run alone.
  out = DiscoverResult{};
  out.started_utc = rfc3339(std::chrono::system_clock::now());
  out.agent_version = VELLMOR_VERSION;
  out.system = "darwin";
  out.snmp = snmp;
  progress(2, "Finding the networks this computer is on");

  LocalSubnets local = localSubnets(*parts.sys);
  out.notes = std::move(local.notes);
  if (local.subnets.empty()) {
    out.notes.emplace_back("this computer is on no private IPv4 network: nothing was scanned");
    out.finished_utc = rfc3339(std::chrono::system_clock::now());
    return;
  }
  out.subnets = std::move(local.subnets);

  GatewaysAndDNS gd = parts.gatewayAndDNS();
  for (DiscoverSubnet& s : out.subnets) {
    auto slash = s.cidr.find('/');
    // s.cidr was written by Ipv4Net::text, so the address parses and the slash is there.
    Ipv4Net cidr{*parseIPv4(s.cidr.substr(0, slash)), std::atoi(s.cidr.c_str() + slash + 1)};
    for (const std::string& g : gd.gateways) {
      auto ip = parseIPv4(g);
      if (ip && cidr.contains(*ip)) s.gateway = g;
    }
    s.dns = gd.nameServers;
  }

  std::vector<std::uint32_t> addrs;
  for (const Ipv4Net& net : local.scanned) {
    std::vector<std::uint32_t> more = hostsOf(net);
    addrs.insert(addrs.end(), more.begin(), more.end());
    if (addrs.size() >= scanMaxAddresses) break;
  }
  // The last network added may overshoot the limit: two /22 networks give 2044 addresses, of which
  // the first 1100 are kept.
  if (addrs.size() > scanMaxAddresses) addrs.resize(scanMaxAddresses);

  // The map, askers and waker are declared before the task group because the reader tasks hold
  // references to them.
  Hosts hosts;
  Asker netbios = openAsker(parseNBStat, "netbios", "NetBIOS names could not be asked: ", out.notes);
  Asker snmpAsker;
  if (snmp) snmpAsker = openAsker(parseSNMP, "snmp", "SNMP could not be asked: ", out.notes);
  auto waker = os::Waker::make();
  {
    TaskGroup readers(ctx);
    // Without a waker the readers could not be ended: nothing is asked then.
    if (!waker) {
      out.notes.push_back("NetBIOS names could not be asked: " + waker.error().message());
      netbios.sock.reset();
      snmpAsker.sock.reset();
    }
    for (const Asker* a : {&netbios, &snmpAsker})
      if (a->sock) readers.start(std::string(a->tag) + " answers", [a, &waker, &hosts](const Context&) {
        readAnswers(*a, *waker, hosts);
      });

    const std::vector<std::uint8_t> nbQuery = nbstatQuery();
    const std::vector<std::uint8_t> snmpQuery = snmpGet(snmpCommunity, snmpRequestID);
    std::size_t n = addrs.size();
    for (std::size_t j = 0; j < n; ++j) {
      if (j % 8 == 0)
        progress(static_cast<int>(5 + j * 70 / n), fmt::format("Asking each address on the network ({} of {})", j, n));
      // Running out of time ends only the asking; what has been gathered so far is still merged
      // and reported.
      if (ctx.done()) {
        out.notes.emplace_back("the scan ran out of time: the list may be incomplete");
        break;
      }
      sendTo(netbios, addrs[j], netbiosPort, nbQuery);
      sendTo(snmpAsker, addrs[j], snmpPort, snmpQuery);
      (void)sleepFor(ctx, scanPacing);
    }

    progress(77, "Waiting for late answers");
    (void)sleepFor(ctx, scanLateAnswers);
    // The readers block in poll without a timeout, so they must be woken before the wait. That
    // wait uses a root context so that it does not give up with ctx while readers still use the
    // map.
    if (waker) waker->wake();
    (void)readers.wait(Context::root(ctx.clock()));
  }
  netbios.sock.reset();
  snmpAsker.sock.reset();

  progress(82, "Reading the network cards that answered");
  // Read after the queries on purpose: sending to an address on the local link makes the kernel
  // resolve it, so hosts that answered neither query can still show up here.
  auto arp = parts.arpTable();
  if (!arp) {
    out.notes.push_back("network card addresses could not be read on this system: " + arp.error().message());
  } else {
    for (const auto& [ipText, mac] : *arp) {
      auto ip = parseIPv4(ipText);
      if (!ip || !usableMAC(mac)) continue;
      if (std::none_of(local.scanned.begin(), local.scanned.end(), [&](const Ipv4Net& n) { return n.contains(*ip); }))
        continue;
      DiscoverHost& h = hosts.at(ipText);
      // Replaces an adapter address taken from a NetBIOS answer.
      h.mac = mac;
      h.tag("arp");
    }
  }
  for (const DiscoverSubnet& s : out.subnets) {
    DiscoverHost& self = hosts.at(s.own_ip);
    self.self = true;
    if (self.mac.empty()) self.mac = s.own_mac;
    self.tag("self");
    // A gateway gets no tag, so one that was not otherwise seen is kept below by its flag alone.
    if (!s.gateway.empty()) hosts.at(s.gateway).gateway = true;
  }

  std::vector<DiscoverHost*> kept;
  // Pointers to map nodes stay valid as long as the entries are not erased.
  for (auto& [ip, h] : hosts.byIP)
    if (!h.seen_by.empty() || h.gateway) kept.push_back(&h);
  lookUpNames(ctx, kept, parts, progress);

  std::sort(kept.begin(), kept.end(), [](const DiscoverHost* a, const DiscoverHost* b) {
    return parseIPv4(a->ip).value_or(0) < parseIPv4(b->ip).value_or(0);
  });
  for (DiscoverHost* h : kept) out.hosts.push_back(std::move(*h));
  out.finished_utc = rfc3339(std::chrono::system_clock::now());
  progress(99, "Sending the result");
}

namespace {

// Ties the shared lockedIntake to discovery jobs. The handler below builds its events from the
// same object, so both use one event kind and job key.
const LockedKind<DiscoverCommand> discoverKind{.word = "discovery",
                                               .idField = "job_id",
                                               .id = &DiscoverCommand::job_id,
                                               .seenPrefix = "discover:",
                                               .verify = verifyDiscover,
                                               .events = EventKind::discover,
                                               .lock = discoverLock,
                                               .busy = discoverBusy};

}  // namespace

void handleDiscover(TaskGroup& jobs, const Config& config, std::vector<DiscoverCommand> commands) {
  // The lambda is needed because runDiscover has a fifth, defaulted parameter, and defaults are
  // lost when a function is stored in a std::function.
  handleDiscover(jobs, config, std::move(commands),
                 [](const Context& ctx, bool snmp, DiscoverProgress progress, DiscoverResult& out) {
                   runDiscover(ctx, snmp, std::move(progress), out);
                 });
}

void handleDiscover(TaskGroup& jobs, const Config& config, std::vector<DiscoverCommand> commands, DiscoverScan scan) {
  lockedIntake(jobs, config, std::move(commands), discoverKind,
               [scan](const Context& ctx, const Config& cfg, const DiscoverCommand& c, LockHold& hold) {
                 logf("network discovery {} started (asked in the console)", c.job_id);
                 discoverKind.send(ctx, cfg, discoverKind.event(c, "started"));
                 ProgressThrottle throttle(ctx.clock(), [&c](int percent, const std::string& phase) {
                   progressEvent(EventKind::discover,
                                 discoverKind.event(c, "progress").setInt("percent", percent).setText("phase", phase));
                 });
                 DiscoverResult result;
                 {
                   // The deadline covers the scan alone. The result is sent with the outer ctx, so
                   // a scan that used up its time can still report.
                   auto [limited, cancel] = withTimeout(ctx, scanDeadline);
                   // Passed by reference because the throttle holds a mutex and cannot be copied
                   // into a std::function.
                   scan(limited, c.snmp, std::ref(throttle), result);
                 }
                 logf("network discovery {} finished: {} addresses", c.job_id, result.hosts.size());
                 discoverKind.send(ctx, cfg,
                                   discoverKind.event(c, "result").setRecord("result", result).keep(discoverKind.key(c), c.expires_at_utc));
                 // Released after the result has gone to send, so the lock spans the whole job.
                 hold.release();
               });
}

}  // namespace vlm
