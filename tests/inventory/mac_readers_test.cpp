// The Mac tool readers on recorded tool output.
#include "agent/inventory/mac_readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/inventory/fake_runner.h"

namespace vlm {
namespace {

using test::FakeRunner;
using test::sample;
using ::testing::ElementsAre;
using ::testing::Field;

// ---- Hardware report ----

struct HardwareCase {
  const char* what;
  // Owns its text, because sample() returns a temporary string; a const char* into it would dangle
  // once the table is built.
  std::string report;
  // Expected model and serial; an empty string means that the report has no such line.
  const char* model;
  const char* serial;
};

TEST(MacHardware, ReadsModelAndSerial) {
  // A model name takes precedence over an identifier in whichever order the two lines come:
  // "Mac14,9" is replaced by the later "MacBook Pro", while "iMac" is not replaced by the later
  // "iMac21,1". The identifier serves only when there is no name. Model and serial are found
  // independently, so one can be empty while the other is set.
  const HardwareCase cases[] = {
      {"Apple silicon", sample("system_profiler_m2.txt"), "MacBook Pro", "K7Q2M4XW9T"},
      {"Intel", sample("system_profiler_intel.txt"), "Mac mini", "C07ZK1ABJYVW"},
      {"identifier only", "      Model Identifier: Mac14,9\n      Serial Number (system): X1\n", "Mac14,9", "X1"},
      {"name after identifier wins", "Model Identifier: Mac14,9\nModel Name: MacBook Pro\n", "MacBook Pro", ""},
      {"identifier after name is ignored", "Model Name: iMac\nModel Identifier: iMac21,1\n", "iMac", ""},
      {"unrelated text", "Hardware:\n\n    Hardware Overview:\n", "", ""},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    MacHardware hw = macHardware(c.report);
    EXPECT_EQ(hw.model, c.model) << c.what;
    EXPECT_EQ(hw.serial, c.serial) << c.what;
  }
}

// ---- onOff ----

TEST(OnOff, TellsOnOffAndUnknown) {
  // Neither word in the text gives nullopt, which keeps an unreadable state apart from one that is
  // known to be off. Matching ignores the case of the text, as the capitals row shows with
  // lower-case words passed in.
  struct Case {
    const char* text;
    std::optional<bool> want;
  } cases[] = {
      {"Firewall is enabled. (State = 1)\n", true},
      {"Firewall is disabled. (State = 0)\n", false},
      {"FIREWALL IS ENABLED.", true},
      {"Firewall state unavailable", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(onOff(c.text, "enabled", "disabled"), c.want) << c.text;
}

// ---- FileVault ----

struct VaultCase {
  const char* file;
  // Unset means the output did not say; false is a definite answer that FileVault is off.
  std::optional<bool> protectedValue;
  const char* status;
};

TEST(FileVault, StatusFromFdesetup) {
  // Protection and status are judged separately. While encrypting, protection is already true but
  // the status is EncryptionInProgress, not FullyEncrypted. A deferred enablement still counts as
  // off, and unknown output leaves both undecided.
  const VaultCase cases[] = {
      {"fdesetup_on.txt", true, "FullyEncrypted"},
      {"fdesetup_off.txt", false, "FullyDecrypted"},
      {"fdesetup_deferred.txt", false, "FullyDecrypted"},
      {"fdesetup_encrypting.txt", true, "EncryptionInProgress"},
      {"fdesetup_unknown.txt", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EncVolume v = fileVault(sample(c.file));
    // Drive and method are filled in for every recording, including the unknown one, so a volume
    // is reported even when its state cannot be told.
    EXPECT_EQ(v.drive, "/") << c.file;
    EXPECT_EQ(v.method, "FileVault") << c.file;
    EXPECT_EQ(v.protected_, c.protectedValue) << c.file;
    EXPECT_EQ(v.status, c.status) << c.file;
    EXPECT_FALSE(v.keys.has_value()) << c.file;
  }
}

TEST(FileVault, EncryptionInProgressWithoutOnOffLineStaysUnknown) {
  // The progress line decides only the status. Without an on or off line, protection must not be
  // inferred from it.
  EncVolume v = fileVault("Encryption in progress: Percent completed = 5\n");
  EXPECT_EQ(v.protected_, std::nullopt);
  EXPECT_EQ(v.status, "EncryptionInProgress");
}

TEST(EncVolumes, OneVolumeOrNoneWhenTheToolFails) {
  FakeRunner r;
  // The runner's table is still empty, so the tool counts as missing and the result is absent, not
  // an empty list.
  EXPECT_FALSE(encVolumes(Context::background(), r).has_value());
  // The runner looks up its table on each call, so an answer added now serves the next read.
  r.answer("fdesetup status", sample("fdesetup_encrypting.txt"));
  auto volumes = encVolumes(Context::background(), r);
  ASSERT_TRUE(volumes.has_value());
  ASSERT_EQ(volumes->size(), 1u);
  EXPECT_EQ((*volumes)[0].status, "EncryptionInProgress");
}

// ---- Software updates ----

TEST(CountMacUpdates, CountsLabelLines) {
  // A label counts only at the start of a line, after optional blanks or tabs: the indented row
  // gives 2 and "Note: * Label: x" gives 0. The sentence about no new software overrides labels in
  // the same listing, so that row gives 0 and not 1.
  struct Case {
    const char* what;
    std::string listing;
    int want;
  } cases[] = {
      {"none", sample("softwareupdate_none.txt"), 0},
      {"header only", sample("softwareupdate_header_only.txt"), 0},
      {"one", sample("softwareupdate_one.txt"), 1},
      {"two", sample("softwareupdate_two.txt"), 2},
      {"odd label still counts", sample("softwareupdate_odd_label.txt"), 2},
      {"label not at a line start", "Note: * Label: x\n", 0},
      {"indented label", "   * Label: x\n\t* Label: y\n", 2},
      {"no-updates text wins", "* Label: x\nNo new software available.\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(countMacUpdates(c.listing), c.want) << c.what;
}

TEST(MacItems, TwoUpdatesWithStableIDs) {
  auto items = macItems(sample("softwareupdate_two.txt"));
  ASSERT_EQ(items.size(), 2u);
  // The same value that itemID("mac", kb) gives in the ItemID test. The ID hangs on the full
  // label, so it stays the same from one scan to the next as long as the label does.
  EXPECT_EQ(items[0].id, "7d532933-901b-5bed-9170-b51171ec4b45");
  EXPECT_EQ(items[0].kb, "macOS Sonoma 14.5-23F79");
  // The title comes from the detail line below the label, while kb keeps the label with its build
  // suffix "-23F79".
  EXPECT_EQ(items[0].title, "macOS Sonoma 14.5");
  EXPECT_EQ(items[0].category, "macOS update");
  EXPECT_EQ(items[0].reboot, "always");
  EXPECT_EQ(items[1].id, "90792e35-809e-58c8-9ba9-d425daa2156b");
  EXPECT_EQ(items[1].kb, "Safari17.5MontereyAuto-17.5");
  EXPECT_EQ(items[1].title, "Safari");
  EXPECT_EQ(items[1].category, "Apple software update");
  EXPECT_EQ(items[1].reboot, "never");
  // A second parse must give equal items, which rules out random or time-based IDs.
  EXPECT_EQ(macItems(sample("softwareupdate_two.txt")), items) << "the same listing gives the same items";
}

TEST(MacItems, OneUpdate) {
  auto items = macItems(sample("softwareupdate_one.txt"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "df151377-8d10-5502-9674-c39f78731a64");
  EXPECT_EQ(items[0].title, "Command Line Tools for Xcode");
  EXPECT_EQ(items[0].category, "Apple software update");
  EXPECT_EQ(items[0].reboot, "never");
}

TEST(MacItems, LabelOutsideTheNamePatternGivesNoItem) {
  // countMacUpdates() gives 2 for this same listing. A label the name pattern rejects is counted
  // but yields no item, so the count and the number of items may differ.
  auto items = macItems(sample("softwareupdate_odd_label.txt"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kb, "macOS Ventura 13.6.7-22G720");
  EXPECT_EQ(items[0].id, "255e5a86-a914-52fc-bb14-1dfbe2961a62");
  EXPECT_EQ(items[0].reboot, "always") << "Action RESTART in capitals";
}

TEST(MacItems, DetailLineRules) {
  struct Case {
    const char* what;
    const char* listing;
    const char* title;
    const char* reboot;
  } cases[] = {
      {"no detail line", "* Label: Foo-1", "Foo-1", "never"},
      {"action other than restart", "* Label: Foo-1\n\tTitle: Foo, Action: shut down,\n", "Foo", "never"},
      {"title with blanks around", "* Label: Foo-1\n\t  Title:   Foo Bar  ,\n", "Foo Bar", "never"},
      {"next label is not a detail line", "* Label: Foo-1\n* Label: Bar-2\n", "Foo-1", "never"},
      {"empty title counts", "* Label: Foo-1\n\tTitle: , Action: restart\n", "", "always"},
  };
  for (const auto& c : cases) {
    auto items = macItems(c.listing);
    // Stops the test here, since items[0] on an empty list would be undefined.
    ASSERT_FALSE(items.empty()) << c.what;
    EXPECT_EQ(items[0].title, c.title) << c.what;
    EXPECT_EQ(items[0].reboot, c.reboot) << c.what;
  }
}

TEST(MacItems, NoUpdatesGiveNoItems) {
  EXPECT_TRUE(macItems(sample("softwareupdate_none.txt")).empty());
  EXPECT_TRUE(macItems("").empty());
}

TEST(ItemID, IsAVersion5UUIDOfKindAndName) {
  // Expected values derived once with Python:
  //   d = bytearray(hashlib.sha1(b"vellmor-item|" + kind + b"|" + name).digest()[:16])
  //   d[6] = d[6] & 0x0f | 0x50; d[8] = d[8] & 0x3f | 0x80; then d.hex() grouped 8-4-4-4-12.
  EXPECT_EQ(itemID("mac", "macOS Sonoma 14.5-23F79"), "7d532933-901b-5bed-9170-b51171ec4b45");
  EXPECT_EQ(itemID("mac", "Safari17.5MontereyAuto-17.5"), "90792e35-809e-58c8-9ba9-d425daa2156b");
  // The kind is part of the hashed text, so equal names from different systems do not share an ID.
  EXPECT_NE(itemID("win", "Safari17.5MontereyAuto-17.5"), itemID("mac", "Safari17.5MontereyAuto-17.5"));
  // 8-4-4-4-12 lower-case hex digits, version 5, variant 10xx.
  auto wellFormed = [](const std::string& id) {
    // 32 hex digits and 4 hyphens.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      // Hyphen positions follow from the groups 8-4-4-4-12: 8, then 8 + 1 + 4 = 13, then 18 and
      // 23.
      bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen != (id[i] == '-')) return false;
      if (!hyphen && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
    }
    // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
    // the variant bits 10xx allow only 8, 9, a and b.
    return id[14] == '5' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
  };
  // Includes an empty name and one that contains the "|" used to join the hashed parts.
  for (const char* name : {"", "a", "macOS Ventura 13.6.7-22G720", "x|y"})
    EXPECT_TRUE(wellFormed(itemID("mac", name))) << name << " " << itemID("mac", name);
  EXPECT_FALSE(wellFormed("7d532933-901b-4bed-9170-b51171ec4b45")) << "the check itself tells version 4 apart";
}

TEST(ReadUpdates, TwoUpdatesFromTheTool) {
  FakeRunner r;
  r.answer("softwareupdate -l", sample("softwareupdate_two.txt"));
  // With a clock that moves only when told to, scanned_at can be compared exactly.
  FakeClock clock;
  auto u = readUpdates(Context::background(), r, clock);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->pending, 2);
  EXPECT_EQ(u->security, 0) << "no item is in the security category";
  EXPECT_EQ(u->items.size(), 2u);
  EXPECT_EQ(u->scanned_at, rfc3339(clock.wallNow()));
  ASSERT_EQ(r.calls().size(), 1u);
  // The update listing gets minutes where the tools behind readExtras() get at most 20 seconds or
  // no limit of their own.
  EXPECT_EQ(r.calls()[0].limit, std::chrono::minutes(5));
}

TEST(ReadUpdates, NoUpdatesLeaveSecurityUnknown) {
  FakeRunner r;
  r.answer("softwareupdate -l", sample("softwareupdate_none.txt"));
  // No clock is passed, so the default one is used and scanned_at can only be checked for not
  // being empty.
  auto u = readUpdates(Context::background(), r);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->pending, 0);
  // Unset here but 0 in the test above: a zero is reported only when there were updates to sort.
  EXPECT_EQ(u->security, std::nullopt);
  EXPECT_TRUE(u->items.empty());
  EXPECT_FALSE(u->scanned_at.empty());
}

TEST(ReadUpdates, FailureWithoutOutputGivesNone) {
  FakeRunner r;
  EXPECT_FALSE(readUpdates(Context::background(), r).has_value()) << "tool missing";
  // Replaces the missing tool by one that was killed. Both end with an error and no output, and
  // neither may be reported as zero pending updates.
  r.timeOut("softwareupdate -l");
  EXPECT_FALSE(readUpdates(Context::background(), r).has_value()) << "tool killed at its limit";
}

TEST(ReadUpdates, FailureWithOutputIsStillRead) {
  FakeRunner r;
  // An error alone does not discard the listing; what the tool printed before failing is still
  // parsed. The patch facts are stricter and drop a value whose tool failed.
  r.answer("softwareupdate -l", sample("softwareupdate_one.txt"), Error("exit status 1"));
  auto u = readUpdates(Context::background(), r);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->pending, 1);
}

// ---- Patch facts ----

TEST(MacPatchFacts, EveryKeyFromItsTool) {
  FakeRunner r;
  test::answerLikeAMac(r);
  auto facts = macPatchFacts(Context::background(), r);
  std::map<std::string, std::string> got;
  // The text of each value is raw JSON, which is why booleans appear bare below and strings such
  // as "\"14.5\"" carry their own quotes.
  for (const auto& [k, v] : facts) got[k] = v.text;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"apple_silicon", "true"},
                                                     {"auto_check", "true"},
                                                     {"auto_download", "false"},
                                                     {"auto_install_os", "false"},
                                                     {"auto_security", "true"},
                                                     {"build", "\"23F79\""},
                                                     {"version", "\"14.5\""}}));
}

TEST(MacPatchFacts, OnlyKeysWhoseToolSucceeded) {
  FakeRunner r;
  r.answer("uname -m", "x86_64\n");
  // The blanks around the 1 must be trimmed before it is compared.
  r.answer("defaults read /Library/Preferences/com.apple.SoftwareUpdate AutomaticDownload", " 1 \n");
  // The output looks valid, but the error makes the reader drop the key. Tools absent from the
  // table are treated alike: their keys are left out, not set to false.
  r.answer("defaults read /Library/Preferences/com.apple.SoftwareUpdate CriticalUpdateInstall", "1\n",
           Error("exit status 1"));
  auto facts = macPatchFacts(Context::background(), r);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts["apple_silicon"].text, "false");
  EXPECT_EQ(facts["auto_download"].text, "true");
}

