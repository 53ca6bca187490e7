// Linux readers: libstatgrab for host, processor counters, memory, mounts and login sessions; small
// readers of /proc, /sys, /etc and getifaddrs for what it does not give (host ID, distribution,
// processor model, boot time, addresses and hardware addresses).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <statgrab.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "agent/base/sysinfo.h"
#include "agent/inventory/system_info.h"
#include "agent/inventory/tool_text.h"
#include "agent/lib/chan.h"

namespace vlm {
namespace {

using inventory::trimmed;

// Streams the file to its end without asking for its size first, because files under /proc report
// a size of zero. An empty file gives an empty string, not a failure.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail(fmt::format("cannot read {}", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// libstatgrab keeps per-component state that must be set up once per process.
Error statgrabReady() {
  // The function-local static runs sg_init once even when several threads arrive together, and it
  // keeps the outcome: a failed start is returned to every later caller and not tried again. The
  // argument 1 tells libstatgrab to ignore the start-up errors of single components.
  static const Error err = [] {
    sg_error e = sg_init(1);
    if (e != SG_ERROR_NONE) return Error(fmt::format("system statistics unavailable: {}", sg_str_error(e)));
    return Error();
  }();
  return err;
}

// Call this straight after the failing libstatgrab call: the library remembers only its latest
// error, so another call in between could replace the cause.
Error statgrabError(std::string_view what) {
  sg_error_details d{};
  sg_get_error_details(&d);
  std::string msg = fmt::format("{}: {}", what, sg_str_error(d.error));
  if (d.error_arg && *d.error_arg) msg += fmt::format(" ({})", d.error_arg);
  return Error(std::move(msg));
}

// Buffers from the reentrant libstatgrab calls belong to the caller.
struct StatsFree {
  void operator()(void* p) const { sg_free_stats_buf(p); }
};
// Holds the first element of a library buffer that may be an array. The element count travels
// separately in `n`, and one sg_free_stats_buf call releases the whole buffer.
template <class T>
using Stats = std::unique_ptr<T, StatsFree>;

// KEY=value lines of /etc/os-release; values may be quoted.
std::map<std::string, std::string> osRelease() {
  std::map<std::string, std::string> out;
  auto text = readFile("/etc/os-release");
  if (!text) text = readFile("/usr/lib/os-release");
  if (!text) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    std::string value = trimmed(std::string_view(line).substr(eq + 1));
    // Strips quotes only as a matching pair, so VERSION_ID="12" gives 12. The length check keeps a
    // value that is a single quote character from counting as its own pair, which would make
    // size() - 2 wrap around.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out[trimmed(std::string_view(line).substr(0, eq))] = value;
  }
  return out;
}

// The firmware's system UUID when readable (root only), else the installation's machine ID.
std::string hostID() {
  if (auto uuid = readFile("/sys/class/dmi/id/product_uuid")) {
    std::string id = toLower(trimSpace(*uuid));
    // A UUID file that is readable but blank also falls through to the machine ID.
    if (!id.empty()) return id;
  }
  if (auto mid = readFile("/etc/machine-id")) return trimmed(*mid);
  return {};
}

// Returns 0 for an unreadable file, a missing btime line or a bad number; host() takes 0 as the
// signal to work the boot time out from the uptime.
std::int64_t bootTimeFromProc() {
  auto text = readFile("/proc/stat");
  if (!text) return 0;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("btime ")) {
      try {
        return std::stoll(line.substr(6));
      } catch (...) {
        return 0;
      }
    }
  }
  return 0;
}

// Names of file-system types that need no block device ("nodev" in /proc/filesystems).
std::set<std::string> pseudoFileSystems() {
  std::set<std::string> out;
  auto text = readFile("/proc/filesystems");
  if (!text) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string first, second;
    // A line "nodev proc" gives two words and adds proc. A device-backed type such as ext4 stands
    // alone after a tab, so it lands in `first`, leaves `second` empty and is not added.
    fields >> first >> second;
    if (first == "nodev" && !second.empty()) out.insert(second);
  }
  return out;
}

int prefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (unsigned char b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return bits;
}

