// The two interfaces on pipes, as the front app and a terminal drive them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>

#include "agent/lib/fd.h"
#include "agent/lib/json.h"
#include "agent/lib/line_reader.h"
#include "agent/lib/os.h"
#include "agent/sos/sos_ui.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// An interface between two pipes: the test writes its input and reads its output line by line.
struct Piped {
  Fd inRead, inWrite, outRead, outWrite;
  std::optional<LineReader> out;
  std::unique_ptr<sosUI> ui;

  explicit Piped(bool json) {
    os::makePipe(inRead, inWrite);
    os::makePipe(outRead, outWrite);
    out.emplace(*LineReader::open(outRead.get(), 1 << 20));
    ui = json ? newJSONSOSOn(inRead.get(), outWrite.get()) : newTermSOSOn(inRead.get(), outWrite.get());
  }
  void type(const std::string& text) { (void)!::write(inWrite.get(), text.data(), text.size()); }
  std::string line() { return out->next().value_or("<none>"); }
  bool done() { return ui->Done().poll(); }
};

TEST(JSONSOS, EventsCarryTheirKeysInOrder) {
  Piped p(true);
  p.ui->Code("123 456", false);
  p.ui->Status("Connecting to Vellmor…");
  p.ui->Session(true, "Sam\x01Smith");
  p.ui->Session(false, "Sam");
  EXPECT_FALSE(p.ui->Confirm("Install the Vellmor agent", "never sent"));
  EXPECT_EQ(p.line(), R"({"ev":"code","shown":"123 456","invited":false})");
  EXPECT_EQ(p.line(), R"({"ev":"status","text":"Connecting to Vellmor…"})");
  EXPECT_EQ(p.line(), R"({"ev":"session","on":true,"technician":"Sam Smith","bar":"Vellmor is connected · Sam Smith"})");
  EXPECT_EQ(p.line(), R"({"ev":"session","on":false,"technician":"","bar":"Vellmor is connected · A technician"})");
  EXPECT_EQ(p.line(),
            R"({"ev":"status","text":"“Install the Vellmor agent” can only be done on a Windows computer. Nothing was changed on this Mac."})");
  EXPECT_TRUE(p.ui->Keep());
}

TEST(JSONSOS, AnswersGoToTheirQuestionAndTheEndOfInputRefusesTheRest) {
  Piped p(true);
  auto first = std::async(std::launch::async, [&] { return p.ui->Ask({"Sam", true, ""}); });
  std::string ask1 = p.line();
  auto second = std::async(std::launch::async, [&] { return p.ui->Ask({"", false, "+1 555 12"}); });
  std::string ask2 = p.line();
  EXPECT_EQ(ask1, R"({"ev":"ask","id":1,"text":)" + json::encode(askText("Sam", true, "")) +
                      R"(,"name":"Sam","verified":true,"phone":"+1 555 0100 370"})");
  EXPECT_TRUE(ask2.starts_with(R"({"ev":"ask","id":2,)")) << ask2;
  EXPECT_TRUE(ask2.ends_with(R"("name":"","verified":false,"phone":"+1 555 12"})")) << ask2;

  p.type("not json\n{\"t\":\"answer\",\"id\":\"2\",\"allow\":true}\n{\"t\":\"answer\",\"id\":2,\"allow\":true}\r\n");
  EXPECT_TRUE(second.get());
  // A second answer to 2 is ignored; an answer without allow refuses.
  auto third = std::async(std::launch::async, [&] { return p.ui->Ask({"Sam", false, ""}); });
  EXPECT_TRUE(p.line().starts_with(R"({"ev":"ask","id":3,)"));
  p.type("{\"t\":\"answer\",\"id\":2,\"allow\":false}\n{\"t\":\"answer\",\"id\":3}\n");
  EXPECT_FALSE(third.get());
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  EXPECT_FALSE(p.done());
  p.inWrite.reset();  // the front app closes the pipe
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(p.done());
  EXPECT_FALSE(p.ui->Ask({"Sam", false, ""}));
}

