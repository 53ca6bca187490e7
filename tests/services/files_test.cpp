#include "agent/services/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/lib/channel.h"
#include "agent/lib/clock.h"
#include "agent/lib/json.h"
#include "agent/services/channel_output.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// Every reading of the time moves it on by a second, so a walk that looks at the clock now and
// then runs out of time after a known number of looks.
class TickingClock final : public Clock {
 public:
  time_point now() const override { return start_ + std::chrono::seconds(ticks_++); }
  std::chrono::system_clock::time_point wallNow() const override { return Clock::real().wallNow(); }
  void block(Waiter& w, std::optional<time_point> until) override {
    std::optional<time_point> real;
    if (until) real = Clock::real().now() + (*until - now());
    Clock::real().block(w, real);
  }
  TimerId addTimer(time_point at, std::function<void()> fire) override {
    return Clock::real().addTimer(Clock::real().now() + (at - now()), std::move(fire));
  }
  void cancelTimer(TimerId id) override { Clock::real().cancelTimer(id); }

 private:
  time_point start_ = Clock::real().now();
  mutable std::atomic<long> ticks_{0};
};

// A file server on a temporary folder, with the test holding the viewer's end of the relay.
class Files : public ::testing::Test {
 protected:
  explicit Files(Clock* clock = nullptr) : ctx_(Context::root(clock ? *clock : fake_)) {}
  void SetUp() override { make({}); }

  void make(fileServerParts parts) {
    if (workers_) workers_->stop(5s);
    server_.reset();
    workers_ = std::make_shared<WorkerPool>(ctx_, 8, 32);
    server_ = fileServer::make(fileServer::outputFor(std::make_shared<channelOutput>(relay_)), workers_, std::move(parts));
  }

  std::string at(const std::string& name) const { return dir_.file(name); }

  ChannelMessage nextMessage() {
    auto m = pair_.b->read(ctx_);
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : ChannelMessage{};
  }
  json::Document next() {
    ChannelMessage m = nextMessage();
    EXPECT_FALSE(m.binary) << m.data.size() << " bytes of kind " << (m.data.empty() ? -1 : int(m.data[0]));
    auto doc = json::Document::parse(m.data);
    EXPECT_TRUE(doc) << m.data.substr(0, 100);
    return std::move(*doc);
  }
  // Sends one request and gives its first reply.
  json::Document ask(const std::string& message) {
    server_->receive(message);
    return next();
  }
  // The `error` of the next reply, empty when there is none.
  std::string askError(const std::string& message) { return text(ask(message).root(), "error"); }

  static std::string text(json::Value v, std::string_view key) {
    auto m = v.get(key);
    return m && m->kind() == json::Kind::string ? std::string(m->string()) : std::string();
  }
  static std::int64_t number(json::Value v, std::string_view key) {
    std::int64_t n = -1;
    if (auto m = v.get(key)) m->toInt64(n);
    return n;
  }
  static bool flag(json::Value v, std::string_view key) {
    auto m = v.get(key);
    return m && m->kind() == json::Kind::boolean && m->boolean();
  }
  static std::string frame(std::uint32_t id, std::string_view data) {
    std::string f(1, '\3');
    for (int i = 0; i < 4; ++i) f += static_cast<char>((id >> (8 * i)) & 0xff);
    return f + std::string(data);
  }
  static std::string req(const std::string& op, const std::string& rest, std::uint32_t id = 7) {
    return fmt::format(R"({{"t":"fs","id":{},"op":"{}"{}{}}})", id, op, rest.empty() ? "" : ",", rest);
  }

  FakeClock fake_;
  Context ctx_;
  TempDir dir_;
  ChannelPair pair_ = makeChannelPair(8 << 20, 1 << 20);
  std::shared_ptr<MessageChannel> relay_{std::move(pair_.a)};
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<fileServer> server_;
};

