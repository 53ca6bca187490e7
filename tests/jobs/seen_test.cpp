#include "agent/jobs/seen.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/config.h"
#include "agent/lib/json.h"
#include "tests/core/temp_dir.h"

namespace vlm {
namespace {

using testing::AgentDir;

class SeenStore : public ::testing::Test {
 protected:
  SeenStore() {
    EXPECT_FALSE(prepareDataDir());
    reloadSeenStore();
  }
  ~SeenStore() override { reloadSeenStore(); }

  std::map<std::string, bool> file() const {
    std::map<std::string, bool> m;
    EXPECT_FALSE(json::decode(testing::readFile(seenPath()), m));
    return m;
  }

  AgentDir dir;
};

TEST_F(SeenStore, KeysSurviveARestart) {
  EXPECT_EQ(seenPath(), dir.data("script-commands-seen.json"));
  EXPECT_FALSE(alreadySeen("cmd-1"));
  EXPECT_TRUE(alreadySeen("cmd-1"));
  EXPECT_FALSE(alreadySeen("patch:cmd-1"));
  EXPECT_EQ(file(), (std::map<std::string, bool>{{"cmd-1", true}, {"patch:cmd-1", true}}));
  struct stat st;
  ASSERT_EQ(::stat(seenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  reloadSeenStore();  // as a restarted service
  EXPECT_TRUE(alreadySeen("cmd-1"));
  EXPECT_TRUE(alreadySeen("patch:cmd-1"));
  EXPECT_FALSE(alreadySeen("file:cmd-1"));
}

TEST_F(SeenStore, UnreadableFileStartsEmpty) {
  for (std::string text : {"not json", "[\"cmd-1\"]", "{\"cmd-1\": \"yes\"}"}) {
    testing::writeFile(seenPath(), text);
    reloadSeenStore();
    EXPECT_FALSE(alreadySeen("cmd-1")) << text;
    EXPECT_EQ(file(), (std::map<std::string, bool>{{"cmd-1", true}})) << text;
  }
}

TEST_F(SeenStore, KeyPastFiveThousandStartsOver) {
  // 5,001 rewrites of a growing file: on a memory file system they take a fraction of a second.
  char tmpl[] = "/dev/shm/vellmor-seen-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  std::string shm = tmpl;
  ::setenv("VELLMOR_AGENT_DIR", shm.c_str(), 1);
  reloadSeenStore();
  struct Cleanup {
    std::string dir, back;
    ~Cleanup() {
      ::setenv("VELLMOR_AGENT_DIR", back.c_str(), 1);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{shm, dir.path() + "/data"};

  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(alreadySeen("k" + std::to_string(i)));
  EXPECT_EQ(file().size(), 5000u);
  reloadSeenStore();
  EXPECT_TRUE(alreadySeen("k0"));
  EXPECT_TRUE(alreadySeen("k4999"));

  EXPECT_FALSE(alreadySeen("k5000"));
  EXPECT_EQ(file(), (std::map<std::string, bool>{{"k5000", true}}));
  EXPECT_TRUE(alreadySeen("k5000"));
  // The older keys are forgotten: their commands could run again.
  EXPECT_FALSE(alreadySeen("k0"));
}

}  // namespace
}  // namespace vlm
