/*
 * Checks where the agent keeps its data and how its configuration is saved and loaded. AgentDir
 * points the data folder at a temporary one, so the tests use real files, modes and renames. Here
 * prepareDataDir and saveConfig return a value that is true when it holds an error, so
 * ASSERT_FALSE means success. The Escrowed test covers a set that lives on between calls, so the
 * order of its steps matters.
 */
#include "agent/base/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using testing::AgentDir;
using testing::readFile;
using testing::writeFile;

TEST(DataDir, EnvironmentWinsAndEmptyIsIgnored) {
  AgentDir dir;
  EXPECT_EQ(dataDir(), dir.path() + "/data");  // also for root, which runs these tests
  ::setenv("VELLMOR_AGENT_DIR", "", 1);
  // An empty variable counts as unset: root gets the system folder, and other users get a hidden
  // folder in their home.
  EXPECT_EQ(dataDir(), ::geteuid() == 0 ? "/Library/Application Support/Vellmor/data" : std::string(std::getenv("HOME")) + "/.vellmor-agent");
}

// The variable names a folder two levels below anything that exists. Each level made on the way
// must be open to its owner alone, not just the last one.
TEST(DataDir, PrepareMakesParentsWithPrivateMode) {
  AgentDir dir;
  ::setenv("VELLMOR_AGENT_DIR", (dir.path() + "/a/b/data").c_str(), 1);
  ASSERT_FALSE(prepareDataDir());
  for (std::string made : {"/a", "/a/b", "/a/b/data"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir.path() + made).c_str(), &st), 0) << made;
    // st_mode also holds the file type, so the mask keeps the permission bits alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  EXPECT_EQ(configPath(), dir.path() + "/a/b/data/agent.json");
  // A file where the folder should be is an error, not a data directory.
  writeFile(dir.path() + "/file", "x");
  ::setenv("VELLMOR_AGENT_DIR", (dir.path() + "/file").c_str(), 1);
  EXPECT_TRUE(prepareDataDir());
}

// The file is compared byte for byte: two spaces of indent, a fixed key order and no newline at
// the end. A later save with the lock off and the hash empty leaves both keys out.
TEST(Config, SaveWritesIndentedKeysInOrderAtomically) {
  AgentDir dir;
  Config c{"https://vellmor.example.com", "dev-1", "tok", true, "abc"};
  ASSERT_FALSE(saveConfig(c));
  EXPECT_EQ(readFile(configPath()),
            "{\n  \"server\": \"https://vellmor.example.com\",\n  \"device_id\": \"dev-1\",\n  \"token\": \"tok\",\n"
            "  \"uninstall_locked\": true,\n  \"uninstall_code_hash\": \"abc\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The text goes to a .tmp file that is then renamed over the real one, so after a good save no
  // .tmp file remains.
  EXPECT_NE(::access((configPath() + ".tmp").c_str(), F_OK), 0);

  auto back = loadConfig();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);

  c.uninstall_locked = false;
  c.uninstall_code_hash.clear();
  ASSERT_FALSE(saveConfig(c));
  EXPECT_EQ(readFile(configPath()).find("uninstall"), std::string::npos);
}

TEST(Config, FailedSaveLeavesPreviousFile) {
  AgentDir dir;
  Config old{"https://a.example.com", "1", "t1", false, ""};
  ASSERT_FALSE(saveConfig(old));
  std::string before = readFile(configPath());

  // The temporary file cannot be made: nothing changes.
  ASSERT_EQ(::mkdir((configPath() + ".tmp").c_str(), 0700), 0);
  // The folder made under the .tmp name stops the save at its first step, before the real file is
  // touched.
  EXPECT_TRUE(saveConfig({"https://b.example.com", "2", "t2", false, ""}));
  EXPECT_EQ(readFile(configPath()), before);
  ASSERT_EQ(::rmdir((configPath() + ".tmp").c_str()), 0);

  // The rename fails (a folder stands in the way): only then is the temporary file left behind.
  ASSERT_EQ(::unlink(configPath().c_str()), 0);
  ASSERT_EQ(::mkdir(configPath().c_str(), 0700), 0);
  // Here the .tmp file can be written, but a file cannot be renamed over a folder, so it stays
  // behind.
  EXPECT_TRUE(saveConfig({"https://b.example.com", "2", "t2", false, ""}));
  EXPECT_EQ(::access((configPath() + ".tmp").c_str(), F_OK), 0);
}

