// The inventory report posted at every check-in, and its sub-records. Each record declares its JSON
// form once; json::encode writes the keys in the declared order with the omit and null rules below:
//   - `json::omitEmpty` on a plain member: left out when empty, zero or false;
//   - std::optional with omitEmpty: left out when absent ("boolean or absent");
//   - std::optional without omitEmpty: written as null when unknown ("boolean or null").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/base/sysinfo.h"
#include "agent/lib/json.h"
#include "agent/lib/times.h"

namespace vlm {

// A name or core count that is not known keeps its default and disappears from the JSON.
struct CPUInfo {
  std::string name{};              // first processor's model name
  int cores = 0;                 // logical processors
  // Optional so that an idle machine can report 0, which is different from a load that could not
  // be measured.
  std::optional<double> percent{}; // whole-system use over the sampling time
};
// The pointer serves to pick the overload by record type and has no name, so it is not read. The
// other jsonFields functions work the same way.
constexpr auto jsonFields(const CPUInfo*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("name", &CPUInfo::name, omitEmpty), field("cores", &CPUInfo::cores, omitEmpty),
                    field("percent", &CPUInfo::percent, omitEmpty)};
}

// A total of zero is left out, so the receiver sees a missing key rather than a machine with no
// memory.
struct MemInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::optional<double> percent{};
};
constexpr auto jsonFields(const MemInfo*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("total_bytes", &MemInfo::total_bytes, omitEmpty),
                    field("used_bytes", &MemInfo::used_bytes, omitEmpty),
                    field("percent", &MemInfo::percent, omitEmpty)};
}

struct Drive {
  std::string device{};
  std::string model{};
  // Three states: true, false, and absent for a drive whose state is not known, which is written
  // as null.
  std::optional<bool> healthy{};
};
constexpr auto jsonFields(const Drive*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("device", &Drive::device), field("model", &Drive::model, omitEmpty),
                    field("healthy", &Drive::healthy)};
}

// readWake fills this by position with two booleans after the name, so the order of `wired` and
// `magic` matters.
struct WakeNIC {
  std::string name{};
  bool wired = false;
  // Whether the port can be woken by a magic packet; readWake gives true for a wired port while
  // the system setting allows it.
  std::optional<bool> magic{};
  bool operator==(const WakeNIC&) const = default;
};
constexpr auto jsonFields(const WakeNIC*) {
  using json::field;
  return std::tuple{field("name", &WakeNIC::name), field("wired", &WakeNIC::wired), field("magic", &WakeNIC::magic)};
}

struct WakeInfo {
  // Absent (written as null) when there is no port; keep it absent rather than empty.
  std::optional<std::vector<WakeNIC>> nics{};
  // readWake sets this each time, and a "womp" setting it could not read counts as false.
  std::optional<bool> os_allows{};
  std::string os_note{};
};
constexpr auto jsonFields(const WakeInfo*) {
  using json::field, json::omitEmpty;
  // A Mac with no listed ports and the setting off gives "nics" null, "os_allows" false and the
  // note.
  return std::tuple{field("nics", &WakeInfo::nics), field("os_allows", &WakeInfo::os_allows, omitEmpty),
                    field("os_note", &WakeInfo::os_note, omitEmpty)};
}

// There are two kinds of unknown: without a Firewall the report has no "firewall" key, while a
// tool that answered unclearly gives "firewall" with "enabled" null.
struct Firewall {
  std::optional<bool> enabled{};
};
constexpr auto jsonFields(const Firewall*) { return std::tuple{json::field("enabled", &Firewall::enabled)}; }

struct Antivirus {
  std::string name{};
  std::optional<bool> enabled{};
  std::optional<bool> up_to_date{};
};
constexpr auto jsonFields(const Antivirus*) {
  using json::field;
  // No field is omitted, so each product has all three keys, with null for a state that is not
  // known.
  return std::tuple{field("name", &Antivirus::name), field("enabled", &Antivirus::enabled),
                    field("up_to_date", &Antivirus::up_to_date)};
}

