// The Mac's inventory readers: each reads one aspect of the machine, mostly by running a system tool
// through a Runner and parsing its text, and returns a piece of the Report. None fails loudly: a
// tool that is missing, slow or unreadable leaves its own fields empty and the others proceed. The
// parsers are public so that they can be tested on recorded tool output.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/inventory/report.h"
#include "agent/base/sysinfo.h"
#include "agent/lib/chan.h"
#include "agent/lib/context.h"
#include "agent/lib/json.h"
#include "agent/lib/run.h"

namespace vlm {

// Time limits of the tool runs, all in one place.
namespace toolLimits {
using std::chrono::milliseconds;
inline constexpr milliseconds hardware{20'000};  // system_profiler
inline constexpr milliseconds firewall{10'000};  // socketfilterfw
inline constexpr milliseconds product{10'000};   // sw_vers
inline constexpr milliseconds machine{10'000};   // uname
inline constexpr milliseconds defaults{5'000};   // defaults read
inline constexpr milliseconds console{5'000};    // stat of /dev/console
inline constexpr milliseconds updates{300'000};  // softwareupdate -l
// Tools that are run without a limit of their own (fdesetup, networksetup, pmset, scutil). The
// reader still sets one; a day is far beyond any answer and still ends a hung tool eventually.
inline constexpr milliseconds none = std::chrono::hours(24);
}  // namespace toolLimits

// The tool paths and words that the readers use.
namespace macTools {
inline constexpr const char* systemProfiler = "system_profiler";
inline constexpr const char* socketFilterFw = "/usr/libexec/ApplicationFirewall/socketfilterfw";
inline constexpr const char* swVers = "sw_vers";
inline constexpr const char* stat = "stat";
inline constexpr const char* fdesetup = "fdesetup";
inline constexpr const char* softwareUpdate = "softwareupdate";
inline constexpr const char* uname = "uname";
inline constexpr const char* defaults = "defaults";
inline constexpr const char* networkSetup = "/usr/sbin/networksetup";
inline constexpr const char* pmset = "/usr/bin/pmset";
inline constexpr const char* scutil = "/usr/sbin/scutil";
inline constexpr const char* softwareUpdatePrefs = "/Library/Preferences/com.apple.SoftwareUpdate";
}  // namespace macTools

// The slow part of the report, cached by the collector.
struct Extras {
  std::string manufacturer{};
  std::string model{};
  std::string serial_number{};
  std::string product{};       // product name and version, "macOS 14.5"; empty when unknown
  std::string console_user{};  // empty when unknown or root
  std::optional<Firewall> firewall{};
  std::optional<std::vector<EncVolume>> volumes{};
  std::map<std::string, json::Raw> patch{};
  std::vector<Service> services{};  // none on macOS
};

struct Addresses {
  std::vector<std::string> ips{};  // IPv4 without link-local and loopback
  std::string mac{};               // of the first interface that gave an address
};
Addresses addresses(SysInfo& sys);

Extras readExtras(const Context& ctx, Runner& runner);

// The model and serial number from a hardware report.
struct MacHardware {
  std::string model{};
  std::string serial{};
};
MacHardware macHardware(std::string_view report);

// True when `text` (in lower case) contains `on`, else false when it contains `off`, else absent.
std::optional<bool> onOff(std::string_view text, std::string_view on, std::string_view off);

// The FileVault volume from "fdesetup status"; none when the tool fails.
std::optional<std::vector<EncVolume>> encVolumes(const Context& ctx, Runner& runner);
EncVolume fileVault(std::string_view status);

// Scans for pending software updates (up to five minutes); none when the tool failed without
// printing anything. `scanned_at` comes from `clock`.
std::optional<Updates> readUpdates(const Context& ctx, Runner& runner, Clock& clock = Clock::real());
int countMacUpdates(std::string_view listing);
std::vector<UpdateItem> macItems(std::string_view listing);
// A stable UUID-formatted ID of an update: SHA-1 based, version 5 and RFC 4122 variant bits.
std::string itemID(std::string_view kind, std::string_view name);

// Patch settings; each key only when its tool succeeded.
std::map<std::string, json::Raw> macPatchFacts(const Context& ctx, Runner& runner);

// Wake-on-LAN readiness from the hardware ports and the power settings; none when the ports
// cannot be listed.
std::optional<WakeInfo> readWake(const Context& ctx, Runner& runner);

// readWake at most every six hours, keeping the last good answer.
class WakeInfoCache {
 public:
  static constexpr std::chrono::seconds maxAge{21'600};

  explicit WakeInfoCache(Runner& runner, Clock& clock = Clock::real()) : runner_(runner), clock_(clock) {}

  std::optional<WakeInfo> wakeInfo(const Context& ctx);

 private:
  Runner& runner_;
  Clock& clock_;
  std::mutex mu_;
  std::optional<WakeInfo> cached_;
  std::optional<Clock::time_point> triedAt_;
};

}  // namespace vlm
