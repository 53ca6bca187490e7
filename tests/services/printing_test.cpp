#include "agent/services/printing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "agent/lib/channel.h"
#include "agent/lib/process.h"
#include "agent/services/channel_output.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A print session over a tree of the test's own; the viewer reads its answers on `viewer`.
struct Printer {
  testing::TempDir tree;
  printPlaces places{tree.file("Shared/.vellmor-print"), tree.file("PDF Services"),
                     tree.file("PDF Services/Send to Vellmor technician")};
  FakeClock clock;
  Context root = Context::root(clock);
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(root, 2, 4);
  ChannelPair pair = makeChannelPair(1 << 20, 1 << 18);
  std::shared_ptr<printSession> session = printSession::make(
      printSession::outputFor(std::make_shared<channelOutput>(std::shared_ptr<MessageChannel>(std::move(pair.a)))), pool,
      places);

  ~Printer() {
    session->close();
    (void)pool->stop(5s);
  }
  std::string next() {
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    auto m = pair.b->read(ctx);
    return m ? m->data : "read failed: " + m.error().message();
  }
  void drop(const std::string& name, std::size_t bytes) {
    std::ofstream(places.dir + "/" + name, std::ios::binary | std::ios::app) << std::string(bytes, 'x');
  }
  std::set<std::string> spool() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(places.dir)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST(PrintSession, SwitchingAnswersAndInstallsTheEntryOnce) {
  Printer p;
  const std::string on = R"j({"type":"print","on":true,"printer":"Send to Vellmor technician (PDF menu)"})j";
  p.session->set(p.root, false);  // off while off repeats the state
  EXPECT_EQ(p.next(), R"j({"type":"print","on":false,"printer":"Send to Vellmor technician (PDF menu)"})j");
  p.session->set(p.root, true);
  EXPECT_EQ(p.next(), on);
  struct stat st;
  ASSERT_EQ(::stat(p.places.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01733u);
  ASSERT_EQ(::stat(p.places.entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testing::readFile(p.places.entry), printEntryScript(p.places.dir));
  ::chmod(p.places.entry.c_str(), 0700);
  p.session->set(p.root, true);  // on again: the same answer, nothing installed again
  EXPECT_EQ(p.next(), on);
  ASSERT_EQ(::stat(p.places.entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  p.drop("left.pdf", 10);
  fs::create_directory(p.places.dir + "/folder");
  p.session->set(p.root, false);
  EXPECT_EQ(p.next(), R"({"type":"print","on":false})");
  EXPECT_FALSE(fs::exists(p.places.entry));
  EXPECT_TRUE(p.spool().empty());  // the folder itself stays, emptied
}

TEST(PrintSession, AStartThatFailsSaysWhy) {
  for (bool folder : {true, false}) {
    Printer p;
    // A file where a folder has to be.
    std::string blocked = folder ? p.tree.file("Shared") : p.places.menuDir;
    testing::writeFile(blocked, "in the way");
    p.session->set(p.root, true);
    EXPECT_EQ(p.next(), folder ? R"({"type":"print","on":false,"err":"the printer's folder could not be made"})"
                               : R"({"type":"print","on":false,"err":"the print dialog's PDF menu could not be changed"})");
    EXPECT_TRUE(p.session->look().empty());  // still off
  }
}

TEST(PrintSession, OnlyFinishedPdfDropsBecomeJobsNumberedThroughTheSession) {
  Printer p;
  p.session->set(p.root, true);
  (void)p.next();
  p.drop("Invoice 2024.4711.pdf", 100);
  p.drop(".in.4712", 50);
  p.drop("job-009.pdf", 10);
  p.drop("notes.txt", 10);
  p.drop("empty.pdf", 0);
  p.drop("LOUD.PDF", 20);
  fs::create_directory(p.places.dir + "/folder.pdf");
  fs::create_symlink("/etc/hostname", p.places.dir + "/link.pdf");
  EXPECT_TRUE(p.session->look().empty());  // sizes seen once
  p.drop("Invoice 2024.4711.pdf", 100);       // still growing
  auto jobs = p.session->look();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "LOUD.pdf");
  EXPECT_EQ(jobs[0].path, p.places.dir + "/job-001.pdf");
  EXPECT_EQ(jobs[0].size, 20);
  jobs = p.session->look();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "Invoice 2024.pdf");
  EXPECT_EQ(jobs[0].path, p.places.dir + "/job-002.pdf");
  EXPECT_EQ(jobs[0].size, 200);
  EXPECT_TRUE(p.session->look().empty());
  EXPECT_EQ(p.spool(), (std::set<std::string>{".in.4712", "empty.pdf", "folder.pdf", "job-001.pdf", "job-002.pdf",
                                              "job-009.pdf", "link.pdf", "notes.txt"}));
  EXPECT_EQ(testing::readFile("/etc/hostname").empty(), false);  // the link's target is untouched

  // Off and on again: the numbers go on.
  p.session->set(p.root, false);
  (void)p.next();
  p.session->set(p.root, true);
  (void)p.next();
  p.drop("again.1.pdf", 5);
  (void)p.session->look();
  jobs = p.session->look();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].path, p.places.dir + "/job-003.pdf");
  EXPECT_EQ(jobs[0].name, "again.pdf");
}

TEST(PrintSession, TheWatchAnnouncesEachJobOnce) {
  Printer p;
  p.session->set(p.root, true);
  (void)p.next();
  p.drop("Report.123.pdf", 64);
  // The first look notes the size, the second announces; the fake clock moves the watch on.
  for (std::size_t i = 1; i <= 2; i++) {
    p.clock.awaitWaitsStarted(i);
    p.clock.advance(printLimits::lookEvery);
  }
  EXPECT_EQ(p.next(), R"({"type":"print_job","path":")" + p.places.dir + R"(/job-001.pdf","name":"Report.pdf","size":64})");
}

TEST(PrintTitle, IsTheDropsTitleMadeSafe) {
  struct Case {
    std::string file;
    std::string title;
  } cases[] = {
      {"Invoice 2024.4711.pdf", "Invoice 2024.pdf"},
      {"Printed document.99.pdf", "Printed document.pdf"},
      {" .4711.pdf", "Printed document 7.pdf"},
      {".4711.pdf", ".4711.pdf"},  // a dot first is part of the title (such drops are never announced)
      {"plain.pdf", "plain.pdf"},
      {"a\x01\x1b[31mb\n.1.pdf", "a[31mb.pdf"},
      {"back\\slash.1.pdf", "back_slash.pdf"},
      {"dir/name.1.pdf", "dir_name.pdf"},
      {"bad\xff\xfe.1.pdf", "bad.pdf"},
      {std::string(10'000, 'a') + ".1.pdf", std::string(80, 'a') + ".pdf"},
      {std::string(79, 'a') + "\xc3\xa9" + ".1.pdf", std::string(79, 'a') + ".pdf"},  // never half a character
  };
  for (const Case& c : cases) EXPECT_EQ(printTitle(c.file, 7), c.title) << c.file;
}

// The entry script run as the print system runs it: the title first, the PDF's path third.
TEST(PrintEntryScript, DropsThePdfUnderItsTitleAndWritesNothingElsewhere) {
  testing::TempDir tree;
  std::string spool = tree.file("spool"), outside = tree.file("outside");
  fs::create_directories(spool);
  fs::create_directories(outside);
  testing::writeFile(tree.file("printed.pdf"), "%PDF-1.4 the document");
  testing::writeFile(tree.file("entry"), printEntryScript(spool));
  struct Case {
    std::string title;
    std::string want;  // before ".<pid>.pdf"
  } cases[] = {
      {"../../outside/evil", "....outsideevil"},
      {"it's \"quoted\" $(touch " + outside + "/x) `id`", "its quoted (touch " + tree.path().substr(1) + "outsidex) id"},
      {std::string("tab\there\nnew\x01line"), "tabherenewline"},
      {"/", "Printed document"},
      {std::string(200, 'b'), std::string(80, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ProcessSpec run;
    run.program = "/bin/sh";
    run.args = {tree.file("entry"), c.title, "", tree.file("printed.pdf")};
    auto p = Process::start(run);
    ASSERT_TRUE(p);
    pid_t pid = p->pid();
    auto status = p->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(spool)) names.push_back(e.path().filename().string());
    // The want texts spell tree paths without their "/": what the script strips.
    std::string want = c.want;
    for (std::size_t at; (at = want.find('/')) != std::string::npos;) want.erase(at, 1);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], want + "." + std::to_string(pid) + ".pdf");
    EXPECT_EQ(testing::readFile(spool + "/" + names[0]), "%PDF-1.4 the document");
    fs::remove(spool + "/" + names[0]);
    EXPECT_TRUE(fs::is_empty(outside));
  }
  // A name laid in the spool in advance is never written through.
  testing::writeFile(tree.file("victim"), "the person's file");
  ProcessSpec run;
  run.program = "/bin/sh";
  run.args = {"-c", "ln -s " + tree.file("victim") + " " + spool + "/.in.$$ && exec /bin/sh " + tree.file("entry") +
                        " title '' " + tree.file("printed.pdf")};
  auto p = Process::start(run);
  ASSERT_TRUE(p);
  (void)p->wait();
  EXPECT_EQ(testing::readFile(tree.file("victim")), "the person's file");
}

}  // namespace
}  // namespace vlm