// macItems sets the ID, `kb`, title, category and reboot; the others keep their defaults on a Mac
// and are left out of the JSON.
struct UpdateItem {
  std::string id{};
  // On a Mac this holds the label from the listing, the name by which softwareupdate knows the
  // update.
  std::string kb{};
  std::string title{};
  std::string category{};
  std::string severity{};
  bool driver = false;
  // macItems writes "always" when the listing asks for a restart, else "never".
  std::string reboot{};
  // Zero means unknown and is left out.
  std::int64_t size = 0;
  std::string released{};
  bool operator==(const UpdateItem&) const = default;
};
constexpr auto jsonFields(const UpdateItem*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("id", &UpdateItem::id),
                    field("kb", &UpdateItem::kb, omitEmpty),
                    field("title", &UpdateItem::title),
                    field("category", &UpdateItem::category, omitEmpty),
                    field("severity", &UpdateItem::severity, omitEmpty),
                    field("driver", &UpdateItem::driver, omitEmpty),
                    field("reboot", &UpdateItem::reboot, omitEmpty),
                    field("size", &UpdateItem::size, omitEmpty),
                    field("released", &UpdateItem::released, omitEmpty)};
}

// readUpdates does not fill the history, so a Mac's report carries none from it.
struct UpdateHist {
  std::string title{};
  std::string date{};
  std::string result{};
  std::string hresult{};
};
constexpr auto jsonFields(const UpdateHist*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("title", &UpdateHist::title), field("date", &UpdateHist::date, omitEmpty),
                    field("result", &UpdateHist::result), field("hresult", &UpdateHist::hresult, omitEmpty)};
}

// With nothing pending, readUpdates gives "pending" 0, "security" null and "scanned_at", without
// "items". It is the count that tells "nothing to install" from "not known".
struct Updates {
  std::optional<int> pending{};   // null when unknown
  std::optional<int> security{};  // null when unknown
  std::vector<UpdateItem> items{};
  std::vector<UpdateHist> history{};
  std::string scanned_at{};
};
constexpr auto jsonFields(const Updates*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("pending", &Updates::pending), field("security", &Updates::security),
                    field("items", &Updates::items, omitEmpty), field("history", &Updates::history, omitEmpty),
                    field("scanned_at", &Updates::scanned_at, omitEmpty)};
}

struct RecoveryKey {
  std::string id{};
  std::string password{};
  bool operator==(const RecoveryKey&) const = default;
};
constexpr auto jsonFields(const RecoveryKey*) {
  using json::field;
  // Both keys are written even when empty, so an entry keeps its shape.
  return std::tuple{field("id", &RecoveryKey::id), field("password", &RecoveryKey::password)};
}

struct EncVolume {
  std::string drive{};
  std::optional<bool> protected_{};  // "protected" is a C++ keyword
  std::string status{};
  std::string method{};
  // A plain number, so 0 is left out and cannot be told apart from unknown; fileVault leaves it at
  // 0.
  double percent = 0;
  std::vector<std::string> protectors{};
  // Optional so that the escrow filter can work on it; an empty list is dropped before writing.
  std::optional<std::vector<RecoveryKey>> keys{};
  bool operator==(const EncVolume&) const = default;
};
constexpr auto jsonFields(const EncVolume*) {
  using json::field, json::omitEmpty;
  // "keys" is left out when the optional is absent, not when its list is empty. That is why an
  // empty list has to be reset before encoding.
  return std::tuple{field("drive", &EncVolume::drive),
                    field("protected", &EncVolume::protected_),
                    field("status", &EncVolume::status, omitEmpty),
                    field("method", &EncVolume::method, omitEmpty),
                    field("percent", &EncVolume::percent, omitEmpty),
                    field("protectors", &EncVolume::protectors, omitEmpty),
                    field("keys", &EncVolume::keys, omitEmpty)};
}

struct Encryption {
  std::string drive{};
  // Null in the JSON when the state is not known; this key is always written, unlike an empty
  // `drive`.
  std::optional<bool> protected_{};
};
constexpr auto jsonFields(const Encryption*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("drive", &Encryption::drive, omitEmpty), field("protected", &Encryption::protected_)};
}

