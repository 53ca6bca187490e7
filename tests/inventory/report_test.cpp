/*
 * Pins the JSON text that the inventory records encode to: which keys are written, in what order,
 * and whether an unknown or empty value is dropped, written as null or kept as zero. One helper
 * fills a Report so that its optional keys appear, the other parses encoded text back and lists
 * the root's keys; together they check the key order. The parameterized suite encodes each
 * sub-record by itself against its exact text. Further tests cover the indented form, raw patch
 * values and the time format used for stamps.
 */
#include "agent/inventory/report.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

// Reads the member names by index, so the list has the order of the parsed document and can be
// compared with the wanted order directly. Text that does not parse is reported as a test failure
// with the text itself, and the caller gets an empty list.
std::vector<std::string> topLevelKeys(const std::string& text) {
  auto doc = json::Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  std::vector<std::string> keys;
  // EXPECT_TRUE records the failure but does not leave the function, so this return keeps the
  // empty optional from being dereferenced below.
  if (!doc) return keys;
  json::Value root = doc->root();
  for (std::size_t i = 0; i < root.size(); ++i) keys.emplace_back(root.memberKey(i));
  return keys;
}

// The values matter little; what counts is that each is set, because empty strings, empty lists
// and unset optionals are left out of the text. A new key that is dropped when empty needs a value
// here as well as its place in the wanted list of the key order test.
Report fullReport() {
  Report r;
  r.agent_version = "0.8.37";
  r.machine_id = "id";
  r.hostname = "h";
  r.platform = "darwin";
  r.os = "macOS 14.5";
  r.os_version = "14.5";
  r.kernel = "23.5.0";
  r.arch = "amd64";
  r.device_type = "laptop";
  r.manufacturer = "Apple";
  r.model = "MacBook Pro";
  r.serial_number = "S";
  r.cpu = {"M2", 10, 12.5};
  r.memory = {100, 50, 50.0};
  r.disks = {{"/", "apfs", 10, 5}};
  r.smart = {{"disk0", "", true}};
  r.uptime_seconds = 60;
  r.boot_time = "2024-05-01T08:00:00Z";
  r.last_user = "jane";
  r.users = {"jane"};
  r.ips = {"10.0.0.2"};
  r.mac = "aa:bb:cc:dd:ee:ff";
  // An empty record is enough here: once the member is set its key is written, even if the record
  // inside knows nothing.
  r.wake = WakeInfo{};
  r.firewall = Firewall{true};
  r.antivirus = {{"av", true, true}};
  r.pending_reboot = false;
  r.updates = Updates{};
  r.events = {{"k", 1}};
  r.probes = {{"p", true, 3, "ok"}};
  r.apps = Apps{};
  r.services = {{"s", "", "running", true}};
  r.encryption = Encryption{"/", true};
  r.volumes = {EncVolume{.drive = "/"}};
  r.baseline = {{"b", BaselineCheck{true, ""}}};
  r.uac = true;
  r.admins = {"root"};
  // Raw text goes into the output as it is, so a JSON string must bring its own quotes: the
  // content here is "14.5" with the quotes included.
  r.patch = {{"version", json::Raw{"\"14.5\""}}};
  r.safe_mode = true;
  return r;
}

// Shows the smallest report. The three strings stay as "", cpu and memory as {} and disks as [],
// while other empty fields, such as machine_id, lose their key altogether.
TEST(ReportJson, EmptyReportKeepsOnlyTheAlwaysWrittenKeys) {
  EXPECT_EQ(json::encode(Report{}),
            R"({"agent_version":"","hostname":"","platform":"","cpu":{},"memory":{},"disks":[]})");
}

// Comparing whole lists makes a missing, an extra and a moved key fail alike. The encoder's order
// is part of what is tested, so a key added in the middle must be added at the same place here.
TEST(ReportJson, EveryTopLevelKeyInOrder) {
  const std::vector<std::string> want = {
      "agent_version", "machine_id",   "hostname",  "platform",      "os",        "os_version", "kernel",
      "arch",          "device_type",  "manufacturer", "model",      "serial_number", "cpu",    "memory",
      "disks",         "smart",        "uptime_seconds", "boot_time", "last_user", "users",     "ips",
      "mac",           "wake",         "firewall",  "antivirus",     "pending_reboot", "updates", "events",
      "probes",        "apps",         "services",  "encryption",    "volumes",   "baseline",   "uac",
      "admins",        "patch",        "safe_mode"};
  EXPECT_EQ(topLevelKeys(json::encode(fullReport())), want);
}