// ---- Extras ----

TEST(ReadExtras, EverythingFromAHealthyMac) {
  FakeRunner r;
  test::answerLikeAMac(r);
  Extras x = readExtras(Context::background(), r);
  EXPECT_EQ(x.manufacturer, "Apple");
  EXPECT_EQ(x.model, "MacBook Pro");
  EXPECT_EQ(x.serial_number, "K7Q2M4XW9T");
  // Joined from two separate sw_vers calls, for the name and the version.
  EXPECT_EQ(x.product, "macOS 14.5");
  EXPECT_EQ(x.console_user, "jane");
  ASSERT_TRUE(x.firewall.has_value());
  EXPECT_EQ(x.firewall->enabled, true);
  ASSERT_TRUE(x.volumes.has_value());
  EXPECT_EQ(x.volumes->at(0).status, "FullyEncrypted");
  // One for each key in the patch facts test.
  EXPECT_EQ(x.patch.size(), 7u);
  EXPECT_TRUE(x.services.empty());
}

TEST(ReadExtras, MissingToolsLeaveTheirFieldsEmpty) {
  // An empty table makes every tool fail as not found. Text fields then stay empty and optional
  // ones unset, and one failure does not stop the other reads.
  FakeRunner r;
  Extras x = readExtras(Context::background(), r);
  EXPECT_EQ(x.manufacturer, "");
  EXPECT_EQ(x.model, "");
  EXPECT_EQ(x.serial_number, "");
  EXPECT_EQ(x.product, "");
  EXPECT_EQ(x.console_user, "");
  EXPECT_FALSE(x.firewall.has_value());
  EXPECT_FALSE(x.volumes.has_value());
  EXPECT_TRUE(x.patch.empty());
}