struct Service {
  std::string name{};
  std::string display_name{};
  std::string status{};
  bool watched = false;
  bool operator==(const Service&) const = default;
};
constexpr auto jsonFields(const Service*) {
  using json::field, json::omitEmpty;
  // "watched" is written even when false, so the receiver need not assume a default.
  return std::tuple{field("name", &Service::name), field("display_name", &Service::display_name, omitEmpty),
                    field("status", &Service::status), field("watched", &Service::watched)};
}

// `ok`, `ms` and `detail` are always written: a failed check shows "ok" false, and one that took
// under a millisecond can show "ms" 0.
struct ProbeResult {
  std::string id{};
  bool ok = false;
  std::int64_t ms = 0;  // how long the check took
  std::string detail{};
  // Optional so that 0 days left is still written; absent means there is no certificate age to
  // report.
  std::optional<std::int64_t> cert_days{};  // negative once expired
  bool operator==(const ProbeResult&) const = default;
};
constexpr auto jsonFields(const ProbeResult*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("id", &ProbeResult::id), field("ok", &ProbeResult::ok), field("ms", &ProbeResult::ms),
                    field("detail", &ProbeResult::detail), field("cert_days", &ProbeResult::cert_days, omitEmpty)};
}

struct EventHit {
  std::string key{};
  int count = 0;
  std::string last_at{};
  std::int64_t last_id = 0;
  std::string last_message{};
  std::string error{};
  bool operator==(const EventHit&) const = default;
};
constexpr auto jsonFields(const EventHit*) {
  using json::field, json::omitEmpty;
  // A count of 0 is written, so a key with no hits still shows up; `last_id` 0 is left out as "no
  // event".
  return std::tuple{field("key", &EventHit::key),
                    field("count", &EventHit::count),
                    field("last_at", &EventHit::last_at, omitEmpty),
                    field("last_id", &EventHit::last_id, omitEmpty),
                    field("last_message", &EventHit::last_message, omitEmpty),
                    field("error", &EventHit::error, omitEmpty)};
}

struct AppItem {
  std::string name{};
  std::string version{};
  std::string publisher{};
  std::string installed{};
  std::string uninstall{};
  std::string product_code{};
};
constexpr auto jsonFields(const AppItem*) {
  using json::field, json::omitEmpty;
  // Only the name is always written; the other texts are dropped when empty, which keeps a long
  // list of applications small.
  return std::tuple{field("name", &AppItem::name),
                    field("version", &AppItem::version, omitEmpty),
                    field("publisher", &AppItem::publisher, omitEmpty),
                    field("installed", &AppItem::installed, omitEmpty),
                    field("uninstall", &AppItem::uninstall, omitEmpty),
                    field("product_code", &AppItem::product_code, omitEmpty)};
}

struct AppUpgrade {
  std::string id{};
  std::string name{};
  std::string version{};
  std::string available{};
};
constexpr auto jsonFields(const AppUpgrade*) {
  using json::field;
  // All four keys are written, so an upgrade whose installed version is not known shows an empty
  // "version".
  return std::tuple{field("id", &AppUpgrade::id), field("name", &AppUpgrade::name),
                    field("version", &AppUpgrade::version), field("available", &AppUpgrade::available)};
}

struct Apps {
  std::vector<AppItem> items{};
  std::vector<AppUpgrade> upgrades{};
  std::string scanned_at{};
};
constexpr auto jsonFields(const Apps*) {
  using json::field, json::omitEmpty;
  // "items" has no omit rule: a scan that found nothing gives an empty list, while an absent Apps
  // in the report means there is no scan result at all.
  return std::tuple{field("items", &Apps::items), field("upgrades", &Apps::upgrades, omitEmpty),
                    field("scanned_at", &Apps::scanned_at)};
}

// `ok` is null for a check that could not be decided, which keeps it apart from a failed one
// (false).
struct BaselineCheck {
  std::optional<bool> ok{};
  std::string value{};
};
constexpr auto jsonFields(const BaselineCheck*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("ok", &BaselineCheck::ok), field("value", &BaselineCheck::value, omitEmpty)};
}

