// Network discovery: a scan, ordered by a signed job, of the private IPv4 networks this computer
// is on. Each address is asked for its NetBIOS node status and, when the job says so, its SNMP
// system facts; the ARP table, this computer's own addresses and the default gateways are merged
// in, names are looked up, and one result record is posted with the job's events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/job_commands.h"
#include "agent/lib/clock.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"
#include "agent/net/host.h"
#include "agent/net/routes.h"

namespace vlm {

class SysInfo;

// Limits of one scan.
inline constexpr int scanMaxPrefixWhole = 22;           // larger networks: only this computer's /24
inline constexpr std::size_t scanMaxAddresses = 1100;   // across all networks
inline constexpr std::chrono::milliseconds scanPacing{12};  // after each address's queries
inline constexpr std::chrono::seconds scanLateAnswers{4};   // after the last query
inline constexpr std::size_t scanReadBuffer = 4096;
inline constexpr std::uint16_t netbiosPort = 137, snmpPort = 161;
inline constexpr std::size_t lookupSlots = 8;
inline constexpr std::chrono::seconds lookupLimit{2};
inline constexpr std::chrono::seconds scanDeadline{360};
inline constexpr std::chrono::seconds progressRepeatGap{2};  // the same phase text again sooner is dropped

struct DiscoverSubnet {
  std::string cidr{};     // the interface address's network
  std::string scanned{};  // what was scanned of it
  std::string interface_{};
  std::string own_ip{};
  std::string own_mac{};
  std::string gateway{};
  std::vector<std::string> dns{};
  bool cut = false;  // larger than a /22: only this computer's /24 was scanned
};
constexpr auto jsonFields(const DiscoverSubnet*) {
  using json::field, json::omitEmpty;
  using S = DiscoverSubnet;
  return std::tuple{field("cidr", &S::cidr),         field("scanned", &S::scanned),
                    field("interface", &S::interface_), field("own_ip", &S::own_ip),
                    field("own_mac", &S::own_mac, omitEmpty), field("gateway", &S::gateway, omitEmpty),
                    field("dns", &S::dns, omitEmpty), field("cut", &S::cut, omitEmpty)};
}

struct DiscoverResult {
  std::string agent_version{};
  std::string system{};
  std::string started_utc{};
  std::string finished_utc{};
  bool snmp = false;
  std::vector<DiscoverSubnet> subnets{};
  std::vector<DiscoverHost> hosts{};
  std::vector<std::string> notes{};  // remarks, in the order they arose
};
constexpr auto jsonFields(const DiscoverResult*) {
  using json::field, json::omitEmpty;
  using R = DiscoverResult;
  return std::tuple{field("agent_version", &R::agent_version), field("system", &R::system),
                    field("started_utc", &R::started_utc),     field("finished_utc", &R::finished_utc),
                    field("snmp", &R::snmp),                   field("subnets", &R::subnets),
                    field("hosts", &R::hosts),                 field("notes", &R::notes, omitEmpty)};
}

// An IPv4 network: its address (host order, host bits clear) and prefix length.
struct Ipv4Net {
  std::uint32_t addr = 0;
  int prefix = 0;
  std::uint32_t mask() const { return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }
  bool contains(std::uint32_t ip) const { return (ip & mask()) == addr; }
  std::string text() const;  // "192.168.1.0/24"
  bool operator==(const Ipv4Net&) const = default;
};

// Dotted text of a host-order address, and back (an IPv4-mapped IPv6 text counts).
std::string dottedIPv4(std::uint32_t ip);
std::optional<std::uint32_t> parseIPv4(std::string_view text);

// True for IPv4 addresses (also IPv4-mapped IPv6 forms) in 10/8, 172.16/12 and 192.168/16.
bool isPrivate(std::string_view ip);

// The host addresses of a network, ascending, without its network and broadcast addresses.
std::vector<std::uint32_t> hostsOf(const Ipv4Net& net);

struct LocalSubnets {
  std::vector<DiscoverSubnet> subnets;
  std::vector<Ipv4Net> scanned;  // one per subnet, in the same order
  std::vector<std::string> notes;
};
// The private IPv4 networks of the up, non-loopback interfaces, in the interfaces' order, each
// scanned network once.
LocalSubnets localSubnets(SysInfo& sys);

// What a scan reads the machine with; absent members take the real ones. Tests give the scan
// interfaces, tables and a resolver of their own, or run it inside network namespaces they made.
struct DiscoverParts {
  SysInfo* sys = nullptr;
  std::function<Result<std::map<std::string, std::string>>()> arpTable;
  std::function<GatewaysAndDNS()> gatewayAndDNS;
  // The names of an address, or none; bounded by `ctx`.
  std::function<std::vector<std::string>(const Context& ctx, const std::string& ip)> reverseLookup;
};

// The progress callback: (percent 0-100, phase text).
using DiscoverProgress = std::function<void(int percent, const std::string& phase)>;

// The scan. All waiting ends by `ctx`'s deadline; what could not be done is a note in `out`.
void runDiscover(const Context& ctx, bool snmp, DiscoverProgress progress, DiscoverResult& out,
                 const DiscoverParts& parts = {});

// Thins the progress posts of a scan: the same phase text within 2 s of its last post is dropped,
// anything else is posted.
class ProgressThrottle {
 public:
  ProgressThrottle(Clock& clock, std::function<void(int, const std::string&)> post)
      : clock_(clock), post_(std::move(post)) {}
  void operator()(int percent, const std::string& phase);

 private:
  Clock& clock_;
  std::function<void(int, const std::string&)> post_;
  std::mutex mu_;
  std::string last_;
  std::optional<Clock::time_point> lastAt_;
};

// How a verified job runs its scan; the service passes runDiscover with the real machine.
using DiscoverScan = std::function<void(const Context&, bool snmp, DiscoverProgress, DiscoverResult&)>;

// The intake of the check-in answer's `discover` list: verifies each job, takes the scan lock and
// starts the scan on a task of `jobs`; every outcome is an event.
void handleDiscover(TaskGroup& jobs, const Config& config, std::vector<DiscoverCommand> commands);
void handleDiscover(TaskGroup& jobs, const Config& config, std::vector<DiscoverCommand> commands, DiscoverScan scan);

}  // namespace vlm
