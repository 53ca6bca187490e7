// The system-statistics readers: host identity, processor, memory, file systems, network
// interfaces and login sessions. One interface so that the report, the remote tools, discovery and
// Wake-on-LAN read the machine the same way, and tests can put a fake in its place
// (fake_sysinfo.h). Each reader stands alone: one that fails says why and leaves the others usable.
// The readers of this machine are made by the inventory (systemInfo(), agent/inventory/system_info.h)
// and handed to whoever needs them by each process's composition root.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"

namespace vlm {

struct HostInfo {
  std::string hostID{};           // stable hardware or installation UUID; empty when none is known
  std::string hostname{};
  std::string platform{};         // the operating system's name ("darwin", "debian", ...)
  std::string platformVersion{};  // its version ("14.5", "12", ...)
  std::string kernel{};           // kernel release
  std::uint64_t uptime = 0;     // seconds since boot
  std::int64_t bootTime = 0;    // seconds since the Unix epoch; 0 when unknown
};

struct MemoryInfo {
  std::uint64_t total = 0;
  std::uint64_t used = 0;  // without what the system can reclaim at once (caches)
  double usedPercent = 0;
};

struct Partition {
  std::string device{};
  std::string mount{};
  std::string fsType{};  // as the system names it
};

struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t free = 0;  // available to ordinary users
  std::uint64_t used = 0;
};

struct NetInterface {
  int index = 0;
  std::string name{};
  // Lower-case flag words: "up", "broadcast", "loopback", "pointtopoint", "multicast", "running".
  std::vector<std::string> flags{};
  // Every address as text with its prefix length: "192.168.1.20/24", "fe80::1/64".
  std::vector<std::string> addrs{};
  // "aa:bb:cc:dd:ee:ff", lower case; empty when the interface has none.
  std::string hardwareAddr{};

  bool hasFlag(std::string_view flag) const {
    for (const auto& f : flags)
      if (f == flag) return true;
    return false;
  }
};

struct LoginSession {
  std::string user{};
  std::string terminal{};
  std::string host{};     // remote host, empty for a local login
  std::int64_t started = 0;  // seconds since the Unix epoch
};

class SysInfo {
 public:
  virtual ~SysInfo() = default;

  // Identity, operating system and uptime of this machine.
  virtual Result<HostInfo> host() = 0;
  // The model name of each logical processor, in order.
  virtual Result<std::vector<std::string>> cpuModels() = 0;
  // Number of logical processors online.
  virtual Result<int> cpuCount() = 0;
  // Whole-system processor use in percent over `sample`: counts once, sleeps `sample` on `ctx`
  // (never spinning), counts again. Fails when the context ends first or the counters did not move.
  virtual Result<double> cpuPercent(const Context& ctx, std::chrono::milliseconds sample) = 0;
  virtual Result<MemoryInfo> memory() = 0;
  // Mounted file systems in mount order; without `all`, only those on real devices (no proc,
  // sysfs, tmpfs and the like).
  virtual Result<std::vector<Partition>> partitions(bool all = false) = 0;
  // Size and free space of the file system mounted at `mount`.
  virtual Result<DiskUsage> usage(const std::string& mount) = 0;
  // Network interfaces in the system's order, with flags, addresses and hardware addresses.
  virtual Result<std::vector<NetInterface>> interfaces() = 0;
  // Current login sessions in the order the system lists them.
  virtual Result<std::vector<LoginSession>> sessions() = 0;
};

// A mounted disk as the report and the file server list it.
struct Disk {
  std::string mount{};
  std::string fs{};  // as the system reports it
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  bool operator==(const Disk&) const = default;
};
constexpr auto jsonFields(const Disk*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("mount", &Disk::mount), field("fs", &Disk::fs, omitEmpty),
                    field("total_bytes", &Disk::total_bytes), field("free_bytes", &Disk::free_bytes)};
}

// Mounted disks worth reporting: real file systems, each device once, without the system's own
// volumes. Empty when the partitions cannot be listed.
std::vector<Disk> disks(SysInfo& sys);

}  // namespace vlm
