// The invite's sources, the installer download, the self-removal rule and the message check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/lib/file.h"
#include "agent/sos/sos.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace vlm {
namespace {

using testing::TempDir;
using testing::TestServer;

const std::string invite = "0123456789abcdef01234567";
const std::string other = "fedcba9876543210fedcba98";
const std::string token = "vlm_0123456789012345678901234567890123456789";

std::string makeFile(const TempDir& dir, const std::string& name, const std::string& content) {
  std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(SOSInvite, TheEnvironmentThenTheTrailerThenTheName) {
  TempDir dir;
  const std::string body(100, 'b');
  std::string trailered = makeFile(dir, "VellmorSOS", body + "\nVELLMOR-SOS " + other + "\n");
  std::string noEnd = makeFile(dir, "VellmorSOS-2", body + "\nVELLMOR-SOS " + other);
  std::string tiny = makeFile(dir, "VellmorSOS-3", "\nVELLMOR-SOS " + other + "\n");  // 38 bytes
  std::string named = makeFile(dir, "VellmorSOS-k_" + invite, body);
  std::string upper(invite);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* env;
    std::string file, word, want;
  } cases[] = {
      {invite.c_str(), trailered, trailered, invite},
      {upper.c_str(), trailered, trailered, other},      // capitals are no invite
      {nullptr, trailered, named, other},                 // the trailer before the name
      {nullptr, noEnd, noEnd, ""},                        // no final line end: no trailer
      {nullptr, tiny, tiny, ""},                          // under 64 bytes: not searched
      {nullptr, named, named, invite},
      {nullptr, "", trailered, other},                    // own path unknown: the first word
      {nullptr, dir.file("missing"), "./x/k_" + invite + "-copy", invite},
  };
  for (const Case& c : cases) EXPECT_EQ(sosInviteFrom(c.env, c.file, c.word), c.want) << c.file << " " << (c.env ? c.env : "");
}

TEST(SOSNames, TheProgramNameAndTheSelfRemovalRule) {
  for (const char* yes : {"/a/VellmorSOS", "vellmor sos.exe", "VELLMOR_SOS", "vellmor-sosx"}) EXPECT_TRUE(isSOS(yes)) << yes;
  for (const char* no : {"/a/vellmor--sos", "my vellmorsos", "/vellmorsos/agent", "vellmor"}) EXPECT_FALSE(isSOS(no)) << no;

  struct Case {
    std::string path, protectedDir;
    bool keep, staged, want;
  } cases[] = {
      {"/Users/a/Downloads/VellmorSOS", "", false, false, true},
      {"/Users/a/Downloads/VellmorSOS", "", true, false, false},
      {"/Users/a/Downloads/VellmorSOS", "", true, true, true},
      {"", "", false, false, false},
      {"/Users/a/Downloads/agent", "", false, false, false},
      {"/Apps/Support/../Support/VellmorSOS", "/apps/support/", false, false, false},
      {"/Apps/SupportX/VellmorSOS", "/apps/support", false, false, true},
      {"/Users/a/100%/VellmorSOS", "", false, false, false},
      {"/Users/a&b/VellmorSOS", "", false, true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sosDeleteOK(c.path, c.protectedDir, c.keep, c.staged), c.want) << c.path;
}

TEST(SOSInstaller, TheURLAndTheDownload) {
  EXPECT_EQ(*sosInstallURL("https://x.example//", token, "amd64"), "https://x.example/api/agent/dl/" + token + "?os=windows");
  EXPECT_EQ(*sosInstallURL("https://x.example", token, "arm64"), "https://x.example/api/agent/dl/" + token + "?os=windows-arm64");
  EXPECT_EQ(sosInstallURL("https://x.example", token + "x", "amd64").error().message(), "not an enrollment token");

  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  EXPECT_EQ(sosStageDir(), tmp.path() + "/Vellmor Setup");
  TestServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with(token)) {
      res.set_content("MZ installer", "application/octet-stream");
    } else {
      res.status = 403;
      res.set_content("  " + std::string(400, 'e') + "  ", "text/plain");
    }
  });
  FakeClock clock;
  auto got = sosDownloadInstaller(Context::root(clock), server.base(), token);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->starts_with(tmp.path() + "/Vellmor Setup/VellmorAgent-")) << *got;
  EXPECT_TRUE(got->ends_with(".exe"));
  EXPECT_EQ(*readFile(*got), "MZ installer");
  EXPECT_EQ(server.seen().back().header("User-Agent"), "VellmorSOS/0.8.37");

  std::filesystem::remove_all(sosStageDir());
  std::string wrong = "vlm_9999999999999999999999999999999999999999";
  auto refused = sosDownloadInstaller(Context::root(clock), server.base(), wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Vellmor answered 403: " + std::string(298, 'e'));
  EXPECT_FALSE(std::filesystem::exists(sosStageDir()));  // nothing made for a refusal
  ::unsetenv("TMPDIR");
}

TEST(SOSMessages, WhatParseSOSKeepsAndRefuses) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {R"({"type":"code","shown":"1"})", true},
      {R"({"Type":"handover"})", true},
      {R"({"type":"remote_start","session":"s","ticket":"t"})", true},
      {R"({"type":"remote_start","session":"s"})", false},
      {R"({"type":"elevate","resume":"0123456789abcdef0123456789abcdef"})", true},
      {R"({"type":"elevate","resume":"0123456789abcdef0123456789abcde"})", false},
      {R"({"type":"install","token":")" + token + R"(","client":"Acme"})", true},
      {R"({"type":"install","token":")" + token + R"(","client":"\u0001"})", false},
      {R"({"type":"code","invited":"yes"})", false},
      {R"({"type":"dance"})", false},
      {"[]", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSOS(c.in).has_value(), c.valid) << c.in;
  auto m = parseSOS(R"({"type":"ask","technician":" \u0007 ","client":"x","phone":"+1 555 0100 370 ext 12345678901234"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->technician, "A technician");
  EXPECT_EQ(m->phone, "+1 555 0100 370 ext 1234567890");
}

}  // namespace
}  // namespace vlm
