// Wake-on-LAN readiness: the hardware ports from networksetup and the "womp" power setting.
#include "agent/inventory/mac_readers.h"
#include "agent/inventory/tool_text.h"

namespace vlm {

using inventory::fields;
using inventory::splitLines;
using inventory::trimmed;

namespace {

// Matched at the very start of an untrimmed line; the closing blank is part of the mark.
constexpr std::string_view portMark = "Hardware Port: ";
constexpr const char* wakeOffNote = "\u201cWake for network access\u201d is off (System Settings \u203a Energy).";

// Goes by the port's name, with case: "USB 10/100/1000 LAN" is wired, "Wi-Fi" and "Thunderbolt
// Bridge" are not.
bool wiredPort(std::string_view name) {
  return name.find("Ethernet") != std::string_view::npos || name.find("Thunderbolt Ethernet") != std::string_view::npos ||
         name.find("LAN") != std::string_view::npos;
}

}  // namespace

std::optional<WakeInfo> readWake(const Context& ctx, Runner& runner) {
  RunResult ports = runner.run(ctx, toolLimits::none, macTools::networkSetup, {"-listallhardwareports"});
  if (ports.err) return std::nullopt;

  WakeInfo w;
  bool allows = false;
  // A failed pmset leaves nothing to read, which counts as "off".
  RunResult power = runner.run(ctx, toolLimits::none, macTools::pmset, {"-g"});
  for (std::string_view line : splitLines(power.out)) {
    auto words = fields(line);
    // Expects exactly two words, as in "womp 1"; a line with more words is ignored, and the last
    // match wins.
    if (words.size() == 2 && words[0] == "womp") allows = words[1] == "1";
  }
  w.os_allows = allows;
  if (!allows) w.os_note = wakeOffNote;

  std::vector<WakeNIC> nics;
  for (std::string_view line : splitLines(ports.out)) {
    if (!line.starts_with(portMark)) continue;
    std::string name = trimmed(line.substr(portMark.size()));
    bool wired = wiredPort(name);
    // `magic` is always set here: a port that is not wired gets false, not null.
    nics.push_back(WakeNIC{name, wired, wired && allows});
  }
  if (!nics.empty()) w.nics = std::move(nics);
  return w;
}

std::optional<WakeInfo> WakeInfoCache::wakeInfo(const Context& ctx) {
  // Held while the tools run, so a second caller waits and then takes the fresh answer instead of
  // starting the tools again.
  std::lock_guard lock(mu_);
  Clock::time_point now = clock_.now();
  if (triedAt_ && now - *triedAt_ < maxAge) return cached_;
  std::optional<WakeInfo> fresh = readWake(ctx, runner_);
  // A failed retry keeps the older answer. `triedAt_` moves on failure too: good at 0 h and failed
  // at 6 h means the first answer is served until the next try at 12 h.
  if (fresh || !triedAt_) cached_ = std::move(fresh);
  triedAt_ = now;
  return cached_;
}

}  // namespace vlm