TEST(ReadExtras, SmallerCases) {
  FakeRunner r;
  r.answer("stat -f %Su /dev/console", "root\n");
  // The name alone must come out as "macOS", without a trailing blank where the version would go.
  r.answer("sw_vers -productName", "macOS\n");  // version unreadable
  r.answer("/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate", "unexpected\n");
  Extras x = readExtras(Context::background(), r);
  EXPECT_EQ(x.console_user, "") << "root at the console is nobody";
  EXPECT_EQ(x.product, "macOS");
  ASSERT_TRUE(x.firewall.has_value()) << "the tool answered";
  // The firewall entry exists because the tool ran, but its state is unset because the text held
  // neither word. Had the tool failed, the whole entry would be absent.
  EXPECT_EQ(x.firewall->enabled, std::nullopt);
  EXPECT_EQ(r.count("sw_vers -productVersion"), 2) << "product and patch facts each ask once";
}

TEST(ReadExtras, ToolsRunWithTheirLimits) {
  FakeRunner r;
  test::answerLikeAMac(r);
  readExtras(Context::background(), r);
  using std::chrono::seconds;
  // Compared as a whole, so a tool missing from this list fails the test too. The runner also has
  // answers for softwareupdate, networksetup and pmset; readExtras() must not call them.
  const std::map<std::string, std::chrono::milliseconds> want = {
      {"fdesetup status", toolLimits::none},
      {"system_profiler SPHardwareDataType", seconds(20)},
      {"/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate", seconds(10)},
      {"sw_vers -productName", seconds(10)},
      {"sw_vers -productVersion", seconds(10)},
      {"sw_vers -buildVersion", seconds(10)},
      {"uname -m", seconds(10)},
      {"defaults read /Library/Preferences/com.apple.SoftwareUpdate AutomaticCheckEnabled", seconds(5)},
      {"defaults read /Library/Preferences/com.apple.SoftwareUpdate AutomaticDownload", seconds(5)},
      {"defaults read /Library/Preferences/com.apple.SoftwareUpdate AutomaticallyInstallMacOSUpdates", seconds(5)},
      {"defaults read /Library/Preferences/com.apple.SoftwareUpdate CriticalUpdateInstall", seconds(5)},
      {"stat -f %Su /dev/console", seconds(5)},
  };
  std::map<std::string, std::chrono::milliseconds> got;
  // Repeated commands collapse into one entry with the last limit seen; this happens to sw_vers
  // -productVersion, which runs twice.
  for (const auto& c : r.calls()) got[c.command] = c.limit;
  EXPECT_EQ(got, want);
}

