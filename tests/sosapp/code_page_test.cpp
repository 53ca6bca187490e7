// The support-code page against the stand-in agent: events, the question, the session and its bar,
// the close countdown, the agent's exit and quitting.
#include "sosapp/ui.h"
#include "tests/sosapp/harness.h"

#include <QTest>

using namespace vellosos;
using namespace vellosos::testing;
using namespace std::chrono_literals;

namespace {

QJsonObject say(const QJsonObject& ev) { return {{"say", ev}}; }
QJsonObject awaiting(const char* t) { return {{"await", t}}; }

const QJsonObject code{{"ev", "code"}, {"shown", "123 456 789"}, {"invited", false}};
const QJsonObject askSam{{"ev", "ask"},       {"id", 7},          {"name", "Sam Example"},
                         {"text", "Sam Example · Vellmor\n\nSam would like to see and control this computer."},
                         {"verified", false}, {"phone", "+1 555"}};
const QJsonObject sessionOn{{"ev", "session"}, {"on", true}, {"technician", "Sam Example"},
                            {"bar", "Vellmor is connected · Sam Example"}};
const QJsonObject sessionOff{{"ev", "session"}, {"on", false}, {"technician", ""},
                             {"bar", "Vellmor is connected · A technician"}};

QList<QJsonObject> answers(const StandIn& agent) {
  QList<QJsonObject> out;
  for (const QJsonObject& o : agent.instructions())
    if (o.value("t") == QJsonValue("answer")) out << o;
  return out;
}

}  // namespace

class CodePageTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void thePageFollowsTheEvents() {
    Harness h(true, true,
              {say(code), say({{"ev", "status"}, {"text", "Read this code to your Vellmor technician."}}), awaiting("go"),
               say({{"ev", "code"}, {"shown", ""}}), say({{"ev", "status"}}), awaiting("go")});
    QCOMPARE(h.text("code"), QString(noCode));
    QCOMPARE(h.text("status"), QString("Connecting to Vellmor…"));
    QCOMPARE(h.text("who"), QString("Nobody is connected."));
    QCOMPARE(h.text("endButton"), QString("Close"));
    QVERIFY(!h.shown("keepButton"));
    QVERIFY(h.text("footer").endsWith("\nNot sure who is asking? Call Vellmor on +1 555 0100 370."));
    QTRY_COMPARE(h.text("code"), QString("123 456 789"));
    QTRY_COMPARE(h.text("status"), QString("Read this code to your Vellmor technician."));
    h.app->engine().send({{"t", "go"}});
    // An empty code brings the dots back; a status without text empties the line.
    QTRY_COMPARE(h.text("code"), QString(noCode));
    QTRY_COMPARE(h.text("status"), QString());
  }

  // Events of other kinds, without a kind, or with keys of the wrong type change nothing they
  // should not.
  void oddEventsAreIgnoredOrDefaulted() {
    Harness h(true, true);
    h.app->message(code);
    h.app->message({{"ev", "status"}, {"text", "s"}});
    auto page = [&h] { return QStringList{h.text("code"), h.text("status"), h.text("who"), h.text("endButton")}; };
    const QStringList before = page();
    for (const QJsonObject& ev : {QJsonObject{{"shown", "1"}}, QJsonObject{{"ev", "codes"}, {"shown", "1"}},
                                  QJsonObject{{"ev", 3}}, QJsonObject{{"ev", "CODE"}, {"shown", "2"}}, QJsonObject{}})
      h.app->message(ev);
    QCOMPARE(page(), before);
    QVERIFY(h.app->questions().isEmpty());
    // Keys of the wrong type take their defaults.
    h.app->message({{"ev", "code"}, {"shown", 5}});
    h.app->message({{"ev", "status"}, {"text", true}});
    QCOMPARE(h.text("code"), QString(noCode));
    QCOMPARE(h.text("status"), QString());
    // A session event whose on is not true counts as the end of a session.
    h.app->message({{"ev", "session"}, {"on", "yes"}});
    QVERIFY(!h.app->inSession());
    QVERIFY(h.app->counting());
    QVERIFY(!h.app->bar().panel());
    h.app->message({{"ev", "session"}, {"on", true}});
    QCOMPARE(h.text("who"), QString("Connected: A technician · Vellmor"));
    QCOMPARE(h.app->bar().panel()->findChild<ElidedLabel*>("barText")->text(), QString("Vellmor is connected"));
  }

  void allowAt59SecondsAnswersTrueOnce() {
    Harness h(true, true, {say(askSam), awaiting("answer"), awaiting("never")});
    QTRY_COMPARE(h.app->questions().size(), 1);
    QMessageBox* box = h.app->questions().first();
    QVERIFY(box->isVisible());
    QVERIFY(box->isWindow());
    QCOMPARE(box->text(), QString("Allow Sam Example to connect?"));
    QCOMPARE(box->informativeText(), askSam.value("text").toString());
    QCOMPARE(box->icon(), QMessageBox::Warning);
    QCOMPARE(box->defaultButton()->text(), QString("Allow"));
    QCOMPARE(box->buttons().size(), 2);
    QVERIFY(box->findChild<QPushButton*>("deny"));
    QCOMPARE(box->findChild<QPushButton*>("deny")->text(), QString("Don’t allow"));
    h.clock.advance(59s);
    QVERIFY(answers(h.agent).isEmpty());
    box->findChild<QPushButton*>("allow")->click();
    QTRY_COMPARE(answers(h.agent).size(), 1);
    QCOMPARE(answers(h.agent).first(), (QJsonObject{{"t", "answer"}, {"id", 7}, {"allow", true}}));
    h.clock.advance(5s);
    h.app->engine().stop();
    QTRY_COMPARE(h.agent.notes("eof").size(), 1);
    QCOMPARE(answers(h.agent).size(), 1);
    QVERIFY(h.app->questions().isEmpty() || !h.app->questions().first()->isVisible());
  }

  void aQuestionLeftAloneIsRefusedAfter60Seconds() {
    Harness h(true, true, {say(askSam), awaiting("never")});
    QTRY_COMPARE(h.app->questions().size(), 1);
    h.clock.advance(59'999ms);
    QVERIFY(h.app->questions().first()->isVisible());
    h.clock.advance(1ms);
    h.clock.advance(60s);
    h.app->engine().stop();
    QTRY_COMPARE(h.agent.notes("eof").size(), 1);
    QCOMPARE(answers(h.agent), (QList<QJsonObject>{{{"t", "answer"}, {"id", 7}, {"allow", false}}}));
  }

  // Return answers with the default button; two questions are answered each by its own id.
  void returnAllowsAndEachQuestionHasItsId() {
    QJsonObject second = askSam;
    second["id"] = 8;
    second["name"] = "Kim";
    Harness h(true, true, {say(askSam), say(second), awaiting("never")});
    QTRY_COMPARE(h.app->questions().size(), 2);
    QMessageBox* kim = nullptr;
    for (QMessageBox* b : h.app->questions())
      if (b->text() == "Allow Kim to connect?") kim = b;
    QVERIFY(kim);
    kim->findChild<QPushButton*>("deny")->click();
    QTRY_COMPARE(h.app->questions().size(), 1);
    QMessageBox* sam = h.app->questions().first();
    QCOMPARE(sam->text(), QString("Allow Sam Example to connect?"));
    QTest::keyClick(sam, Qt::Key_Return);
    h.clock.advance(61s);
    h.app->engine().stop();
    QTRY_COMPARE(h.agent.notes("eof").size(), 1);
    QCOMPARE(answers(h.agent), (QList<QJsonObject>{{{"t", "answer"}, {"id", 8}, {"allow", false}},
                                                   {{"t", "answer"}, {"id", 7}, {"allow", true}}}));
  }

  void aSessionShowsTheBarAndEndsFromTheWindowOrTheBar() {
    Harness h(true, true, {say(code), say(sessionOn), awaiting("end"), awaiting("end"), say(sessionOff), awaiting("never")});
    QTRY_VERIFY(h.app->inSession());
    QCOMPARE(h.text("who"), QString("Connected: Sam Example · Vellmor"));
    QCOMPARE(h.color("who"), colors::red);
    QCOMPARE(h.text("endButton"), QString("End session"));
    QVERIFY(h.app->bar().panel());
    QVERIFY(h.app->bar().panel()->isVisible());
    QCOMPARE(h.app->bar().panel()->findChild<ElidedLabel*>("barText")->text(),
             QString("Vellmor is connected · Sam Example"));
    // "End session" on the window asks the agent and does not quit.
    h.find<QPushButton>("endButton")->click();
    QTRY_COMPARE(h.agent.instructions().size(), 1);
    QCOMPARE(h.exits, 0);
    QVERIFY(h.app->bar().panel());
    // The bar's button does the same.
    h.app->bar().panel()->findChild<QPushButton*>("barEnd")->click();
    QTRY_VERIFY(!h.app->inSession());
    QCOMPARE(h.agent.instructions(), (QList<QJsonObject>{{{"t", "end"}}, {{"t", "end"}}}));
    QVERIFY(!h.app->bar().panel());
    QCOMPARE(h.text("who"), QString("Nobody is connected."));
    QVERIFY(h.color("who") != colors::red);
    QCOMPARE(h.text("endButton"), QString("Close"));
    QVERIFY(h.shown("keepButton"));
    QCOMPARE(h.text("keepButton"), QString("Keep this window open (closes in 15 s)"));
  }

  void theCountdownQuitsAfter15Seconds() {
    Harness h(true, true);
    // No session ran: the end of one still starts the countdown.
    h.app->message(sessionOff);
    QCOMPARE(h.text("keepButton"), QString("Keep this window open (closes in 15 s)"));
    h.clock.advance(1s);
    QCOMPARE(h.text("keepButton"), QString("Keep this window open (closes in 14 s)"));
    h.clock.advance(13s);
    QCOMPARE(h.text("keepButton"), QString("Keep this window open (closes in 1 s)"));
    QCOMPARE(h.exits, 0);
    h.clock.advance(1s);
    // Quitting closes the agent's input; the program ends when the agent has.
    QVERIFY(!h.app->window()->isVisible());
    QTRY_COMPARE(h.exits, 1);
    QCOMPARE(h.agent.notes("eof").size(), 1);
  }

  void keepThisWindowOpenStopsTheCountdown() {
    Harness h(true, true);
    h.app->message(sessionOff);
    h.clock.advance(12s);
    QCOMPARE(h.text("keepButton"), QString("Keep this window open (closes in 3 s)"));
    h.find<QPushButton>("keepButton")->click();
    QVERIFY(!h.shown("keepButton"));
    QVERIFY(!h.app->counting());
    QCOMPARE(h.text("status"), QString("Waiting. Your technician can connect again with the same code."));
    h.clock.advance(60s);
    QCOMPARE(h.exits, 0);
    QVERIFY(h.app->window()->isVisible());
  }

  void aSessionDuringTheCountdownStopsIt() {
    Harness h(true, true);
    h.app->message(sessionOff);
    h.clock.advance(5s);
    h.app->message(sessionOn);
    QVERIFY(!h.app->counting());
    QVERIFY(!h.shown("keepButton"));
    h.clock.advance(30s);
    QCOMPARE(h.exits, 0);
    h.app->message(sessionOff);
    QCOMPARE(h.text("keepButton"), QString("Keep this window open (closes in 15 s)"));
    h.clock.advance(500ms);
    h.app->message(sessionOn);
    h.app->message(sessionOff);
    // One countdown: the older ticks are gone.
    h.clock.advance(1s);
    QCOMPARE(h.text("keepButton"), QString("Keep this window open (closes in 14 s)"));
    h.clock.advance(14s);
    QTRY_COMPARE(h.exits, 1);
  }

  void closeQuitsAtOnceWhenNobodyIsConnected() {
    Harness h(true, true);
    QTest::keyClick(h.find<QWidget>("endButton"), Qt::Key_Return);
    QTRY_COMPARE(h.exits, 1);
    QCOMPARE(h.agent.notes("eof").size(), 1);
    QVERIFY(h.agent.notes("term").isEmpty());
  }

  void theAgentExitingShowsTheStoppedMessage() {
    Harness h(true, true, {say(code), say(sessionOn), QJsonObject{{"exit", 1}}});
    QTRY_COMPARE(h.text("status"),
                 QString("VelloSOS has stopped. Close this window and open it again, or call +1 555 0100 370."));
    QCOMPARE(h.text("code"), QString(noCode));
    QVERIFY(!h.app->bar().panel());
    QVERIFY(h.app->window()->isVisible());
    QCOMPARE(h.exits, 0);
    // Ending the session now writes into the dead pipe, which is ignored.
    h.find<QPushButton>("endButton")->click();
    QCOMPARE(h.exits, 0);
  }

  void anAgentThatNeverStarts() {
    Harness h(true, true, {}, QOperatingSystemVersion(QOperatingSystemVersion::MacOS, 14), false);
    QVERIFY(h.text("status").startsWith("VelloSOS could not start ("));
    QVERIFY(h.text("status").endsWith("). Call +1 555 0100 370."));
    QCOMPARE(h.text("code"), QString(noCode));
    h.find<QPushButton>("endButton")->click();
    QCOMPARE(h.exits, 1);
  }

  void quittingTerminatesAnAgentThatLingers() {
    Harness h(true, true, {say(code), say(sessionOn), QJsonObject{{"linger", true}}});
    QTRY_VERIFY(h.app->bar().panel());
    h.app->quit();
    QVERIFY(!h.app->bar().panel());
    QTRY_COMPARE(h.agent.notes("lingering").size(), 1);
    h.clock.advance(1499ms);
    QVERIFY(h.agent.notes("term").isEmpty());
    QCOMPARE(h.exits, 0);
    h.clock.advance(1ms);
    QTRY_COMPARE(h.agent.notes("term").size(), 1);
    QTRY_COMPARE(h.exits, 1);
  }

  // Hostile output on the way to the page: it is dropped and the page goes on.
  void badAgentOutputLeavesThePageWorking() {
    Harness h(true, true,
              {QJsonObject{{"raw", "garbage\n[\"ev\",\"code\"]\n{\"ev\":\"code\",\"shown\":{\"a\":1}}\n"}},
               QJsonObject{{"repeat", "{"}, {"times", 1 << 20}},
               QJsonObject{{"raw", "\n{\"ev\":\"ask\",\"id\":\"x\",\"name\":5}\n"}},
               say(code)});
    QTRY_COMPARE(h.text("code"), QString("123 456 789"));
    QTRY_COMPARE(h.app->questions().size(), 1);
    QCOMPARE(h.app->questions().first()->text(), QString("Allow A technician to connect?"));
    h.app->questions().first()->findChild<QPushButton*>("deny")->click();
    h.app->engine().stop();
    QTRY_COMPARE(h.agent.notes("eof").size(), 1);
    QCOMPARE(answers(h.agent), (QList<QJsonObject>{{{"t", "answer"}, {"id", 0}, {"allow", false}}}));
  }
};

SOSAPP_TEST(CodePageTest);
#include "code_page_test.moc"