// INET6_ADDRSTRLEN is large enough for both families. Another family leaves the zeroed buffer
// untouched and gives an empty string.
std::string addressText(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::vector<std::string> flagWords(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> words[] = {
      {IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"}};
  std::vector<std::string> out;
  for (auto [bit, word] : words)
    if (flags & bit) out.emplace_back(word);
  return out;
}

// Running totals, so a single reading says little; cpuPercent() uses the difference between two.
struct CPUCounters {
  unsigned long long total = 0, idle = 0;
};

Result<CPUCounters> cpuCounters() {
  std::size_t n = 0;
  Stats<sg_cpu_stats> s(sg_get_cpu_stats_r(&n));
  if (!s) return fail(statgrabError("cannot read processor counters"));
  // Waiting for I/O is idle time as far as the processor is concerned.
  return CPUCounters{s->total, s->idle + s->iowait};
}

// Keeps no fields of its own. The methods that use libstatgrab each call statgrabReady() first, so
// callers may use the readers in any order; the others need only /proc or system calls.
class LinuxSysInfo final : public SysInfo {
 public:
  Result<HostInfo> host() override {
    if (Error e = statgrabReady()) return fail(e);
    std::size_t n = 0;
    Stats<sg_host_info> h(sg_get_host_info_r(&n));
    if (!h || n == 0) return fail(statgrabError("cannot read host information"));
    HostInfo info;
    info.hostID = hostID();
    info.hostname = h->hostname ? h->hostname : "";
    info.kernel = h->os_release ? h->os_release : "";
    info.uptime = h->uptime > 0 ? static_cast<std::uint64_t>(h->uptime) : 0;
    auto rel = osRelease();
    info.platform = toLower(rel.contains("ID") ? rel["ID"] : (h->os_name ? h->os_name : ""));
    // operator[] gives an empty string when the distribution states no VERSION_ID, so the version
    // is then simply empty.
    info.platformVersion = rel["VERSION_ID"];
    info.bootTime = bootTimeFromProc();
    // Fallback when /proc/stat gave nothing: with a clock of 1700000000 and an uptime of 5000, the
    // boot time is 1699995000. The comparison keeps a clock that is behind the uptime from giving
    // a negative time.
    if (info.bootTime == 0 && h->uptime > 0 && h->systime > h->uptime) info.bootTime = h->systime - h->uptime;
    return info;
  }

  Result<std::vector<std::string>> cpuModels() override {
    auto text = readFile("/proc/cpuinfo");
    if (!text) return fail(text.error());
    std::vector<std::string> models;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      auto colon = line.find(':');
      // Splits at the first colon, so a model name that contains a colon itself stays whole.
      if (colon == std::string::npos) continue;
      if (trimmed(std::string_view(line).substr(0, colon)) == "model name")
        models.push_back(trimmed(std::string_view(line).substr(colon + 1)));
    }
    if (models.empty()) return fail("no processor model in /proc/cpuinfo");
    return models;
  }

  Result<int> cpuCount() override {
    if (Error e = statgrabReady()) return fail(e);
    std::size_t n = 0;
    Stats<sg_host_info> h(sg_get_host_info_r(&n));
    if (h && n > 0 && h->ncpus > 0) return static_cast<int>(h->ncpus);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) return static_cast<int>(online);
    return fail("cannot count processors");
  }

  Result<double> cpuPercent(const Context& ctx, std::chrono::milliseconds sample) override {
    if (Error e = statgrabReady()) return fail(e);
    auto before = cpuCounters();
    if (!before) return fail(before.error());
    if (Error e = sleepFor(ctx, sample)) return fail(e);
    auto after = cpuCounters();
    if (!after) return fail(after.error());
    // Equal totals would divide by zero below, and a smaller second total would wrap around in the
    // unsigned subtraction.
    if (after->total <= before->total) return fail("processor counters did not move");
    double total = static_cast<double>(after->total - before->total);
    // The idle sum can step backwards between readings; that counts as no idle time instead of
    // wrapping. Example: total 1000 to 1400 and idle 800 to 1100 give 100 * (400 - 300) / 400 = 25
    // percent.
    double idle = after->idle >= before->idle ? static_cast<double>(after->idle - before->idle) : 0.0;
    return std::clamp(100.0 * (total - idle) / total, 0.0, 100.0);
  }

  Result<MemoryInfo> memory() override {
    if (Error e = statgrabReady()) return fail(e);
    std::size_t n = 0;
    Stats<sg_mem_stats> m(sg_get_mem_stats_r(&n));
    if (!m || n == 0) return fail(statgrabError("cannot read memory"));
    if (m->total == 0) return fail("memory size unknown");
    // libstatgrab counts the page cache as free on Linux, so "used" is what programs hold.
    MemoryInfo out{m->total, m->used, 100.0 * static_cast<double>(m->used) / static_cast<double>(m->total)};
    return out;
  }

  Result<std::vector<Partition>> partitions(bool all) override {
    if (Error e = statgrabReady()) return fail(e);
    std::size_t n = 0;
    Stats<sg_fs_stats> fs(sg_get_fs_stats_r(&n));
    if (!fs) return fail(statgrabError("cannot list file systems"));
    // If /proc/filesystems cannot be read, the set is empty and nothing is filtered out. Network
    // types such as nfs are marked nodev too, so they appear only with `all`.
    std::set<std::string> pseudo = all ? std::set<std::string>{} : pseudoFileSystems();
    std::vector<Partition> out;
    for (std::size_t i = 0; i < n; ++i) {
      const sg_fs_stats& f = fs.get()[i];
      Partition p{f.device_name ? f.device_name : "", f.mnt_point ? f.mnt_point : "", f.fs_type ? f.fs_type : ""};
      if (!all && pseudo.contains(p.fsType)) continue;
      out.push_back(std::move(p));
    }
    return out;
  }

  Result<DiskUsage> usage(const std::string& mount) override {
    struct statvfs st{};
    if (statvfs(mount.c_str(), &st) != 0) return fail(fmt::format("cannot read usage of {}", mount));
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is zero.
    std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    DiskUsage u;
    u.total = static_cast<std::uint64_t>(st.f_blocks) * unit;
    u.free = static_cast<std::uint64_t>(st.f_bavail) * unit;
    // Uses f_bfree, which includes the blocks reserved for root, while `free` uses f_bavail, which
    // does not. With 1000 blocks, 300 free and 250 available, used is 700 and free is 250, so the
    // two need not add up to the total.
    u.used = (static_cast<std::uint64_t>(st.f_blocks) - static_cast<std::uint64_t>(st.f_bfree)) * unit;
    return u;
  }

  Result<std::vector<NetInterface>> interfaces() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail("cannot list network interfaces");
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);
    std::vector<NetInterface> out;
    // getifaddrs lists an interface once per address, so entries are merged by name. The returned
    // reference holds only until the next call, which may grow `out` and move its elements.
    auto entry = [&](const char* name) -> NetInterface& {
      for (auto& i : out)
        if (i.name == name) return i;
      NetInterface& i = out.emplace_back();
      i.name = name;
      i.index = static_cast<int>(if_nametoindex(name));
      return i;
    };
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      NetInterface& i = entry(a->ifa_name);
      if (i.flags.empty()) i.flags = flagWords(a->ifa_flags);
      // An entry without an address has still registered the interface and its flags above.
      if (!a->ifa_addr) continue;
      int family = a->ifa_addr->sa_family;
      if (family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        std::string mac;
        for (int k = 0; k < ll->sll_halen; ++k) mac += fmt::format("{}{:02x}", k ? ":" : "", ll->sll_addr[k]);
        // A loopback "address" of all zeros is no hardware address.
        if (mac.find_first_not_of("0:") != std::string::npos) i.hardwareAddr = mac;
      } else if (family == AF_INET || family == AF_INET6) {
        i.addrs.push_back(fmt::format("{}/{}", addressText(a->ifa_addr), prefixLength(a->ifa_netmask)));
      }
    }
    // Entries arrive grouped by address family, so sorting by index restores the system's order.
    // An interface whose index lookup failed has index 0 and comes first.
    std::ranges::stable_sort(out, {}, &NetInterface::index);
    return out;
  }

  Result<std::vector<LoginSession>> sessions() override {
    if (Error e = statgrabReady()) return fail(e);
    std::size_t n = 0;
    Stats<sg_user_stats> u(sg_get_user_stats_r(&n));
    if (!u) return fail(statgrabError("cannot list login sessions"));
    std::vector<LoginSession> out;
    for (std::size_t i = 0; i < n; ++i) {
      const sg_user_stats& s = u.get()[i];
      // The library may leave any of these strings null, and building a std::string from null is
      // undefined, hence the checks.
      out.push_back({s.login_name ? s.login_name : "", s.device ? s.device : "", s.hostname ? s.hostname : "",
                     static_cast<std::int64_t>(s.login_time)});
    }
    return out;
  }
};

}  // namespace

// Built on first use and shared by all callers, who must not delete it.
SysInfo& systemInfo() {
  static LinuxSysInfo info;
  return info;
}

}  // namespace vlm