TEST(FilePaths, CleanAndTooShallow) {
  struct {
    std::string in, cleaned;
  } cases[] = {{"/", "/"},          {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/../../x", "/x"},  {"/a/..", "/"},      {"/a/b/..c", "/a/b/..c"}};
  for (const auto& c : cases) {
    auto got = clean(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.cleaned) << c.in;
  }
  for (std::string bad : {"", "a/b", "./a", "~/x"}) {
    auto got = clean(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(plain(got.error()), "A full path is needed.");
  }
  for (std::string shallow : {"/", "", "/Users", "/Users/", "\\Applications\\", "//"}) EXPECT_TRUE(tooShallow(shallow)) << shallow;
  for (std::string deep : {"/Users/someone", "/a/b/c", "\\a\\b"}) EXPECT_FALSE(tooShallow(deep)) << deep;
}

TEST(FileRequest, DecodesKeysWithoutRegardToCase) {
  auto r = decodeFsReq(R"({"t":"fs","ID":9,"Op":"put","PATH":"/x","Mode":"replace","extra":[1]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, 9u);
  EXPECT_EQ(r->op, "put");
  EXPECT_EQ(r->path, "/x");
  EXPECT_EQ(r->mode, "replace");
  EXPECT_EQ(r->size, 0);  // missing counts as 0
  EXPECT_FALSE(decodeFsReq(R"({"t":"fs","id":"9","op":"list"})"));
  EXPECT_FALSE(decodeFsReq(R"({"t":"fs","id":1,"op":"delete","paths":"/a"})"));
  EXPECT_FALSE(decodeFsReq("not json"));
}

// Relative and empty paths, and the root and its top level, are refused before anything is touched.
TEST_F(Files, RefusesRelativePathsAndTheProtectedFolders) {
  std::string deep = at("x");
  struct {
    std::string message, error;
  } cases[] = {
      {req("list", R"("path":"rel")"), "A full path is needed."},
      {req("stat", R"("path":"")"), "A full path is needed."},
      {req("mkdir", R"("path":"a/b")"), "A full path is needed."},
      {req("get", R"("path":"x")"), "A full path is needed."},
      {req("put", R"("path":"x","size":3)"), "A full path is needed."},
      {req("copy", R"("path":"/a","to":"b")"), "A full path is needed."},
      {req("rename", R"("path":"b","to":"/a")"), "A full path is needed."},
      {req("delete", R"("paths":["rel/notes.txt"])"), "notes.txt: A full path is needed."},
      {req("delete", R"("paths":[""])"), ".: A full path is needed."},
      {req("delete", R"("paths":["/"])"), "/: A drive or its top level cannot be deleted from here."},
      {req("delete", R"("paths":["/Users/"])"), "Users: A drive or its top level cannot be deleted from here."},
      {req("rename", R"("path":"/Users","to":")" + deep + "\""), "That cannot be renamed from here."},
      {req("attrib", R"("path":"/Applications","readonly":true)"), "That cannot be changed from here."},
      {req("put", R"("path":")" + deep + R"(","size":-1)"), "The file's size is missing."},
      {req("format", ""), "Unknown request."},
  };
  for (const auto& c : cases) EXPECT_EQ(askError(c.message), c.error) << c.message;
  EXPECT_FALSE(fs::exists(deep));
}

TEST_F(Files, APathWithANulByteIsRefusedBeforeTheSystemSeesItsFirstPart) {
  writeFile(at("keep/inside.txt"), "stays");
  const std::string nul = "\\u0000";  // a NUL inside a JSON string
  const std::string refused = "A path cannot contain a NUL character.";
  struct {
    std::string message, error;
  } cases[] = {
      // The system would see <dir>/keep, and "/x" is only one level deep.
      {req("delete", R"("paths":[")" + at("keep") + nul + R"(/x"])"), "x: " + refused},
      {req("delete", R"("paths":["/x)" + nul + R"(/y"])"), "y: " + refused},
      {req("list", R"("path":")" + at("keep") + nul + R"(/x")"), refused},
      {req("get", R"("path":")" + at("keep/inside.txt") + nul + R"(.x")"), refused},
      {req("put", R"("path":")" + at("keep") + nul + R"(/x","size":1)"), refused},
      {req("rename", R"("path":")" + at("keep") + nul + R"(/a","to":")" + at("moved") + "\""), refused},
      {req("copy", R"("path":")" + at("keep") + R"(","to":")" + at("copy") + nul + R"(/x")"), refused},
  };
  for (const auto& c : cases) EXPECT_EQ(askError(c.message), c.error) << c.message;
  EXPECT_EQ(readFile(at("keep/inside.txt")), "stays");
  EXPECT_FALSE(fs::exists(at("moved")));
  EXPECT_FALSE(fs::exists(at("copy")));
}

TEST_F(Files, ListKeepsTheFirst5000Entries) {
  fs::create_directory(at("big"));
  for (int i = 0; i < 5000; ++i) writeFile(at(fmt::format("big/f{:05}", i)), "");
  for (bool oneMore : {false, true}) {
    if (oneMore) writeFile(at("big/g"), "");
    auto d = ask(req("list", R"("path":")" + at("big") + "\""));
    auto entries = d.root().get("entries");
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 5000u);
    EXPECT_EQ(flag(d.root(), "more"), oneMore);
    EXPECT_EQ(text(entries->element(4999), "name"), "f04999");
  }
}