// The second argument of encode is the number of blanks per level: cpu stands at 2 and cores, one
// level deeper, at 4. Empty objects and lists stay closed on one line, and no line end follows the
// last brace. The unset name and percent of cpu are left out.
TEST(ReportJson, IndentedFormUsesTwoBlanksPerLevel) {
  Report r;
  r.agent_version = "0.8.37";
  r.cpu.cores = 4;
  EXPECT_EQ(json::encode(r, 2),
            "{\n  \"agent_version\": \"0.8.37\",\n  \"hostname\": \"\",\n  \"platform\": \"\",\n"
            "  \"cpu\": {\n    \"cores\": 4\n  },\n  \"memory\": {},\n  \"disks\": []\n}");
}

// The record is already encoded when the case is built, so the test body only compares text.
// Because got is a std::string, EXPECT_EQ compares characters and not pointers. The description is
// printed on failure, since the test names are bare numbers.
struct RecordCase {
  const char* what;
  std::string got;
  const char* want;
};

class SubRecordJson : public ::testing::TestWithParam<RecordCase> {};

TEST_P(SubRecordJson, Encodes) { EXPECT_EQ(GetParam().got, GetParam().want) << GetParam().what; }

// The cases separate the ways a value can be missing. Empty strings are dropped, tri-state flags
// such as protected or healthy become null, and a measured zero stays: CPUInfo{"", 0, 0.0} loses
// name and cores but keeps "percent":0. An unset cert_days has no key, while 0 and -3 are both
// written. Many records are filled by position, so moving a member within its struct changes what
// these cases mean. The tests are named by index because the descriptions hold blanks, which test
// names may not.
INSTANTIATE_TEST_SUITE_P(
    Records, SubRecordJson,
    ::testing::Values(
        RecordCase{"cpu with measured zero load", json::encode(CPUInfo{"", 0, 0.0}), R"({"percent":0})"},
        RecordCase{"cpu filled", json::encode(CPUInfo{"Apple M2", 8, 12.5}),
                   R"({"name":"Apple M2","cores":8,"percent":12.5})"},
        RecordCase{"memory filled", json::encode(MemInfo{1024, 512, 50.0}),
                   R"({"total_bytes":1024,"used_bytes":512,"percent":50})"},
        RecordCase{"disk keeps zero sizes", json::encode(Disk{"/", "", 0, 0}),
                   R"({"mount":"/","total_bytes":0,"free_bytes":0})"},
        RecordCase{"disk filled", json::encode(Disk{"/", "apfs", 10, 4}),
                   R"({"mount":"/","fs":"apfs","total_bytes":10,"free_bytes":4})"},
        RecordCase{"wake without ports has null nics", json::encode(WakeInfo{}), R"({"nics":null})"},
        RecordCase{"wake with a port",
                   json::encode(WakeInfo{std::vector<WakeNIC>{{"Ethernet", true, std::nullopt}}, false, "off"}),
                   R"({"nics":[{"name":"Ethernet","wired":true,"magic":null}],"os_allows":false,"os_note":"off"})"},
        RecordCase{"unknown firewall is null", json::encode(Firewall{}), R"({"enabled":null})"},
        RecordCase{"disabled firewall", json::encode(Firewall{false}), R"({"enabled":false})"},
        RecordCase{"unknown updates are null", json::encode(Updates{}), R"({"pending":null,"security":null})"},
        RecordCase{"updates filled",
                   json::encode(Updates{2, 0, {UpdateItem{.id = "i", .title = "t"}}, {}, "2024-05-01T08:00:00Z"}),
                   R"({"pending":2,"security":0,"items":[{"id":"i","title":"t"}],"scanned_at":"2024-05-01T08:00:00Z"})"},
        RecordCase{"update item filled",
                   json::encode(UpdateItem{"i", "kb", "t", "c", "high", true, "always", 42, "2024-05-01"}),
                   R"({"id":"i","kb":"kb","title":"t","category":"c","severity":"high","driver":true,"reboot":"always","size":42,"released":"2024-05-01"})"},
        RecordCase{"update history", json::encode(UpdateHist{"t", "", "ok", ""}), R"({"title":"t","result":"ok"})"},
        RecordCase{"volume with unknown protection", json::encode(EncVolume{.drive = "/"}),
                   R"({"drive":"/","protected":null})"},
        RecordCase{"volume filled",
                   json::encode(EncVolume{"/", true, "FullyEncrypted", "FileVault", 37.5, {"tpm"},
                                          std::vector<RecoveryKey>{{"K1", "P1"}}}),
                   R"({"drive":"/","protected":true,"status":"FullyEncrypted","method":"FileVault","percent":37.5,"protectors":["tpm"],"keys":[{"id":"K1","password":"P1"}]})"},
        RecordCase{"service", json::encode(Service{"ssh", "", "stopped", false}),
                   R"({"name":"ssh","status":"stopped","watched":false})"},
        RecordCase{"probe without certificate", json::encode(ProbeResult{"p1", true, 12, "Port 22 answered."}),
                   R"({"id":"p1","ok":true,"ms":12,"detail":"Port 22 answered."})"},
        RecordCase{"probe with expired certificate", json::encode(ProbeResult{"p2", true, 80, "Answered 200.", -3}),
                   R"({"id":"p2","ok":true,"ms":80,"detail":"Answered 200.","cert_days":-3})"},
        RecordCase{"probe with certificate expiring today", json::encode(ProbeResult{"p3", false, 1, "d", 0}),
                   R"({"id":"p3","ok":false,"ms":1,"detail":"d","cert_days":0})"},
        RecordCase{"event hit minimal", json::encode(EventHit{"k", 0}), R"({"key":"k","count":0})"},
        RecordCase{"event hit filled", json::encode(EventHit{"k", 3, "2024-05-01T08:00:00Z", 7, "m", "e"}),
                   R"({"key":"k","count":3,"last_at":"2024-05-01T08:00:00Z","last_id":7,"last_message":"m","error":"e"})"},
        RecordCase{"drive", json::encode(Drive{"disk0", "", std::nullopt}), R"({"device":"disk0","healthy":null})"},
        RecordCase{"antivirus", json::encode(Antivirus{"av", std::nullopt, false}),
                   R"({"name":"av","enabled":null,"up_to_date":false})"},
        RecordCase{"apps", json::encode(Apps{{AppItem{.name = "a", .version = "1"}}, {}, "t"}),
                   R"({"items":[{"name":"a","version":"1"}],"scanned_at":"t"})"},
        RecordCase{"app item filled", json::encode(AppItem{"a", "1", "p", "2024", "u", "{X}"}),
                   R"({"name":"a","version":"1","publisher":"p","installed":"2024","uninstall":"u","product_code":"{X}"})"},
        RecordCase{"app upgrade", json::encode(AppUpgrade{"i", "n", "1", "2"}),
                   R"({"id":"i","name":"n","version":"1","available":"2"})"},
        RecordCase{"encryption", json::encode(Encryption{}), R"({"protected":null})"},
        RecordCase{"baseline check", json::encode(BaselineCheck{false, "3"}), R"({"ok":false,"value":"3"})"},
        RecordCase{"recovery key", json::encode(RecoveryKey{"K", "P"}), R"({"id":"K","password":"P"})"}),
    [](const auto& info) { return std::to_string(info.index); });