// Key names match in any mix of upper and lower case, and unknown keys are passed over. A missing
// server or an empty token means not enrolled. A value of the wrong type is reported with its key,
// so "yes" is not taken for true.
TEST(Config, LoadRules) {
  AgentDir dir;
  EXPECT_TRUE(loadConfig().error().message().find("agent.json") != std::string::npos);  // missing file

  struct Case {
    const char* text;
    const char* error;  // empty: loads
  } cases[] = {
      {R"({"Server":"https://x.example.com","TOKEN":"t","Device_ID":"d","extra":1})", ""},
      {R"({"server":"https://x.example.com","token":""})", "the agent is not enrolled"},
      {R"({"token":"t"})", "the agent is not enrolled"},
      {R"({"server":"https://x.example.com","token":"t","uninstall_locked":"yes"})",
       "uninstall_locked: expected true or false, got a string"},
  };
  for (const auto& c : cases) {
    writeFile(configPath(), c.text);
    auto got = loadConfig();
    // An empty error text marks a row that has to load.
    if (*c.error == 0) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->server, "https://x.example.com");
      EXPECT_EQ(got->device_id, "d");
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  writeFile(configPath(), R"({"server":)");
  EXPECT_TRUE(loadConfig().error().message().starts_with("invalid JSON"));
  // A broken file must not pass for a missing enrolment, as callers tell the two apart by the
  // error value.
  EXPECT_TRUE(loadConfig().error().is(notEnrolled) == false);
}

struct Key {
  std::string id;
};
// keys is absent when nothing is known about them, which differs from an empty list.
struct Volume {
  std::string drive;
  std::optional<std::vector<Key>> keys;
};

TEST(Escrowed, NormalisedMatchingAndAbsentVersusEmptyList) {
  std::optional<std::vector<Volume>> vols =
      std::vector<Volume>{{"/", std::vector<Key>{{"{ab-12}"}, {"CD-34"}, {" ef-56 "}}}, {"/x", std::nullopt}};
  // Reads the first volume alone and needs its key list to be present.
  auto ids = [](const std::optional<std::vector<Volume>>& v) {
    std::vector<std::string> out;
    for (const auto& k : *(*v)[0].keys) out.push_back(k.id);
    return out;
  };

  // IDs are compared without braces, outer spaces or case. "AB-12" removes "{ab-12}", and
  // "{ef-56}" removes " ef-56 ", which leaves CD-34.
  setEscrowed(std::vector<std::string>{"AB-12", "{ef-56}"});
  auto left = withoutEscrowed(vols);
  EXPECT_EQ(ids(left), (std::vector<std::string>{"CD-34"}));
  EXPECT_EQ((*left)[1].drive, "/x");
  // Filtering must not turn an absent list into an empty one.
  EXPECT_FALSE((*left)[1].keys.has_value());

  setEscrowed(std::nullopt);  // an answer without the list keeps the set
  EXPECT_EQ(ids(withoutEscrowed(vols)), (std::vector<std::string>{"CD-34"}));

  setEscrowed(std::vector<std::string>{});  // an empty list clears it
  // With the set cleared, all three keys are back, so filtering left the volumes passed in as they
  // were.
  EXPECT_EQ(ids(withoutEscrowed(vols)).size(), 3u);

  EXPECT_FALSE(withoutEscrowed(std::optional<std::vector<Volume>>()).has_value());
  // Spaces and both pairs of braces go, and the rest is raised to upper case.
  EXPECT_EQ(normaliseKeyID(" {{aBc}} "), "ABC");
}

TEST(AppErr, Message) { EXPECT_EQ(appErr("not signed").message(), "the app's signature does not check: not signed"); }

}  // namespace
}  // namespace vlm