TEST_F(Files, ListPutsFoldersFirstWithoutRegardToCase) {
  fs::create_directory(at("d"));
  fs::create_directory(at("d/Zdir"));
  fs::create_directory(at("d/adir"));
  writeFile(at("d/b.txt"), "12345");
  writeFile(at("d/A.txt"), "1");
  fs::create_directory_symlink(at("d/adir"), at("d/ln"));
  fs::create_symlink(at("d/b.txt"), at("d/lf"));
  auto d = ask(req("list", R"("path":")" + at("d//") + "\""));
  EXPECT_EQ(text(d.root(), "path"), at("d"));
  EXPECT_EQ(text(d.root(), "parent"), dir_.path());
  auto entries = d.root().get("entries");
  ASSERT_TRUE(entries);
  struct {
    std::string name;
    bool dir;
    std::int64_t size;
  } want[] = {{"adir", true, 0}, {"ln", true, 0}, {"Zdir", true, 0},
              {"A.txt", false, 1}, {"b.txt", false, 5}, {"lf", false, static_cast<std::int64_t>(at("d/b.txt").size())}};
  ASSERT_EQ(entries->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    json::Value e = entries->element(i);
    EXPECT_EQ(text(e, "name"), want[i].name);
    EXPECT_EQ(flag(e, "dir"), want[i].dir) << want[i].name;
    EXPECT_EQ(number(e, "size"), want[i].size) << want[i].name;
    EXPECT_GT(number(e, "mtime"), 0) << want[i].name;
  }
  auto root = ask(req("list", R"("path":"/")"));
  EXPECT_EQ(text(root.root(), "parent"), "");
  EXPECT_EQ(text(ask(req("list", R"("path":")" + at("none") + "\"")).root(), "error"), "It is not there any more.");
}

// The old file stays as it was until the last byte has arrived, and after a cancel.
TEST_F(Files, PutReplacesOnlyWithTheLastByte) {
  std::string target = at("notes.txt"), part = target + ".vellmor-part";
  writeFile(target, "old");
  auto refused = ask(req("put", R"("path":")" + target + R"(","size":4)"));
  EXPECT_EQ(text(refused.root(), "error"), "A file with that name already exists.");
  EXPECT_TRUE(flag(refused.root(), "exists"));
  EXPECT_FALSE(fs::exists(part));

  for (bool cancelled : {true, false}) {
    std::string put = req("put", R"("path":")" + target + R"(","size":10,"mode":"replace")", 3);
    EXPECT_EQ(number(ask(put).root(), "ack"), 0);
    server_->chunk(frame(3, "abcd"));
    EXPECT_EQ(number(next().root(), "ack"), 4);
    EXPECT_TRUE(fs::exists(part));
    EXPECT_EQ(readFile(target), "old");
    if (cancelled) {
      EXPECT_TRUE(flag(ask(req("cancel", "", 3)).root(), "ok"));
      server_->chunk(frame(3, "efghij"));  // after the cancel: ignored
      EXPECT_FALSE(fs::exists(part));
      EXPECT_EQ(readFile(target), "old");
      continue;
    }
    server_->chunk(frame(3, "efghij"));
    auto d = next();
    EXPECT_TRUE(flag(d.root(), "ok"));
    EXPECT_EQ(number(d.root(), "ack"), 10);
    EXPECT_EQ(readFile(target), "abcdefghij");
    EXPECT_FALSE(fs::exists(part));
  }
  EXPECT_EQ(relay_->queuedBytes(), 0u);
}

