/*
 * Checks the shared text patterns through their three entry points. matches judges a whole value,
 * findFirst picks a part out of a longer text or gives nullopt, and replaceAll rewrites every hit.
 * Tokens are built from the configured prefix, so the expectations follow the build settings.
 */
#include "agent/base/patterns.h"

#include <gtest/gtest.h>

#include "build_settings.h"

namespace vlm {
namespace {

const std::string token = std::string(VELLMOR_TOKEN_PREFIX) + "_" + std::string(40, 'A');

// Rows come in pairs around a limit where there is one: helpUploadID refuses 19 characters and
// takes 20, sosResume takes 32 but neither 31 nor 33. Letter case matters per pattern: the same
// identifier in capitals passes as updateID and fails as fileRunID. The row with "abc_" expects a
// match only in a build whose prefix is abc.
TEST(Patterns, WholeValueChecks) {
  struct Case {
    Pattern p;
    std::string text;
    bool want;
  } cases[] = {
      {Pattern::packageID, "Mozilla.Firefox", true},
      {Pattern::packageID, "a", false},  // two characters at least
      {Pattern::packageID, "-bad", false},
      {Pattern::productCode, "{12345678-ABCD-abcd-0000-123456789012}", true},
      {Pattern::productCode, "12345678-ABCD-abcd-0000-123456789012", false},
      {Pattern::helpUploadID, std::string(19, 'a'), false},
      {Pattern::helpUploadID, std::string(20, 'a'), true},
      {Pattern::fileRunArg, "/quiet", true},
      {Pattern::fileRunArg, "a b", false},
      {Pattern::fileRunArg, "$(reboot)", false},
      {Pattern::fileRunName, "setup tool.exe", true},
      {Pattern::fileRunName, "setup.EXE", false},  // checked lower-cased by the caller
      {Pattern::fileRunName, "../x.msi", false},
      {Pattern::fileRunSHA256, std::string(64, 'a'), true},
      {Pattern::fileRunSHA256, std::string(64, 'A'), false},
      {Pattern::fileRunID, "0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {Pattern::fileRunID, "0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {Pattern::updateID, "0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {Pattern::macUpdateName, "macOS Sonoma 14.5-23F79", true},
      {Pattern::macUpdateName, "Safari17.5VenturaAuto-17.5 (x)", true},
      {Pattern::macUpdateName, "bad;name", false},
      {Pattern::powerID, "abcd1234", true},
      {Pattern::powerID, "abc", false},
      {Pattern::sosName, "Vellmor SOS.app", true},
      {Pattern::sosName, "vellmor-sos", true},
      {Pattern::sosName, "VELLMORSOS", true},
      {Pattern::sosName, "my vellmor sos", false},
      {Pattern::sosName, "vellmor-agent", false},
      {Pattern::sosResume, std::string(32, 'a'), true},
      {Pattern::sosResume, std::string(31, 'a'), false},
      {Pattern::sosResume, std::string(33, 'a'), false},
      {Pattern::sosResume, std::string(32, 'A'), false},
      {Pattern::sosInvite, std::string(24, 'f'), true},
      {Pattern::enrollToken, token, true},
      {Pattern::enrollToken, token + "x", false},
      {Pattern::enrollToken, "abc_" + std::string(40, 'A'), std::string(VELLMOR_TOKEN_PREFIX) == "abc"},
      {Pattern::pingHost, "printer.local", true},
      {Pattern::pingHost, "a b", false},
  };
  // The pattern's number is printed with the text, since several rows share the same text or
  // pattern.
  for (const auto& c : cases) EXPECT_EQ(matches(c.p, c.text), c.want) << static_cast<int>(c.p) << " " << c.text;
}

TEST(Patterns, FindAndReplace) {
  // The " (1)" is what browsers add to a repeated download; it must not become part of the token.
  EXPECT_EQ(findFirst(Pattern::enrollTokenInName, "Vellmor Installer " + token + " (1).pkg"), token);
  EXPECT_EQ(findFirst(Pattern::enrollTokenInName, "Vellmor Installer.pkg"), std::nullopt);
  // The result is the 24 hex digits alone, without the "k_" in front of them.
  EXPECT_EQ(findFirst(Pattern::sosInviteInName, "Vellmor SOS k_0123456789abcdef01234567.zip"), "0123456789abcdef01234567");
  // The bytes ff and fe are not valid UTF-8, so the search has to cope with raw binary content
  // before the trailer.
  EXPECT_EQ(findFirst(Pattern::enrollTrailer, "binary\xff\xfe\nVELLMOR-ENROLL " + token + "\n"), token);
  EXPECT_EQ(findFirst(Pattern::enrollTrailer, "\nVELLMOR-ENROLL " + token + "\nmore"), std::nullopt);
  EXPECT_EQ(findFirst(Pattern::sosTrailer, "\nVELLMOR-SOS 0123456789abcdef01234567\n"), "0123456789abcdef01234567");
  // The literals are split because b and c are hex digits and would be read into the escapes
  // before them. The line end counts as a control character and goes too.
  EXPECT_EQ(replaceAll(Pattern::controlChars, "a\x01\x02" "b\x7f" "c\n", ""), "abc");
}

}  // namespace
}  // namespace vlm
