#include "agent/lib/text.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    // std::string, not a C string, so that a row can hold a NUL by giving its length.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"example.com", R"("example.com")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable UTF-8 stays
      {"bad\xff", R"("bad\xff")"},
      {"\xc3(", R"("\xc3(")"},                 // broken sequence
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},      // unprintable non-ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, TrimSplitBaseName) {
  EXPECT_EQ(trimSpace(" \t state = running \r\n"), "state = running");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(fields("  0.8.37\t abc \r\n"), (std::vector<std::string_view>{"0.8.37", "abc"}));
  EXPECT_TRUE(fields(" \n\t").empty());
  EXPECT_EQ(baseName("/tmp/dir/vellmor-agent"), "vellmor-agent");
  EXPECT_EQ(baseName("vellmor-agent"), "vellmor-agent");
  EXPECT_EQ(baseName("/tmp/dir/"), "dir");
  EXPECT_EQ(toUpper("ab-Cd"), "AB-CD");
  EXPECT_EQ(toLower("AB-Cd"), "ab-cd");
}

TEST(EscapeControls, ControlCharactersBecomeEscapesTheRestStays) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, \"quoted\" and \\ kept", "plain text, \"quoted\" and \\ kept"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0bel\a", 8) + "\x1b[0m\x7f", "nul\\x00bel\\x07\\x1b[0m\\x7f"},
      {"\xc2\x85\xc2\x9b\xe2\x80\xa8\xe2\x80\xa9", "\\u0085\\u009b\\u2028\\u2029"},
      {"Grüße ✓ \xc2\xa0", "Grüße ✓ \xc2\xa0"},       // printable UTF-8 and a no-break space
      {"bad \xff\xc2 bytes", "bad \xff\xc2 bytes"},  // not UTF-8: left alone, and no control
  };
  // The input is printed through quote() so that a failure shows its control bytes as escapes.
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << quote(c.in);
}

}  // namespace
}  // namespace vlm