TEST_F(Files, PutOfNothingAndOfTooMuch) {
  auto empty = ask(req("put", R"("path":")" + at("empty") + R"(","size":0)"));
  EXPECT_TRUE(flag(empty.root(), "ok"));
  EXPECT_EQ(number(empty.root(), "ack"), 0);
  EXPECT_TRUE(fs::is_regular_file(at("empty")));
  EXPECT_EQ(fs::file_size(at("empty")), 0u);
  EXPECT_EQ((fs::status(at("empty")).permissions() & fs::perms::owner_write), fs::perms::owner_write);

  EXPECT_EQ(number(ask(req("put", R"("path":")" + at("four") + R"(","size":4)", 5)).root(), "ack"), 0);
  server_->chunk(frame(5, "ab"));
  EXPECT_EQ(number(next().root(), "ack"), 2);
  server_->chunk(frame(5, "cde"));
  EXPECT_EQ(text(next().root(), "error"), "More arrived than the file's size.");
  EXPECT_FALSE(fs::exists(at("four")));
  EXPECT_FALSE(fs::exists(at("four.vellmor-part")));
  server_->chunk(frame(5, "x"));  // the upload is gone: nothing more is said
  server_->chunk("\3\5");         // too short for an id
  EXPECT_EQ(relay_->queuedBytes(), 0u);
}

// One frame in flight: the next is sent only after the viewer's acknowledgement.
// A viewer that acknowledges each frame as it arrives sees the frames in order and then `ok`, which
// follows the last frame's acknowledgement.
TEST_F(Files, GetSendsFramesPacedByAcks) {
  const std::uint32_t id = 0x01020304;
  const std::size_t ahead = fsLimits::framesAhead;
  for (std::size_t size : {std::size_t(0), fsLimits::frameBytes, 2 * fsLimits::frameBytes + 100,
                           (ahead + 3) * fsLimits::frameBytes + 1}) {
    std::string content;
    for (std::size_t i = 0; i < size; ++i) content += static_cast<char>(i * 7 % 251);
    writeFile(at("data.bin"), content);
    auto head = ask(req("get", R"("path":")" + at("data.bin") + "\"", id));
    EXPECT_EQ(number(head.root(), "size"), static_cast<std::int64_t>(size));
    EXPECT_EQ(text(head.root(), "name"), "data.bin");
    const std::size_t total = (size + fsLimits::frameBytes - 1) / fsLimits::frameBytes;
    std::string got;
    std::size_t frames = 0, acked = 0;
    for (;;) {
      ChannelMessage m = nextMessage();
      if (!m.binary) {
        auto d = json::Document::parse(m.data);
        ASSERT_TRUE(d);
        EXPECT_TRUE(flag(d->root(), "ok")) << m.data;
        EXPECT_EQ(acked, frames);  // the answer came after every frame's acknowledgement
        break;
      }
      ++frames;
      ASSERT_GT(m.data.size(), 5u);
      EXPECT_EQ(m.data.substr(0, 5), std::string("\4\4\3\2\1", 5));
      got += m.data.substr(5);
      // The download runs ahead as far as its window, then waits with nothing more sent.
      if (frames - acked == std::min(ahead, total - acked)) {
        fake_.awaitBlocked(1);
        EXPECT_EQ(relay_->queuedBytes(), 0u) << frames;
        server_->ack(id);
        ++acked;
      }
      if (frames == total)
        for (; acked < total; ++acked) server_->ack(id);
    }
    EXPECT_EQ(frames, total) << size;
    EXPECT_EQ(got, content) << size;
  }
}

