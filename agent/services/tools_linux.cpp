// The tools' readers of this machine: processes from /proc (libstatgrab gives process times only in
// whole seconds), processor counters and available memory from /proc, the processor's clock and
// cores from /proc/cpuinfo, interface counters from /proc/net/dev.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "agent/lib/os.h"
#include "agent/lib/text.h"
#include "agent/services/tools.h"

namespace vlm {
namespace {

// Reads to the end of the stream without asking for a size, because files under /proc report a
// size of zero. A file that cannot be opened gives none; an empty one gives an empty string.
std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Succeeds only when the whole trimmed text is one number that fits T: " 42 " gives 42, while
// "42kB", an empty string or an overflowing figure fails. This strictness is what lets processes()
// tell pid directories from other names in /proc.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  s = trimSpace(s);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "Name: value" lines, as in /proc/meminfo and /proc/cpuinfo.
std::string_view valueOf(std::string_view line, std::string_view key) {
  // An empty result means either another key or a key without a value; callers treat both as "not
  // this line". The key is trimmed before comparing because /proc/cpuinfo pads it with tabs.
  auto colon = line.find(':');
  if (colon == std::string_view::npos || trimSpace(line.substr(0, colon)) != key) return {};
  return trimSpace(line.substr(colon + 1));
}

// Empty names are cached too, so an unknown owner is looked up once per process list and not once
// per process. The strings in pw point into buf, so the name is copied out before buf goes away.
std::string userName(uid_t uid, std::map<uid_t, std::string>& cache) {
  if (auto it = cache.find(uid); it != cache.end()) return it->second;
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(4096, '\0');
  std::string name;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) name = found->pw_name;
  cache[uid] = name;
  return name;
}

// The name and the fields after it of /proc/<pid>/stat; the name is in parentheses and may hold
// blanks and parentheses itself, so it ends at the last ")".
bool readStat(std::int32_t pid, std::string& name, std::vector<std::string_view>& fields, std::string& text) {
  auto t = readSmallFile(fmt::format("/proc/{}/stat", pid));
  if (!t) return false;
  // The views in `fields` point into `text`, which is why the caller supplies it: it must stay
  // alive and unchanged for as long as the fields are used.
  text = std::move(*t);
  auto open = text.find('(');
  // For "42 (a) b) S 1" the first "(" and the last ")" give the name "a) b", and fields[0] is the
  // state "S".
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  name = text.substr(open + 1, close - open - 1);
  fields.clear();
  for (std::string_view f : split(trimSpace(std::string_view(text).substr(close + 1)), ' '))
    if (!f.empty()) fields.push_back(f);
  return true;
}

class LinuxToolReaders final : public ToolReaders {
 public:
  // Collects the pids first and reads each process afterwards, so a process may end in between;
  // such a one is left out and does not fail the list. Figures that cannot be read stay unset in
  // the sample.
  Result<std::vector<procSample>> processes() override {
    DIR* dir = ::opendir("/proc");
    if (!dir) return fail(fmt::format("cannot list processes: {}", os::errorText(errno)));
    std::vector<std::int32_t> pids;
    while (dirent* e = ::readdir(dir)) {
      std::int32_t pid;
      // Entries such as "self" or "meminfo" are not numbers and drop out here.
      if (parseNumber(e->d_name, pid) && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::map<uid_t, std::string> users;
    std::vector<procSample> out;
    out.reserve(pids.size());
    std::string text, name;
    std::vector<std::string_view> f;
    for (std::int32_t pid : pids) {
      procSample p;
      p.pid = pid;
      if (readStat(pid, name, f, text)) {
        p.name = name;
        // After the name: state is field 3; utime 14, stime 15, rss 24 (pages).
        std::uint64_t ut, st, rss;
        // Index 0 is field 3, so field n is at n - 3: utime 14 is f[11]. With 100 ticks a second,
        // 250 user and 50 system ticks give 3.0 seconds.
        if (f.size() > 12 && ticks > 0 && parseNumber(f[11], ut) && parseNumber(f[12], st))
          p.cpuSeconds = static_cast<double>(ut + st) / ticks;
        if (f.size() > 21 && parseNumber(f[21], rss)) p.rss = rss * page;
      } else if (auto comm = readSmallFile(fmt::format("/proc/{}/comm", pid))) {
        p.name = std::string(trimSpace(*comm));
      } else {
        // Ended between the listing and now.
        continue;
      }
      struct stat sb{};
      // The owner of the /proc/<pid> directory stands for the owner of the process. If it has gone
      // by now, the sample is still listed, without a user.
      if (::stat(fmt::format("/proc/{}", pid).c_str(), &sb) == 0) p.user = userName(sb.st_uid, users);
      out.push_back(std::move(p));
    }
    return out;
  }

  // Three answers: a name, an empty string for a process that exists but cannot be read, and none
  // when there is no such process. Pids below 1 are turned away because kill() takes them as
  // process groups.
  std::optional<std::string> processName(std::int32_t pid) override {
    if (pid < 1) return std::nullopt;
    std::string name, text;
    std::vector<std::string_view> f;
    if (readStat(pid, name, f, text)) {
      // A zombie has ended already; only its parent's wait is missing.
      if (!f.empty() && f[0] == "Z") return std::nullopt;
      return name;
    }
    // Signal 0 delivers nothing and only checks the pid. EPERM also proves that the process
    // exists, as it belongs to someone else.
    if (::kill(pid, 0) == 0 || errno == EPERM) return std::string();
    return std::nullopt;
  }

  // SIGKILL cannot be caught or ignored by its target. A failure, such as a pid that has ended or
  // belongs to another user, comes back as the system's error text.
  Error endProcess(std::int32_t pid) override {
    if (::kill(pid, SIGKILL) != 0) return Error(os::errorText(errno));
    return {};
  }

  Result<cpuCounters> cpuTimes() override {
    auto text = readSmallFile("/proc/stat");
    if (!text) return fail("cannot read /proc/stat");
    std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
    if (!first.starts_with("cpu ")) return fail("no processor line in /proc/stat");
    cpuCounters c;
    int i = 0;
    // The kernel puts two blanks after "cpu", so split() yields an empty piece, which is skipped
    // without moving i. "cpu  100 0 50 800 50 0 0 0" gives total 1000 and idle 850, since waiting
    // for I/O counts as idle.
    for (std::string_view f : split(first.substr(4), ' ')) {
      std::uint64_t v;
      if (f.empty() || !parseNumber(f, v)) continue;
      // user nice system idle iowait irq softirq steal; guest time is inside user already.
      if (i < 8) c.total += v;
      if (i == 3 || i == 4) c.idle += v;
      ++i;
    }
    // Idle time is the fourth figure; with fewer the idle count would be meaningless.
    if (i < 4) return fail("short processor line in /proc/stat");
    return c;
  }

  Result<std::uint64_t> memAvailable() override {
    auto text = readSmallFile("/proc/meminfo");
    if (!text) return fail("cannot read /proc/meminfo");
    for (std::string_view line : split(*text, '\n')) {
      std::string_view v = valueOf(line, "MemAvailable");
      if (v.empty()) continue;
      std::uint64_t kib;
      // The kernel's "kB" means 1024 bytes: "2048 kB" gives 2097152.
      if (v.ends_with("kB") && parseNumber(v.substr(0, v.size() - 2), kib)) return kib * 1024;
    }
    return fail("no MemAvailable in /proc/meminfo");
  }

  Result<cpuClock> cpuDetails() override {
    auto text = readSmallFile("/proc/cpuinfo");
    if (!text) return fail("cannot read /proc/cpuinfo");
    cpuClock c;
    bool haveMhz = false;
    std::string physical;
    // Threads of one core repeat the same pair of package and core id, so the set's size is the
    // number of physical cores. Two packages of four cores with two threads each list 16
    // processors but 8 pairs. The package is part of the pair because core ids start again in each
    // package.
    std::set<std::pair<std::string, std::string>> cores;
    int perPackage = 0;
    for (std::string_view line : split(*text, '\n')) {
      if (auto v = valueOf(line, "cpu MHz"); !v.empty() && !haveMhz) {
        std::istringstream in{std::string(v)};
        haveMhz = static_cast<bool>(in >> c.mhz);
      } else if (auto p = valueOf(line, "physical id"); !p.empty()) {
        // Remembered for the "core id" line that follows in the same processor's block.
        physical = p;
      } else if (auto id = valueOf(line, "core id"); !id.empty()) {
        cores.insert({physical, std::string(id)});
      } else if (auto n = valueOf(line, "cpu cores"); !n.empty() && perPackage == 0) {
        (void)parseNumber(n, perPackage);
      }
    }
    // Without core ids the "cpu cores" figure is used, and without that the count of online
    // processors, which includes hardware threads. The clock stays 0 when there is no "cpu MHz"
    // line.
    c.cores = !cores.empty() ? static_cast<int>(cores.size()) : perPackage;
    if (c.cores == 0) {
      long online = ::sysconf(_SC_NPROCESSORS_ONLN);
      c.cores = online > 0 ? static_cast<int>(online) : 0;
    }
    return c;
  }

  Result<std::string> arch() override {
    utsname u{};
    if (::uname(&u) != 0) return fail(os::errorText(errno));
    return std::string(u.machine);
  }

  Result<std::map<std::string, netCounters>> interfaceCounters() override {
    auto text = readSmallFile("/proc/net/dev");
    if (!text) return fail("cannot read /proc/net/dev");
    std::map<std::string, netCounters> out;
    for (std::string_view line : split(*text, '\n')) {
      auto colon = line.find(':');
      // The two heading lines hold no colon and are passed over here.
      if (colon == std::string_view::npos) continue;
      std::vector<std::uint64_t> v;
      for (std::string_view f : split(line.substr(colon + 1), ' ')) {
        std::uint64_t n;
        if (!f.empty() && parseNumber(f, n)) v.push_back(n);
      }
      // Received bytes come first; sent bytes are the ninth figure.
      if (v.size() < 9) continue;
      // The struct takes sent before received, the reverse of the file's order: "eth0: 1500 10 0 0
      // 0 0 0 0 700" becomes sent 700, received 1500.
      out[std::string(trimSpace(line.substr(0, colon)))] = netCounters{v[8], v[0]};
    }
    return out;
  }
};

}  // namespace

// Built on the first call, which the language makes safe across threads. The readers hold no
// fields, so one object serves every caller.
ToolReaders& systemToolReaders() {
  static LinuxToolReaders readers;
  return readers;
}

}  // namespace vlm
