/*
 * Tests how job commands are turned into the text that gets signed, and how the verify functions
 * accept or refuse them. The verification table starts from valid commands, edits them before or
 * after signing, and compares the resulting message, where an empty one means accepted. The
 * trusted key is shared state set through setCommandKey, so it has to be set before a command is
 * verified. The remaining tests pin the Base64, SHA-256 and time parsing functions, including
 * times too far away for the clock to hold.
 */
#include "agent/jobs/envelope.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/lib/crypto.h"
#include "agent/lib/text.h"
#include "agent/lib/times.h"
#include "tests/support/job_fixture.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::TestSigner;
using testing::WallClock;

// Signer and agent must build the same bytes, so these strings fix the format: a prefix with kind
// and version, then the fields in a set order, joined by "|". Changing a separator, the order or
// the spelling of a value here makes existing signatures fail.
TEST(SignedBytes, CanonicalTextOfEveryKind) {
  ScriptCommand s;
  s.command_id = "c1";
  s.run_id = "r1";
  s.run_target_id = "t1";
  s.device_id = "d1";
  s.language = "zsh";
  s.content_sha256 = "abc";
  s.run_as = "system";
  s.timeout_seconds = 600;
  s.may_reboot = true;
  s.not_before_utc = "NB";
  s.expires_at_utc = "EX";
  // Given out of order on purpose. The signed text sorts names by byte value, so "B" (0x42) comes
  // before "a" (0x61) and "b", and each input becomes a name=value line with its own line end. An
  // empty value still gets its line, "a=", and a "|" inside a value is copied unchanged.
  s.inputs = {{"b", "2"}, {"B", "x|y"}, {"a", ""}};
  // Without inputs the text still ends in the "|" after the expiry, so the separator is written
  // whether or not any input follows.
  ScriptCommand bare = s;
  bare.inputs.clear();
  bare.may_reboot = false;

  // The package fields are left unset to show that empty fields keep their separators:
  // "remove|||{P}" holds two empty places, and the product code stays at its fixed position.
  AppsCommand a;
  a.command_id = "c2";
  a.target_id = "t2";
  a.device_id = "d2";
  a.action = "remove";
  a.product_code = "{P}";
  a.not_before_utc = "NB";
  a.expires_at_utc = "EX";

  DiscoverCommand d;
  d.command_id = "c3";
  d.job_id = "j3";
  d.device_id = "d3";
  d.snmp = false;
  d.not_before_utc = "NB";
  d.expires_at_utc = "EX";

  // The size is written in decimal and the arguments are joined by single blanks, so the two
  // arguments here become "/S /D=x" within one field.
  FileCommand f;
  f.command_id = "c4";
  f.run_id = "r4";
  f.device_id = "d4";
  f.file_id = "f4";
  f.sha256 = "h4";
  f.size = 1024;
  f.name = "Setup.exe";
  f.args = {"/S", "/D=x"};
  f.not_before_utc = "NB";
  f.expires_at_utc = "EX";

  // Items are joined by commas, and a blank inside an item stays: "A-1,B 2".
  PatchCommand p;
  p.command_id = "c5";
  p.target_id = "t5";
  p.device_id = "d5";
  p.kind = "mac";
  p.items = {"A-1", "B 2"};
  p.not_before_utc = "NB";
  p.expires_at_utc = "EX";

  // The signed text of a prompt has no not-before part: after the deadline come defers_max, here
  // 2, and the expiry.
  RestartPrompt r;
  r.prompt_id = "p6";
  r.device_id = "d6";
  r.reason = "why";
  r.deadline_utc = "DL";
  r.defers_max = 2;
  r.defers_used = 1;  // not signed
  r.expires_at_utc = "EX";

  UpdatesCommand u;
  u.command_id = "c7";
  u.target_id = "t7";
  u.device_id = "d7";
  u.update_ids = {"u1", "u2", "u3"};
  u.not_before_utc = "NB";
  u.expires_at_utc = "EX";

  struct Case {
    std::string got, want;
  } cases[] = {
      {signedBytes(s), "vellmor-script-v1|c1|r1|t1|d1|zsh|abc|system|600|true|NB|EX|B=x|y\na=\nb=2\n"},
      {signedBytes(bare), "vellmor-script-v1|c1|r1|t1|d1|zsh|abc|system|600|false|NB|EX|"},
      {signedBytes(a), "vellmor-apps-v1|c2|t2|d2|remove|||{P}|NB|EX"},
      {signedBytes(d), "vellmor-discover-v1|c3|j3|d3|false|NB|EX"},
      {signedBytes(f), "vellmor-file-v1|c4|r4|d4|f4|h4|1024|Setup.exe|/S /D=x|NB|EX"},
      {signedBytes(p), "vellmor-patch-v1|c5|t5|d5|mac|A-1,B 2|NB|EX"},
      {signedBytes(r), "vellmor-restart-v1|p6|d6|why|DL|2|EX"},
      {signedBytes(u), "vellmor-updates-v1|c7|t7|d7|u1,u2,u3|NB|EX"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The JSON record and the signed text treat empty fields differently: JSON drops the key, while
// the signed text keeps an empty place between separators. The quotes in the search for version
// limit the match to the exact key name.
TEST(SignedBytes, AppsRecordLeavesEmptyPackageFieldsOut) {
  AppsCommand a = testing::appsCommand("remove");
  std::string text = json::encode(a);
  EXPECT_EQ(text.find("package_id"), std::string::npos);
  EXPECT_EQ(text.find("\"version\""), std::string::npos);
  EXPECT_NE(text.find("product_code"), std::string::npos);
}

// One overloaded name for the seven verify functions lets the check template below pick the right
// one from the command's type. All of them verify for the same test device, so a case asks for
// "wrong device" by changing the command and not the agent.
Error verifyOf(const ScriptCommand& c, WallClock::time_point now) { return verifyCommand(c, testing::deviceID, now); }
Error verifyOf(const AppsCommand& c, WallClock::time_point now) { return verifyApps(c, testing::deviceID, now); }
Error verifyOf(const DiscoverCommand& c, WallClock::time_point now) { return verifyDiscover(c, testing::deviceID, now); }
Error verifyOf(const FileCommand& c, WallClock::time_point now) { return verifyFile(c, testing::deviceID, now); }
Error verifyOf(const PatchCommand& c, WallClock::time_point now) { return verifyPatch(c, testing::deviceID, now); }
Error verifyOf(const RestartPrompt& c, WallClock::time_point now) { return verifyRestart(c, testing::deviceID, now); }
Error verifyOf(const UpdatesCommand& c, WallClock::time_point now) { return verifyUpdates(c, testing::deviceID, now); }

// Changes a command before signing, signs it, changes it after signing, and verifies it at `now`.
template <class Cmd>
std::function<std::string(const TestSigner&, WallClock::time_point)> check(
    Cmd base, std::function<void(Cmd&)> before, std::function<void(Cmd&)> after = {}) {
  // The base command and both edits are captured by value, because the returned function runs
  // later, when the arguments of check are gone. Each run edits its own copy, so cases that share
  // a base command do not affect one another.
  return [=](const TestSigner& signer, WallClock::time_point now) {
    Cmd c = base;
    // An empty std::function throws when called, so a case that passes {} or leaves out the second
    // edit must be skipped here.
    if (before) before(c);
    // The signature covers the command as it stands now. An edit made before this line leaves the
    // signature valid and reaches the later checks; an edit to a signed field after it must end in
    // "signature".
    c = signer.signed_(c);
    if (after) after(c);
    return verifyOf(c, now).message();
  };
}

// Edits before signing test the rule itself, edits after signing test the protection. Script code
// is signed only through content_sha256, so replacing the code after signing gives the fingerprint
// message and not "signature". The prompt's defers_used is not signed at all, so changing it
// afterwards is accepted.
TEST(Verify, EveryCheckAndItsMessage) {
  TestSigner signer;
  TestSigner stranger;  // a key the agent does not trust
  setCommandKey(signer.publicKey());
  // A single reading of the clock is used both for the stamps and for verifying, so the cases
  // close to a time limit do not depend on how long the table takes to run.
  auto now = WallClock::now();
  auto later = [&](auto d) { return testing::stamp(now + d); };

  // Each base command is accepted unchanged in a row of its own, so a refusal elsewhere in the
  // table comes from that row's edit. Install and remove need separate bases because the first is
  // checked for package and version, the second for its product code.
  ScriptCommand script = testing::scriptCommand("echo hello\n", now);
  AppsCommand install = testing::appsCommand("install", now);
  AppsCommand remove = testing::appsCommand("remove", now);
  FileCommand file = testing::fileCommand("MZ-binary", now);
  PatchCommand patch = testing::patchCommand({"macOS Sonoma 14.5-23F79", "Safari17.5VenturaAuto-17.5"}, now);
  RestartPrompt prompt = testing::restartPrompt(now + 1h, now);
  UpdatesCommand updates = testing::updatesCommand(now);
  DiscoverCommand discover = testing::discoverCommand(now);
  using S = ScriptCommand;
  using A = AppsCommand;
  using F = FileCommand;
  using P = PatchCommand;
  using R = RestartPrompt;
  using U = UpdatesCommand;

  // A start time 119 s ahead passes and 121 s does not, which leaves room for clocks that differ.
  // An unreadable start time is ignored, but an unreadable or missing expiry counts as expired.
  // Line ends in input values are refused because a = "1\nb=2" would sign as "a=1\nb=2\n", the
  // same text as the two inputs a=1 and b=2. Capitals are accepted in a script's fingerprint but
  // not in a file's digest. Several limits are tested on both sides, such as 14400 and 14401
  // seconds or 20 and 21 arguments.
  struct Case {
    const char* name;
    std::function<std::string(const TestSigner&, WallClock::time_point)> run;
    std::string want;  // empty: accepted
  } cases[] = {
      {"valid script", check<S>(script, {}), ""},
      {"script code changed after signing", check<S>(script, {}, [](S& c) { c.code = testing::base64("rm -rf /\n"); }),
       "code fingerprint does not match the approved version"},
      {"script inputs changed after signing", check<S>(script, [](S& c) { c.inputs = {{"a", "1"}}; },
                                                     [](S& c) { c.inputs["a"] = "2"; }),
       "signature"},
      {"script input added after signing", check<S>(script, {}, [](S& c) { c.inputs["x"] = "1"; }), "signature"},
      {"input value with a line end", check<S>(script, [](S& c) { c.inputs = {{"a", "1\nb=2"}}; }),
       "input \"a\" holds a line end, which its signature cannot tell apart from more inputs"},
      {"input name with =", check<S>(script, [](S& c) { c.inputs = {{"a=b", "c"}}; }),
       "input name \"a=b\" holds \"=\" or a line end, which its signature cannot tell apart"},
      {"two inputs that a line end could fake", check<S>(script, [](S& c) { c.inputs = {{"a", "1"}, {"b", "2"}}; }), ""},
      {"signed field changed after signing", check<S>(script, {}, [](S& c) { c.timeout_seconds = 60; }), "signature"},
      {"signature not base64", check<S>(script, {}, [](S& c) { c.server_signature = "not base64!"; }), "signature"},
      {"signature of another key", check<S>(script, {}, [&](S& c) { c.server_signature = stranger.sign(signedBytes(c)); }),
       "signature"},
      {"not before 119 s ahead", check<S>(script, [&](S& c) { c.not_before_utc = later(119s); }), ""},
      {"not before 121 s ahead", check<S>(script, [&](S& c) { c.not_before_utc = later(121s); }),
       "not yet valid (clock)"},
      {"not before unreadable", check<S>(script, [](S& c) { c.not_before_utc = "next tuesday"; }), ""},
      {"not before with an offset", check<S>(script, [&](S& c) { c.not_before_utc = "2000-01-01T10:00:00+02:00"; }), ""},
      {"expired", check<S>(script, [&](S& c) { c.expires_at_utc = later(-1s); }), "expired"},
      {"expiry unreadable", check<S>(script, [](S& c) { c.expires_at_utc = "2024-13-01T00:00:00Z"; }), "expired"},
      {"expiry missing", check<S>(script, [](S& c) { c.expires_at_utc.clear(); }), "expired"},
      {"wrong device", check<S>(script, [](S& c) { c.device_id = "dev-2"; }), "wrong device"},
      {"device before expiry", check<S>(script, [&](S& c) {
         // Both the device and the expiry are wrong here; the message shows that the device is
         // checked first.
         c.device_id = "dev-2";
         c.expires_at_utc = later(-1h);
       }),
       "wrong device"},
      {"expiry before not-before", check<S>(script, [&](S& c) {
         // The command has expired and has not started either. Getting "expired" shows that the
         // expiry is looked at before the start time.
         c.expires_at_utc = later(-1h);
         c.not_before_utc = later(1h);
       }),
       "expired"},
      {"code unreadable", check<S>(script, {}, [](S& c) { c.code = "***"; }), "code unreadable"},
      {"fingerprint in capitals", check<S>(script, [](S& c) { c.content_sha256 = toUpper(c.content_sha256); }), ""},
      {"run as user", check<S>(script, [](S& c) { c.run_as = "user"; }),
       "run as the signed-in user is not supported by this agent yet"},
      {"timeout 0", check<S>(script, [](S& c) { c.timeout_seconds = 0; }), "timeout out of range"},
      {"timeout 14401", check<S>(script, [](S& c) { c.timeout_seconds = 14401; }), "timeout out of range"},
      {"timeout 14400", check<S>(script, [](S& c) { c.timeout_seconds = 14400; }), ""},
      {"language without interpreter", check<S>(script, [](S& c) { c.language = "cmd"; }),
       "cmd is not available on this computer"},

      {"install", check<A>(install, {}), ""},
      {"upgrade", check<A>(install, [](A& c) { c.action = "upgrade"; }), ""},
      {"remove", check<A>(remove, {}), ""},
      {"remove with a bad product code", check<A>(remove, [](A& c) { c.product_code = "12345678-ABCD"; }),
       "the product code is not valid"},
      {"install without version", check<A>(install, [](A& c) { c.version.clear(); }),
       "the package or version is not valid"},
      {"install with a bad package", check<A>(install, [](A& c) { c.package_id = "-rf"; }),
       "the package or version is not valid"},
      {"unknown action", check<A>(install, [](A& c) { c.action = "purge"; }), "unknown action"},
      {"apps not yet valid", check<A>(install, [&](A& c) { c.not_before_utc = later(10min); }), "not yet valid (clock)"},

      {"file run", check<F>(file, {}), ""},
      {"file name with a capital extension", check<F>(file, [](F& c) { c.name = "Setup.EXE"; }), ""},
      {"file name with another extension", check<F>(file, [](F& c) { c.name = "setup.sh"; }),
       "the file is not described properly"},
      {"file run ID in capitals", check<F>(file, [](F& c) { c.run_id = toUpper(c.run_id); }),
       "the file is not described properly"},
      {"file digest in capitals", check<F>(file, [](F& c) { c.sha256 = toUpper(c.sha256); }),
       "the file is not described properly"},
      {"file size 0", check<F>(file, [](F& c) { c.size = 0; }), "the file is not described properly"},
      {"file size past 100 MiB", check<F>(file, [](F& c) { c.size = 104'857'601; }),
       "the file is not described properly"},
      {"file size 100 MiB", check<F>(file, [](F& c) { c.size = 104'857'600; }), ""},
      {"21 arguments", check<F>(file, [](F& c) { c.args.assign(21, "a"); }), "too many arguments"},
      {"20 arguments", check<F>(file, [](F& c) { c.args.assign(20, "a"); }), ""},
      {"argument with a semicolon", check<F>(file, [](F& c) { c.args = {"a;b"}; }), "an argument is not allowed"},
      {"file args changed after signing", check<F>(file, {}, [](F& c) { c.args = {"/quiet", "--mode=loud"}; }),
       "signature"},

      {"patch", check<P>(patch, {}), ""},
      {"patch of another kind", check<P>(patch, [](P& c) { c.kind = "win\"dows"; }),
       "\"win\\\"dows\" cannot run on this computer"},
      {"patch without items", check<P>(patch, [](P& c) { c.items.clear(); }), "no updates named, or too many"},
      {"patch with 201 items", check<P>(patch, [](P& c) { c.items.assign(201, "A"); }), "no updates named, or too many"},
      {"patch with 200 items", check<P>(patch, [](P& c) { c.items.assign(200, "A"); }), ""},
      {"patch item with a line break", check<P>(patch, [](P& c) { c.items = {"ok", "bad\nname"}; }),
       "an update name is not valid"},

      {"restart prompt", check<R>(prompt, {}), ""},
      {"restart prompt ignores defers used", check<R>(prompt, {}, [](R& c) { c.defers_used = 3; }), ""},
      {"restart prompt without deadline", check<R>(prompt, [](R& c) { c.deadline_utc = "soon"; }), "no deadline"},
      {"restart prompt past its deadline", check<R>(prompt, [&](R& c) { c.deadline_utc = later(-1h); }), ""},
      {"4 deferrals", check<R>(prompt, [](R& c) { c.defers_max = 4; }), "not a valid prompt"},
      {"negative deferrals", check<R>(prompt, [](R& c) { c.defers_max = -1; }), "not a valid prompt"},
      {"reason of 201 bytes", check<R>(prompt, [](R& c) { c.reason.assign(201, 'r'); }), "not a valid prompt"},
      {"reason of 200 bytes", check<R>(prompt, [](R& c) { c.reason.assign(200, 'r'); }), ""},
      {"restart wrong device", check<R>(prompt, [](R& c) { c.device_id = "x"; }), "wrong device"},

      {"update install", check<U>(updates, {}), ""},
      {"update ID in capitals", check<U>(updates, [](U& c) { c.update_ids = {toUpper(c.update_ids[0])}; }), ""},
      {"no update IDs", check<U>(updates, [](U& c) { c.update_ids.clear(); }), "no updates named, or too many"},
      {"101 update IDs", check<U>(updates, [](U& c) { c.update_ids.assign(101, c.update_ids[0]); }),
       "no updates named, or too many"},
      {"update ID not a UUID", check<U>(updates, [](U& c) { c.update_ids.push_back("KB5034441"); }),
       "an update ID is not valid"},

      {"discovery", check<DiscoverCommand>(discover, {}), ""},
      {"discovery wrong device", check<DiscoverCommand>(discover, [](DiscoverCommand& c) { c.device_id = "x"; }),
       "wrong device"},
  };
  // The edits run and the command is signed only here, inside run. A failed row does not stop the
  // loop, so the name is needed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.run(signer, now), c.want) << c.name;
}

// The commands are signed once and stay valid throughout; only the agent's key changes. With no
// key the message names the kind of command, while a damaged key gives the same message for every
// kind.
TEST(Verify, CommandKeySetting) {
  TestSigner signer;
  auto now = WallClock::now();
  ScriptCommand script = signer.signed_(testing::scriptCommand("true\n", now));
  AppsCommand apps = signer.signed_(testing::appsCommand("install", now));
  DiscoverCommand discover = signer.signed_(testing::discoverCommand(now));
  FileCommand file = signer.signed_(testing::fileCommand("x", now));
  PatchCommand patch = signer.signed_(testing::patchCommand({"A"}, now));
  RestartPrompt prompt = signer.signed_(testing::restartPrompt(now + 1h, now));
  UpdatesCommand updates = signer.signed_(testing::updatesCommand(now));
  struct Case {
    std::function<Error()> verify;
    // The wording that the message for a missing key uses for this kind, so it has to match the
    // agent's text exactly.
    const char* what;
  } cases[] = {
      {[&] { return verifyOf(script, now); }, "script commands"},
      {[&] { return verifyOf(apps, now); }, "install commands"},
      {[&] { return verifyOf(discover, now); }, "discovery commands"},
      {[&] { return verifyOf(file, now); }, "file commands"},
      {[&] { return verifyOf(patch, now); }, "patch commands"},
      {[&] { return verifyOf(prompt, now); }, "restart prompts"},
      {[&] { return verifyOf(updates, now); }, "update commands"},
  };
  // This is proper Base64, but it decodes to 31 bytes. It gets past the decoding that stops the
  // "%%%" key, so only a check of the key's length can refuse it.
  std::string shortKey = testing::base64(std::string(31, 'k'));
  for (const auto& c : cases) {
    // The previous round left the short key in place, so the good one is set again. Accepting the
    // command first proves that the refusals below come from the key and not from the command.
    setCommandKey(signer.publicKey());
    EXPECT_FALSE(c.verify()) << c.what;
    setCommandKey("");
    EXPECT_EQ(c.verify().message(), fmt::format("this agent has no command key: {} are not trusted", c.what));
    setCommandKey("%%%not-base64%%%");
    EXPECT_EQ(c.verify().message(), "command key is damaged") << c.what;
    setCommandKey(shortKey);
    EXPECT_EQ(c.verify().message(), "command key is damaged") << c.what;
  }
  // The key outlives this test, so a readable one is put back and the damaged one is not left for
  // whatever runs next in the same process.
  setCommandKey(signer.publicKey());
}

// The optional result tells an empty text, which decodes to "", from a refused one. Line ends
// between groups are skipped, but a blank is refused, and nothing may follow the padding. For
// "Zg==", Z is 25 and g is 32, so the first byte is 25 * 4 + 32 / 16 = 102, the letter f. "+/+/"
// uses the two characters that differ in the URL alphabet.
TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"Zg", std::nullopt},     // padding missing
      {"Z===", std::nullopt},   // too much padding
      {"Zg==Zg==", std::nullopt},
      {"Zm9-", std::nullopt},   // URL alphabet
      {"Zm 9v", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.in), c.want) << c.in;
}

