/*
 * Checks the agent's log file: line format, escaping of outside text, rotation and concurrent
 * writing. Each test takes a temporary AgentDir, calls logToFile and then logf, and looks at
 * agent.log afterwards. The data directory has to be created by prepareDataDir first; the last
 * test leaves that out and its line is lost.
 */
#include "agent/base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "agent/base/config.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using testing::AgentDir;
using testing::readFile;
using testing::writeFile;

TEST(Log, LineFormatInTheFile) {
  AgentDir dir;
  ASSERT_FALSE(prepareDataDir());
  logToFile();
  logf("agent {} started, reporting to {}", "0.8.37", "https://x.example.com");
  std::string text = readFile(dataPath("agent.log"));
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ agent 0\.8\.37 started, reporting to https://x\.example\.com\n)")))
      << text;
}

TEST(Log, OutsideTextCannotForgeALineOrReachTheTerminal) {
  AgentDir dir;
  ASSERT_FALSE(prepareDataDir());
  logToFile();
  // As a server's refusal reason would arrive: a line end with a made-up time stamp, and escape
  // sequences that would clear a terminal and colour its text.
  std::string fromServer = "bad\n2024-05-01 13:45:10Z agent 0.8.37 started, reporting to https://evil\r\x1b[2J\x1b[31mred";
  // The literal is split after \x9b because a hex escape takes in all hex digits that follow and
  // would swallow the 31. The bytes encode U+009B, the one-character form of escape plus bracket,
  // and U+2028, a line separator, so a filter for ASCII control bytes alone would miss both.
  std::string c1 = "\xc2\x9b" "31m and\xe2\x80\xa8next";
  logf("patch {} refused: {}", "t-1", fromServer);
  logf("said: {}", c1);
  std::string text = readFile(dataPath("agent.log"));
  // One line end for each of the two logf calls; the one inside fromServer would make three if it
  // got through raw.
  auto lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, 2) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("refused: bad\\n2024-05-01 13:45:10Z agent 0.8.37 started, reporting to https://evil\\r"
                      "\\x1b[2J\\x1b[31mred\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("said: \\u009b31m and\\u2028next\n"), std::string::npos) << text;
}

TEST(Log, RotatesOnlyAboveOneMebibyte) {
  AgentDir dir;
  ASSERT_FALSE(prepareDataDir());
  logToFile();
  std::string log = dataPath("agent.log");
  writeFile(log + ".1", "lost generation\n");
  // The size is judged before the append. At exactly logRotateBytes the first line still goes in
  // and takes the file over the limit; the second call then moves it to .1, replacing the
  // generation there.
  writeFile(log, std::string(logRotateBytes, 'x'));

  logf("first");  // exactly at the limit: appended, no rotation
  std::string grown = readFile(log);
  ASSERT_GT(grown.size(), logRotateBytes);
  EXPECT_TRUE(grown.ends_with("Z first\n"));
  EXPECT_EQ(readFile(log + ".1"), "lost generation\n");

  logf("second");  // now larger: the old content becomes the older generation
  EXPECT_EQ(readFile(log + ".1"), grown);
  std::string fresh = readFile(log);
  EXPECT_TRUE(fresh.ends_with("Z second\n"));
  EXPECT_LT(fresh.size(), 40u);
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  AgentDir dir;
  ASSERT_FALSE(prepareDataDir());
  logToFile();
  constexpr int threads = 8, lines = 200;
  {
    // Leaving this block joins the writers, so the file is read only when it is complete. 1600
    // lines of at most 140 bytes make about 224,000 bytes, too few to rotate any away.
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([t] {
        for (int i = 0; i < lines; ++i) logf("writer {} line {} {}", t, i, std::string(100, 'a' + t));
      });
  }
  std::string text = readFile(dataPath("agent.log"));
  // The back reference \2 wants the same letter 99 more times, so a line mixing two writers' text
  // fails.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ writer (\d) line \d+ ([a-h])\2{99})");
  int count = 0;
  for (std::string_view rest = text; !rest.empty(); ++count) {
    auto nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos);
    ASSERT_TRUE(std::regex_match(std::string(rest.substr(0, nl)), line)) << rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  EXPECT_EQ(count, threads * lines);
}

TEST(Log, UnwritableFileDropsTheLineSilently) {
  AgentDir dir;
  logToFile();
  // The data directory does not exist: the line is dropped, nothing throws or blocks.
  logf("nowhere to go");
  EXPECT_NE(::access(dataPath("agent.log").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vlm