TEST_F(Files, GetGivesUpWithoutAnAckAndStopsOnCancel) {
  // A file of more frames than the window: the download waits once the window is full.
  writeFile(at("f"), std::string(fsLimits::framesAhead * fsLimits::frameBytes + 1, 'x'));
  ask(req("get", R"("path":")" + at("f") + "\"", 1));
  for (std::uint64_t i = 0; i < fsLimits::framesAhead; ++i) EXPECT_TRUE(nextMessage().binary);
  fake_.awaitBlocked(1);
  fake_.advance(fsLimits::ackWait);
  EXPECT_EQ(text(next().root(), "error"), "The other side stopped taking the file.");

  ask(req("get", R"("path":")" + at("f") + "\"", 2));
  for (std::uint64_t i = 0; i < fsLimits::framesAhead; ++i) EXPECT_TRUE(nextMessage().binary);
  fake_.awaitBlocked(1);
  // Other requests are answered while the download waits.
  EXPECT_EQ(text(ask(req("list", R"("path":")" + dir_.path() + "\"", 9)).root(), "path"), dir_.path());
  EXPECT_TRUE(flag(ask(req("cancel", "", 2)).root(), "ok"));
  server_->ack(2);
  server_.reset();  // joins the download's task
  relay_->close();
  EXPECT_FALSE(pair_.b->read(ctx_));  // nothing followed the cancel's answer
}

TEST_F(Files, AFrameTheRelayCannotTakeForAMinuteEndsTheDownloadWithItsFailure) {
  // A relay that holds one frame and reads nothing more.
  pair_ = makeChannelPair(fsLimits::frameBytes + 1024, 0);
  relay_ = std::shared_ptr<MessageChannel>(std::move(pair_.a));
  make({});
  writeFile(at("f"), std::string(3 * fsLimits::frameBytes, 'x'));
  server_->receive(req("get", R"("path":")" + at("f") + "\"", 3));
  // The head and the first frame are out; the second, sent ahead of the first's acknowledgement,
  // finds no room.
  fake_.awaitBlocked(1);
  const std::size_t held = relay_->queuedBytes();
  fake_.advance(fsLimits::frameWrite);
  // The viewer reads only once the download has given up; room that came earlier would let it go on.
  while (relay_->queuedBytes() == held) std::this_thread::yield();
  EXPECT_EQ(number(next().root(), "size"), static_cast<std::int64_t>(3 * fsLimits::frameBytes));
  EXPECT_TRUE(nextMessage().binary);
  EXPECT_EQ(text(next().root(), "error"), "The other side stopped taking the file.");
}

TEST_F(Files, GetOfAFolderOrOfNothing) {
  EXPECT_EQ(askError(req("get", R"("path":")" + dir_.path() + "\"")),
            "A folder cannot be received as one file. Open it and choose its files.");
  EXPECT_EQ(askError(req("get", R"("path":")" + at("gone") + "\"")), "It is not there any more.");
}