TEST(Sha256, HexOfKnownTexts) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Feeding "a" and then "bc" must give the digest of "abc", which shows that the result depends
  // on the bytes and not on how they are split between calls.
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Offsets are subtracted to get UTC: 10:30 at +02:30 and 03:00 at -05:00 are both 08:00Z. A time
// without a zone, hour 24, second 60, a dot without digits and trailing text are all refused. The
// last row is refused although its year is beyond the clock's range: 9999 is not a leap year, so a
// date that does not exist is not turned into the latest moment.
TEST(Rfc3339, ParsesValidTimesOnly) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  auto base = sys_days{year{2024} / 5 / 1} + 8h;
  struct Case {
    const char* in;
    std::optional<WallClock::time_point> want;
  } cases[] = {
      {"2024-05-01T08:00:00Z", base},
      {"2024-05-01T10:30:00+02:30", base},
      {"2024-05-01T03:00:00-05:00", base},
      {"2024-05-01T08:00:00.250Z", base + 250ms},
      {"2024-02-29T00:00:00Z", sys_days{year{2024} / 2 / 29}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01 08:00:00Z", std::nullopt},
      {"2024-05-01T08:00:00", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T08:00:60Z", std::nullopt},
      {"2024-05-01T08:00:00.Z", std::nullopt},
      {"2024-05-01T08:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
      // Beyond what the clock holds: its latest or earliest moment, never an overflow.
      {"9999-12-31T23:59:59Z", WallClock::time_point::max()},
      {"2263-01-01T00:00:00+14:00", WallClock::time_point::max()},
      {"0001-01-01T00:00:00Z", WallClock::time_point::min()},
      {"1677-01-01T00:00:00Z", WallClock::time_point::min()},
      {"2200-01-01T00:00:00Z", sys_days{year{2200} / 1 / 1}},
      {"1700-03-01T12:00:00Z", sys_days{year{1700} / 3 / 1} + 12h},
      {"9999-02-29T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.in), c.want) << c.in;
}

// A time point holds about 1678-2262; stamps beyond stay in order with every time inside instead
// of overflowing (a deadline in 9999 read as long passed).
TEST(Rfc3339, FarYearsStayInOrder) {
  using namespace std::chrono;
  auto now = sys_days{year{2024} / 5 / 1};
  auto late = parseRFC3339("9999-12-31T23:59:59Z");
  ASSERT_TRUE(late);
  // Asks only that the result lies at the far end of the range, after 2261-12-31, without fixing
  // the exact last moment.
  EXPECT_GT(*late, sys_days{year{2262} / 1 / 1} - days(1));
  EXPECT_GT(*late, now);
  // The negative offset moves this stamp almost a day further, past the year 9999 in UTC. Both
  // stamps stop at the clock's latest moment, so they may be equal, and the check allows that.
  auto laterOffset = parseRFC3339("9999-12-31T23:59:59.999999999-23:59");
  ASSERT_TRUE(laterOffset);
  EXPECT_GE(*laterOffset, *late);
  // The positive offset pushes the UTC time back before year 1, so the result has to stop at the
  // clock's earliest moment and not wrap round to a late one.
  auto early = parseRFC3339("0001-01-01T00:00:00+23:59");
  ASSERT_TRUE(early);
  EXPECT_LT(*early, sys_days{year{1678} / 1 / 2});
  EXPECT_LT(*early, now);
  // Close to the ends but still inside the range, times must be exact and keep their fraction:
  // half a second before 2262 begins, and the very start of 1678.
  EXPECT_EQ(parseRFC3339("2261-12-31T23:59:59.5Z"), sys_days{year{2262} / 1 / 1} - 500ms);
  EXPECT_EQ(parseRFC3339("1678-01-01T00:00:00Z"), sys_days{year{1678} / 1 / 1});
  // From 2024 to the clock's end in 2262 is about 238 years, well above the 200 years of 365 days
  // asked for here.
  EXPECT_GT(*late - now, hours(24 * 365 * 200));  // the wait until it is long, not negative
}

}  // namespace
}  // namespace vlm