TEST(JSONSOS, OneEndRequestWaitsForASession) {
  Piped p(true);
  p.type("{\"t\":\"end\"}\n{\"t\":\"end\"}\n{\"t\":\"answer\",\"id\":9,\"allow\":true}\n");
  // Reading has passed all three lines once the interface ends after the last one.
  p.inWrite.reset();
  FakeClock clock;
  ASSERT_EQ(waitFirst(Context::root(clock), {&p.ui->Done()}).kind, Woken::source);
  EXPECT_TRUE(p.ui->Ended().poll());
  EXPECT_FALSE(p.ui->Ended().poll());
}

TEST(JSONSOS, ALineOverTheLimitEndsTheInput) {
  Piped p(true);
  auto open = std::async(std::launch::async, [&] { return p.ui->Ask({"Sam", false, ""}); });
  (void)p.line();
  std::string huge(sosLimits::maxLine + 1, 'x');
  p.type(huge + "\n");
  EXPECT_FALSE(open.get());
  EXPECT_TRUE(p.done());
}

TEST(TermSOS, AnswersAreYOnlyAndTheEndOfInputEndsTheRun) {
  Piped p(false);
  EXPECT_EQ(p.line(), "VelloSOS 0.8.37");
  EXPECT_EQ(p.line(), sosNever);
  p.ui->Code("123 456", false);
  p.ui->Code("", false);
  p.ui->Session(true, std::string(70, 'n'));
  p.ui->Session(false, "");
  p.ui->Status("done");
  EXPECT_EQ(p.line(), "Code: 123 456");
  EXPECT_EQ(p.line(), "Vellmor is connected · " + std::string(60, 'n') + " · press Ctrl+D to end");
  EXPECT_EQ(p.line(), "done");

  // Typed before the question: held for it.
  p.type("  Y  \n");
  EXPECT_TRUE(p.ui->Ask({"Sam", false, ""}));
  p.type("yes\n");
  EXPECT_FALSE(p.ui->Confirm("Administrator rights", "body"));
  p.inWrite.reset();
  EXPECT_FALSE(p.ui->Ask({"Sam", false, ""}));
  EXPECT_TRUE(p.done());
}

TEST(SOSTexts, CleaningAndTheQuestions) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"\x01\x02 \x1f\t", 80, ""},
      {"  Sam\r\n\x7fSmith ", 80, "Sam Smith"},
      {std::string(100, 'x'), 80, std::string(80, 'x')},
      {"Zoë Ærø", 5, "Zoë Æ"},  // characters, not bytes
  };
  for (const Case& c : cases) EXPECT_EQ(sosClean(c.in, c.max), c.want) << c.in;

  EXPECT_EQ(askText("\x01", false, ""),
            "A technician · Vellmor\n\nA technician from Vellmor would like to see and control this computer to help "
            "you.\n\nNot sure? Call Vellmor on +1 555 0100 370 before you answer.\nVellmor will never ask for bank "
            "details, passwords or payment during a session.\n\nAllow the connection? You can end it at any time "
            "with \"End session\".");
  EXPECT_TRUE(askText("Sam", true, "+44 1").starts_with("Sam · Vellmor · verified\n\n"));
  EXPECT_NE(askText("Sam", true, "+44 1").find("Call Vellmor on +44 1 before"), std::string::npos);
  EXPECT_EQ(installText("Sam", "Acme").substr(0, 79),
            "Sam from Vellmor asks to install the Vellmor agent on this computer for Acme.\n\n");
}

TEST(SOSTexts, OnlyJsonInSmallLettersChoosesThePipe) {
  for (const char* value : {"JSON", "json ", "", "term"}) {
    ::setenv("VELLMOR_SOS_UI", value, 1);
    // The terminal interface greets at once on standard output; the pipe says nothing until asked.
    ::testing::internal::CaptureStdout();
    { auto ui = newSOSUI(); ui->close(); }
    EXPECT_TRUE(::testing::internal::GetCapturedStdout().starts_with("VelloSOS 0.8.37\n")) << value;
  }
  ::unsetenv("VELLMOR_SOS_UI");
}

}  // namespace
}  // namespace vlm