// ---- Wake-on-LAN ----

TEST(ReadWake, PortsWithWakeOn) {
  FakeRunner r;
  r.answer("/usr/sbin/networksetup -listallhardwareports", sample("networksetup_ports.txt"));
  r.answer("/usr/bin/pmset -g", sample("pmset_desktop.txt"));
  auto w = readWake(Context::background(), r);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->os_allows, true);
  EXPECT_EQ(w->os_note, "");
  ASSERT_TRUE(w->nics.has_value());
  // Ports keep the order of the tool's listing. Wi-Fi and the Thunderbolt bridge stay false
  // although the system setting is on, so the kind of port matters as well as the setting.
  EXPECT_EQ(*w->nics, (std::vector<WakeNIC>{{"Ethernet", true, true},
                                            {"Wi-Fi", false, false},
                                            {"Thunderbolt Bridge", false, false},
                                            {"USB 10/100/1000 LAN", true, true}}));
}

TEST(ReadWake, WakeOffGivesTheNoteAndNoMagic) {
  // The escapes stand for curly quotes and a single angle mark; the reader's text must match them
  // exactly.
  const char* note = "\u201cWake for network access\u201d is off (System Settings \u203a Energy).";
  for (const char* pmset : {"pmset_laptop.txt", "pmset_womp_off.txt"}) {
    FakeRunner r;
    r.answer("/usr/sbin/networksetup -listallhardwareports", sample("networksetup_ports.txt"));
    r.answer("/usr/bin/pmset -g", sample(pmset));
    auto w = readWake(Context::background(), r);
    ASSERT_TRUE(w.has_value()) << pmset;
    EXPECT_EQ(w->os_allows, false) << pmset;
    EXPECT_EQ(w->os_note, note) << pmset;
    ASSERT_TRUE(w->nics.has_value());
    // Ports are still listed when wake is off, but the system setting overrides magic for each of
    // them, wired ones included.
    for (const WakeNIC& n : *w->nics) EXPECT_EQ(n.magic, false) << pmset << " " << n.name;
  }
}