TEST_F(Files, CopyRenameMkdirAndDelete) {
  writeFile(at("a/b/one.txt"), "1");
  writeFile(at("a/b/sub/two.txt"), "22");
  fs::create_symlink(at("a/b/one.txt"), at("a/b/link"));
  struct {
    std::string message, error;
  } cases[] = {
      {req("copy", R"("path":")" + at("a/b") + R"(","to":")" + at("a/b/c") + "\""), "A folder cannot be copied into itself."},
      {req("copy", R"("path":")" + at("a/b") + R"(","to":")" + at("a/b") + "\""), "A file with that name already exists."},
      {req("copy", R"("path":")" + at("a/b") + R"(","to":")" + at("a") + "\""), "A file with that name already exists."},
      {req("copy", R"("path":")" + at("nothing") + R"(","to":")" + at("n2") + "\""), "It is not there any more."},
      {req("rename", R"("path":")" + at("a/b/one.txt") + R"(","to":")" + at("a/b/sub/two.txt") + "\""),
       "A file with that name already exists."},
      {req("mkdir", R"("path":")" + at("a") + "\""), "A file with that name already exists."},
      {req("mkdir", R"("path":")" + at("x/y") + "\""), "It is not there any more."},
      {req("copy", R"("path":")" + at("a/b") + R"(","to":")" + at("a/bb") + "\""), ""},
      {req("rename", R"("path":")" + at("a/bb/one.txt") + R"(","to":")" + at("a/moved.txt") + "\""), ""},
      {req("mkdir", R"("path":")" + at("new") + "\""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(askError(c.message), c.error) << c.message;
  EXPECT_FALSE(fs::exists(at("a/b/c")));
  EXPECT_EQ(readFile(at("a/bb/sub/two.txt")), "22");
  EXPECT_EQ(readFile(at("a/moved.txt")), "1");
  EXPECT_FALSE(fs::exists(at("a/bb/one.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("a/bb/link"))));  // links are not copied
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(at("new")).permissions() & fs::perms::all), 0755 & ~mask);

  auto del = ask(req("delete", R"("paths":[")" + at("a/bb") + R"(",")" + at("never") + "\"]"));
  EXPECT_TRUE(flag(del.root(), "ok"));
  EXPECT_FALSE(fs::exists(at("a/bb")));
  EXPECT_TRUE(flag(ask(req("delete", R"("paths":[])")).root(), "ok"));
  // A failure names the item as given, and what came before it stays removed.
  auto stop = ask(req("delete", R"("paths":[")" + at("new") + R"(","rel/x.txt",")" + at("a") + "\"]"));
  EXPECT_EQ(text(stop.root(), "error"), "x.txt: A full path is needed.");
  EXPECT_FALSE(fs::exists(at("new")));
  EXPECT_TRUE(fs::exists(at("a")));
}

TEST_F(Files, AttribChangesTheWriteBitOnly) {
  writeFile(at("f"), "x");
  fs::permissions(at("f"), fs::perms(0754));
  auto mode = [&] { return static_cast<int>(fs::status(at("f")).permissions() & fs::perms::all); };
  std::string path = R"("path":")" + at("f") + "\"";
  EXPECT_EQ(askError(req("attrib", path + R"(,"readonly":false,"hidden":true)")),
            "On this system a hidden file is one whose name starts with a dot: rename it instead.");
  EXPECT_EQ(mode(), 0754);
  EXPECT_TRUE(flag(ask(req("attrib", path + R"(,"readonly":true)")).root(), "ok"));
  EXPECT_EQ(mode(), 0554);
  auto st = ask(req("stat", path));
  EXPECT_TRUE(flag(st.root(), "readonly"));
  EXPECT_FALSE(flag(st.root(), "hidden"));
  EXPECT_TRUE(flag(ask(req("attrib", path + R"(,"readonly":false)")).root(), "ok"));
  EXPECT_EQ(mode(), 0754);
  writeFile(at(".dot"), "");
  EXPECT_TRUE(flag(ask(req("stat", R"("path":")" + at(".dot") + "\"")).root(), "hidden"));
}

TEST_F(Files, StatOfAFolderCountsItsTree) {
  writeFile(at("t/a.txt"), "123");
  writeFile(at("t/s/b.txt"), "4567");
  fs::create_directory(at("t/s/e"));
  auto d = ask(req("stat", R"("path":")" + at("t") + "\""));
  json::Value v = d.root();
  EXPECT_TRUE(flag(v, "dir"));
  EXPECT_EQ(number(v, "size"), 7);
  EXPECT_EQ(number(v, "files"), 1);
  EXPECT_EQ(number(v, "folders"), 1);
  EXPECT_EQ(number(v, "created"), 0);
  ASSERT_TRUE(v.get("partial"));
  EXPECT_FALSE(flag(v, "partial"));
  auto f = ask(req("stat", R"("path":")" + at("t/s/b.txt") + "\""));
  EXPECT_EQ(number(f.root(), "size"), 4);
  EXPECT_FALSE(f.root().get("partial"));
}

