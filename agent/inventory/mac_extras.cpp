// Disks, addresses and the slow extras (hardware, firewall, product, FileVault, patch settings,
// console user) of a Mac.
#include <array>
#include <set>

#include "agent/inventory/mac_readers.h"
#include "agent/inventory/tool_text.h"

namespace vlm {

using inventory::splitLines;
using inventory::trimmed;

namespace {

json::Raw rawBool(bool b) { return json::Raw{b ? "true" : "false"}; }
// A Raw goes into the report as JSON text, so a string has to be quoted and escaped here first:
// 14.5 becomes "14.5" with its quotes.
json::Raw rawText(const std::string& s) { return json::Raw{json::encode(s)}; }

}  // namespace

Addresses addresses(SysInfo& sys) {
  Addresses out;
  auto ifs = sys.interfaces();
  if (!ifs) return out;
  for (const NetInterface& i : *ifs) {
    if (!i.hasFlag("up") || i.hasFlag("loopback")) continue;
    bool gave = false;
    for (const std::string& a : i.addrs) {
      std::string ip = a.substr(0, a.find('/'));
      // A colon marks IPv6. Skipped addresses do not set `gave`, so an interface with nothing but
      // a link-local address does not supply the MAC either.
      if (ip.empty() || ip.find(':') != std::string::npos || ip.starts_with("169.254.") || ip.starts_with("127."))
        continue;
      out.ips.push_back(ip);
      gave = true;
    }
    // An interface without a hardware address leaves `mac` empty, so the next one that gave an
    // address is tried.
    if (gave && out.mac.empty()) out.mac = i.hardwareAddr;
  }
  return out;
}

MacHardware macHardware(std::string_view report) {
  MacHardware hw;
  for (std::string_view raw : splitLines(report)) {
    std::string_view line = trimSpace(raw);
    if (line.starts_with("Model Name:")) {
      // 11 is the length of "Model Name:"; the offsets 17 and 23 below match their labels in the
      // same way and must change with them.
      hw.model = trimmed(line.substr(11));
    } else if (line.starts_with("Model Identifier:")) {
      // The marketing name wins; the identifier only stands in while there is none.
      if (hw.model.empty()) hw.model = trimmed(line.substr(17));
    } else if (line.starts_with("Serial Number (system):")) {
      hw.serial = trimmed(line.substr(23));
    }
  }
  return hw;
}

// `on` and `off` must be given in lower case, since only `text` is lowered. `on` is tested first,
// so it must not be part of `off`: "enabled" and "disabled" work, but "active" would also be found
// in "inactive".
std::optional<bool> onOff(std::string_view text, std::string_view on, std::string_view off) {
  std::string l = toLower(text);
  if (l.find(on) != std::string::npos) return true;
  if (l.find(off) != std::string::npos) return false;
  return std::nullopt;
}

// Text with neither phrase leaves `protected_` absent, which the report writes as null, and
// `status` empty.
EncVolume fileVault(std::string_view status) {
  EncVolume v;
  v.drive = "/";
  v.method = "FileVault";
  if (status.find("FileVault is On") != std::string_view::npos) {
    v.protected_ = true;
    v.status = "FullyEncrypted";
  } else if (status.find("FileVault is Off") != std::string_view::npos) {
    v.protected_ = false;
    v.status = "FullyDecrypted";
  }
  // Tested last because it replaces the status set above: "FileVault is On" together with
  // "Encryption in progress" gives `protected_` true and status "EncryptionInProgress".
  if (status.find("Encryption in progress") != std::string_view::npos) v.status = "EncryptionInProgress";
  return v;
}

std::optional<std::vector<EncVolume>> encVolumes(const Context& ctx, Runner& runner) {
  RunResult r = runner.run(ctx, toolLimits::none, macTools::fdesetup, {"status"});
  if (r.err) return std::nullopt;
  // Recovery keys are not readable on a Mac; the list of keys stays absent.
  return std::vector<EncVolume>{fileVault(r.out)};
}

std::map<std::string, json::Raw> macPatchFacts(const Context& ctx, Runner& runner) {
  std::map<std::string, json::Raw> facts;
  if (RunResult r = runner.run(ctx, toolLimits::product, macTools::swVers, {"-productVersion"}); !r.err)
    facts["version"] = rawText(trimmed(r.out));
  if (RunResult r = runner.run(ctx, toolLimits::product, macTools::swVers, {"-buildVersion"}); !r.err)
    facts["build"] = rawText(trimmed(r.out));
  // The kernel names the machine "arm64" on Apple silicon and "x86_64" on Intel; the key is left
  // out when uname fails, so false means a real answer.
  if (RunResult r = runner.run(ctx, toolLimits::machine, macTools::uname, {"-m"}); !r.err)
    facts["apple_silicon"] = rawBool(trimmed(r.out) == "arm64");
  static constexpr std::pair<const char*, const char*> switches[] = {
      {"auto_check", "AutomaticCheckEnabled"},
      {"auto_download", "AutomaticDownload"},
      {"auto_install_os", "AutomaticallyInstallMacOSUpdates"},
      {"auto_security", "CriticalUpdateInstall"},
  };
  for (auto [key, setting] : switches) {
    RunResult r = runner.run(ctx, toolLimits::defaults, macTools::defaults, {"read", macTools::softwareUpdatePrefs, setting});
    // A setting that cannot be read gets no key, which keeps "unknown" apart from false. Output
    // other than "1" counts as false.
    if (!r.err) facts[key] = rawBool(trimmed(r.out) == "1");
  }
  return facts;
}

// The tools run one after another, each under its own time limit, so the call can take as long as
// all of them together.
Extras readExtras(const Context& ctx, Runner& runner) {
  Extras x;
  x.volumes = encVolumes(ctx, runner);

  if (RunResult r = runner.run(ctx, toolLimits::hardware, macTools::systemProfiler, {"SPHardwareDataType"}); !r.err) {
    x.manufacturer = "Apple";
    MacHardware hw = macHardware(r.out);
    x.model = hw.model;
    x.serial_number = hw.serial;
  }

  if (RunResult r = runner.run(ctx, toolLimits::firewall, macTools::socketFilterFw, {"--getglobalstate"}); !r.err)
    x.firewall = Firewall{onOff(r.out, "enabled", "disabled")};

  if (RunResult name = runner.run(ctx, toolLimits::product, macTools::swVers, {"-productName"}); !name.err) {
    RunResult version = runner.run(ctx, toolLimits::product, macTools::swVers, {"-productVersion"});
    std::string v = version.err ? std::string() : trimmed(version.out);
    // The outer trim removes the blank that is left when the version is unknown: "macOS" and
    // "14.5" give "macOS 14.5", "macOS" alone stays "macOS".
    x.product = trimmed(trimmed(name.out) + " " + v);
  }

  x.patch = macPatchFacts(ctx, runner);

  if (RunResult r = runner.run(ctx, toolLimits::console, macTools::stat, {"-f", "%Su", "/dev/console"}); !r.err) {
    std::string user = trimmed(r.out);
    // The console device belongs to the logged-in user, and to root while nobody is logged in, so
    // root is not reported as a user.
    if (user != "root") x.console_user = user;
  }
  return x;
}

}  // namespace vlm