TEST(ReadWake, FailedPmsetCountsAsOff) {
  FakeRunner r;
  r.answer("/usr/sbin/networksetup -listallhardwareports", sample("networksetup_ports.txt"));
  // pmset has no answer and fails. The ports are known, so a result is still given, with wake
  // treated as off and the note set.
  auto w = readWake(Context::background(), r);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->os_allows, false);
  EXPECT_FALSE(w->os_note.empty());
}

TEST(ReadWake, NoPortsGiveNullNics) {
  FakeRunner r;
  r.answer("/usr/sbin/networksetup -listallhardwareports", sample("networksetup_none.txt"));
  r.answer("/usr/bin/pmset -g", sample("pmset_desktop.txt"));
  auto w = readWake(Context::background(), r);
  ASSERT_TRUE(w.has_value());
  // No ports must be written as null, not as an empty list or a missing key, while an empty
  // os_note is left out altogether.
  EXPECT_EQ(json::encode(*w), R"({"nics":null,"os_allows":true})");
}

TEST(ReadWake, NoneWhenPortsCannotBeListed) {
  FakeRunner r;
  r.answer("/usr/bin/pmset -g", sample("pmset_desktop.txt"));
  EXPECT_FALSE(readWake(Context::background(), r).has_value());
  // The ports are read first, and their failure ends the read before pmset is started.
  EXPECT_EQ(r.count("/usr/bin/pmset -g"), 0) << "nothing more is asked";
}