struct Report {
  std::string agent_version{};
  std::string machine_id{};
  std::string hostname{};
  std::string platform{};
  std::string os{};
  std::string os_version{};
  std::string kernel{};
  std::string arch{};
  std::string device_type{};
  std::string manufacturer{};
  std::string model{};
  std::string serial_number{};
  CPUInfo cpu{};
  MemInfo memory{};
  std::vector<Disk> disks{};  // [] when empty, never left out
  std::vector<Drive> smart{};
  std::uint64_t uptime_seconds = 0;
  std::string boot_time{};  // RFC 3339 UTC
  std::string last_user{};
  std::vector<std::string> users{};
  std::vector<std::string> ips{};
  std::string mac{};
  std::optional<WakeInfo> wake{};
  std::optional<Firewall> firewall{};
  std::vector<Antivirus> antivirus{};
  std::optional<bool> pending_reboot{};
  std::optional<Updates> updates{};
  std::vector<EventHit> events{};
  std::vector<ProbeResult> probes{};
  std::optional<Apps> apps{};
  std::vector<Service> services{};
  std::optional<Encryption> encryption{};
  std::vector<EncVolume> volumes{};
  std::map<std::string, BaselineCheck> baseline{};
  std::optional<bool> uac{};
  std::vector<std::string> admins{};
  // Patch settings: each value is JSON text (a string or a boolean).
  std::map<std::string, json::Raw> patch{};
  bool safe_mode = false;
  // A build whose power orders and uninstall only log what they would run (the demo's agent), so
  // that the console can say so; left out for every other agent.
  bool dry_run = false;
};
constexpr auto jsonFields(const Report*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("agent_version", &Report::agent_version),
                    field("machine_id", &Report::machine_id, omitEmpty),
                    field("hostname", &Report::hostname),
                    field("platform", &Report::platform),
                    field("os", &Report::os, omitEmpty),
                    field("os_version", &Report::os_version, omitEmpty),
                    field("kernel", &Report::kernel, omitEmpty),
                    field("arch", &Report::arch, omitEmpty),
                    field("device_type", &Report::device_type, omitEmpty),
                    field("manufacturer", &Report::manufacturer, omitEmpty),
                    field("model", &Report::model, omitEmpty),
                    field("serial_number", &Report::serial_number, omitEmpty),
                    field("cpu", &Report::cpu),
                    field("memory", &Report::memory),
                    field("disks", &Report::disks),
                    field("smart", &Report::smart, omitEmpty),
                    field("uptime_seconds", &Report::uptime_seconds, omitEmpty),
                    field("boot_time", &Report::boot_time, omitEmpty),
                    field("last_user", &Report::last_user, omitEmpty),
                    field("users", &Report::users, omitEmpty),
                    field("ips", &Report::ips, omitEmpty),
                    field("mac", &Report::mac, omitEmpty),
                    field("wake", &Report::wake, omitEmpty),
                    field("firewall", &Report::firewall, omitEmpty),
                    field("antivirus", &Report::antivirus, omitEmpty),
                    field("pending_reboot", &Report::pending_reboot, omitEmpty),
                    field("updates", &Report::updates, omitEmpty),
                    field("events", &Report::events, omitEmpty),
                    field("probes", &Report::probes, omitEmpty),
                    field("apps", &Report::apps, omitEmpty),
                    field("services", &Report::services, omitEmpty),
                    field("encryption", &Report::encryption, omitEmpty),
                    field("volumes", &Report::volumes, omitEmpty),
                    field("baseline", &Report::baseline, omitEmpty),
                    field("uac", &Report::uac, omitEmpty),
                    field("admins", &Report::admins, omitEmpty),
                    field("patch", &Report::patch, omitEmpty),
                    field("safe_mode", &Report::safe_mode, omitEmpty),
                    field("dry_run", &Report::dry_run, omitEmpty)};
}

}  // namespace vlm