class FilesTicking : public Files {
 protected:
  FilesTicking() : Files(&ticking_) {}
  static TickingClock ticking_;
};
TickingClock FilesTicking::ticking_;

// The walk looks at the clock every 500 items; at one second per look its 3 seconds end long
// before 3,000 files.
TEST_F(FilesTicking, StatStopsAfterItsTimeWithPartial) {
  for (int i = 0; i < 3000; ++i) writeFile(at(fmt::format("many/{}", i)), "x");
  auto d = ask(req("stat", R"("path":")" + at("many") + "\""));
  EXPECT_TRUE(flag(d.root(), "partial"));
  EXPECT_EQ(number(d.root(), "files"), 3000);
  EXPECT_LT(number(d.root(), "size"), 3000);
}

TEST_F(Files, RootsPlacesAndDropdir) {
  fs::create_directory(at("Documents"));
  fs::create_directory(at("Desktop"));
  writeFile(at("Downloads"), "a file, not a folder");
  make({.dropdir = {},
        .volumes = [] { return std::vector<Disk>{{"/", "apfs", 1000, 10}, {"/Volumes/X", "", 5, 0}}; },
        .home = dir_.path()});
  auto d = ask(req("roots", ""));
  EXPECT_EQ(d.root().get("roots")->dump(),
            R"([{"name":"/","path":"/","free":10,"total":1000},{"name":"/Volumes/X","path":"/Volumes/X","total":5}])");
  EXPECT_EQ(d.root().get("places")->dump(),
            fmt::format(R"([{{"name":"Desktop","path":"{0}/Desktop"}},{{"name":"Documents","path":"{0}/Documents"}}])",
                        dir_.path()));
  EXPECT_EQ(text(d.root(), "sep"), "/");
  EXPECT_EQ(text(ask(req("dropdir", R"("x":0.5,"y":0.5)")).root(), "note"),
            "This computer cannot tell which folder is under the pointer.");

  make({.dropdir = [](double x, double) -> std::optional<dropSpot> {
          if (x > 0.5) return std::nullopt;
          return dropSpot{"/Users/me/Desktop", "desktop", "folder", ""};
        },
        .volumes = [] { return std::vector<Disk>{}; },
        .home = ""});
  auto none = ask(req("roots", ""));
  EXPECT_TRUE(none.root().get("roots")->isNull());
  EXPECT_TRUE(none.root().get("places")->isNull());
  auto spot = ask(req("dropdir", R"("x":0.25,"y":0.5)"));
  EXPECT_EQ(spot.root().dump(),
            R"({"type":"fs","id":7,"path":"/Users/me/Desktop","where":"desktop","kind":"folder","note":""})");
  EXPECT_EQ(text(ask(req("dropdir", R"("x":0.75)")).root(), "note"),
            "This computer cannot tell which folder is under the pointer.");
}

TEST_F(Files, CloseAllRemovesOpenPartialFiles) {
  for (std::uint32_t id : {1u, 2u}) {
    ask(req("put", fmt::format(R"("path":"{}","size":9)", at(fmt::format("u{}", id))), id));
    server_->chunk(frame(id, "abc"));
    next();
  }
  EXPECT_TRUE(fs::exists(at("u1.vellmor-part")));
  server_->closeAll();
  EXPECT_FALSE(fs::exists(at("u1.vellmor-part")));
  EXPECT_FALSE(fs::exists(at("u2.vellmor-part")));
  EXPECT_FALSE(fs::exists(at("u1")));
  server_->chunk(frame(1, "def"));
  EXPECT_EQ(relay_->queuedBytes(), 0u);
}

}  // namespace
}  // namespace vlm