TEST(WakeInfoCache, ReadsAtMostEverySixHoursAndKeepsTheLastGoodAnswer) {
  FakeRunner r;
  FakeClock clock;
  // The cache works with the runner and clock that the test goes on changing, so later answers and
  // time steps take effect.
  WakeInfoCache cache(r, clock);
  const std::string ports = "/usr/sbin/networksetup -listallhardwareports";

  EXPECT_FALSE(cache.wakeInfo(Context::background()).has_value()) << "nothing to read yet";
  EXPECT_EQ(r.count(ports), 1);
  // The tool would now succeed, yet the next call must not try it: the wait runs from the last
  // attempt, whether or not that one worked.
  r.answer(ports, sample("networksetup_ports.txt"));
  EXPECT_FALSE(cache.wakeInfo(Context::background()).has_value()) << "the failed attempt counts for six hours";
  EXPECT_EQ(r.count(ports), 1);

  // One second past six hours, so the test does not depend on what happens at the exact boundary.
  clock.advance(std::chrono::hours(6) + std::chrono::seconds(1));
  auto first = cache.wakeInfo(Context::background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(r.count(ports), 2);

  clock.advance(std::chrono::hours(5));
  EXPECT_TRUE(cache.wakeInfo(Context::background()).has_value());
  EXPECT_EQ(r.count(ports), 2) << "served from the cache";

  r.answer(ports, "", Error("exit status 1"));
  // 5 + 2 = 7 hours since the last read, so a new one is due although the last call was only two
  // hours ago. Serving from the cache must not restart the wait.
  clock.advance(std::chrono::hours(2));
  auto kept = cache.wakeInfo(Context::background());
  EXPECT_EQ(r.count(ports), 3);
  ASSERT_TRUE(kept.has_value()) << "a failed read keeps the last answer";
  // Equal ports show that the failed third read did not overwrite the stored answer.
  EXPECT_EQ(kept->nics, first->nics);
}

// ---- Limits of the slow Wake-on-LAN and update tools ----

TEST(ReadWake, ToolsRunWithoutALimitOfTheirOwn) {
  // pmset is left without an answer on purpose of the count below: the runner records a call
  // before looking it up, so a failing tool is still seen with its limit.
  FakeRunner r;
  r.answer("/usr/sbin/networksetup -listallhardwareports", sample("networksetup_ports.txt"));
  readWake(Context::background(), r);
  auto calls = r.calls();
  // Exactly one call for the ports and one for the power settings.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls, ElementsAre(Field(&FakeRunner::Call::limit, toolLimits::none),
                                 Field(&FakeRunner::Call::limit, toolLimits::none)));
}

}  // namespace
}  // namespace vlm
