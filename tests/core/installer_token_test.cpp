/*
 * Checks how an enrollment token is read from an installer file: a trailer line at the very end of
 * the content comes first, the file name second. Files are written to a temporary folder and
 * handed to tokenFromFile, which weighs both sources, or to enrollTail, which is tried on the
 * content alone.
 */
#include "agent/base/installer_token.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using testing::TempDir;
using testing::writeFile;

std::string tokenOf(char c) { return std::string(VELLMOR_TOKEN_PREFIX) + "_" + std::string(40, c); }

TEST(InstallerToken, TrailerWinsOverNameAndMustEndTheFile) {
  TempDir dir;
  std::string body(4096, '\x7f');
  std::string trailer = "\nVELLMOR-ENROLL " + tokenOf('T') + "\n";

  struct Case {
    std::string name, content, want;
  } cases[] = {
      {"Vellmor " + tokenOf('N') + ".pkg", body + trailer, tokenOf('T')},
      {"Vellmor " + tokenOf('N') + ".pkg", body, tokenOf('N')},
      {"plain.pkg", body + trailer.substr(0, trailer.size() - 1) + " ", ""},  // ends in a blank
      {"plain.pkg", body + trailer + "x", ""},
      {"plain.pkg", body, ""},
  };
  for (const auto& c : cases) {
    std::string path = dir.file(c.name);
    writeFile(path, c.content);
    EXPECT_EQ(tokenFromFile(path), c.want) << c.name;
  }
}

TEST(InstallerToken, TrailerOnlyWithinTheLast128Bytes) {
  TempDir dir;
  std::string trailer = "\nVELLMOR-ENROLL " + tokenOf('T') + "\n";  // 61 bytes
  writeFile(dir.file("exact"), std::string(128 - trailer.size(), 'x') + trailer);
  EXPECT_EQ(enrollTail(dir.file("exact")), tokenOf('T'));
  // One byte under 128 gives an empty result although the trailer is whole. A missing file gives
  // the same empty string, not an exception.
  writeFile(dir.file("short"), std::string(127 - trailer.size(), 'x') + trailer);  // 127 bytes
  EXPECT_EQ(enrollTail(dir.file("short")), "");
  EXPECT_EQ(enrollTail(dir.file("missing")), "");
}

}  // namespace
}  // namespace vlm
