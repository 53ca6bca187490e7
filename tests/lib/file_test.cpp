#include "agent/lib/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/lib/fd.h"

namespace vlm {
namespace {

struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/vellmor-file-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string at(const std::string& name) const { return path + "/" + name; }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(WriteAll, GoesOnAfterShortWritesAndReportsAFailedOne) {
  // A pipe takes 64 KiB at a time: 1 MiB needs many short writes while the reader drains it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  std::string data(1 << 20, 'x');
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + i / 4096 % 26);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_FALSE(writeAll(writeEnd.get(), data));
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(got, data);

  Fd readOnly(::open("/dev/null", O_RDONLY));
  EXPECT_EQ(writeAll(readOnly.get(), "x").message(), "Bad file descriptor");
}

TEST(ReadFile, WholeContentOrTheOpenError) {
  Folder dir;
  std::string data(200'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(replaceFile(dir.at("f"), data, 0600));
  auto back = readFile(dir.at("f"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);

  auto missing = readFile(dir.at("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.at("none") + ": No such file or directory");
}

TEST(ReplaceFile, NewContentAndModeOrTheOldFileUntouched) {
  Folder dir;
  std::string path = dir.at("agent.json");
  ASSERT_FALSE(replaceFile(path, "one", 0644));
  EXPECT_EQ(*readFile(path), "one");
  EXPECT_EQ(modeOf(path), 0644u);

  // A temporary file left over from a failed rename, with another mode, is taken over.
  ASSERT_EQ(::close(::open((path + ".tmp").c_str(), O_WRONLY | O_CREAT, 0666)), 0);
  ASSERT_FALSE(replaceFile(path, "two", 0600));
  EXPECT_EQ(*readFile(path), "two");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);

  // The temporary file cannot be made: nothing changes.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  Error e = replaceFile(path, "three", 0600);
  EXPECT_EQ(e.message(), "open " + path + ".tmp: Is a directory");
  EXPECT_EQ(*readFile(path), "two");
  ASSERT_EQ(::rmdir((path + ".tmp").c_str()), 0);

  // The rename fails (a folder stands in the way): the old content stays, the temporary file too.
  std::string blocked = dir.at("blocked");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(::close(::open((blocked + "/x").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  e = replaceFile(blocked, "four", 0600);
  EXPECT_TRUE(e.message().starts_with("rename " + blocked + ".tmp: ")) << e.message();
  EXPECT_EQ(*readFile(blocked + ".tmp"), "four");
}

}  // namespace
}  // namespace vlm