// These two flags have no null form: unknown drops the key, and a known false is written. A reader
// can so tell "not known" from "no".
TEST(ReportJson, BooleansOrAbsentAreLeftOutWhenUnknown) {
  Report r;
  r.pending_reboot = std::nullopt;
  r.uac = std::nullopt;
  std::string text = json::encode(r);
  // Searching for the bare name also catches a key written with null, which a search for name and
  // value would miss.
  EXPECT_EQ(text.find("pending_reboot"), std::string::npos);
  EXPECT_EQ(text.find("uac"), std::string::npos);
  r.pending_reboot = false;
  r.uac = false;
  text = json::encode(r);
  EXPECT_NE(text.find(R"("pending_reboot":false)"), std::string::npos);
  EXPECT_NE(text.find(R"("uac":false)"), std::string::npos);
}

// Patch values are JSON text already, so the string keeps its quotes and true stays a bare
// boolean. The entries come out in name order: version is put in first but written second.
TEST(ReportJson, PatchValuesKeepTheirJsonTypes) {
  Report r;
  r.patch = {{"version", json::Raw{json::encode(std::string("14.5"))}}, {"apple_silicon", json::Raw{"true"}}};
  EXPECT_NE(json::encode(r).find(R"("patch":{"apple_silicon":true,"version":"14.5"})"), std::string::npos);
}

// Fractions of a second are cut off, not rounded: 999 ms past 08:00:00 still gives 08:00:00Z. The
// last case falls on a leap day.
TEST(Rfc3339, FormatsUtcWithWholeSeconds) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {system_clock::time_point(seconds(0)), "1970-01-01T00:00:00Z"},
      {system_clock::time_point(seconds(1714550400)), "2024-05-01T08:00:00Z"},
      {system_clock::time_point(seconds(1714550400) + milliseconds(999)), "2024-05-01T08:00:00Z"},
      {system_clock::time_point(seconds(1709208000)), "2024-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(c.t), c.want);
}

}  // namespace
}  // namespace vlm
