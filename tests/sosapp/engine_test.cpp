// Engine: lines to events, the child's arguments and environment, sending, stopping and the
// child's exit, against the scripted stand-in agent.
#include "sosapp/engine.h"
#include "tests/sosapp/support.h"

#include <QJsonDocument>
#include <QTest>

using namespace vellosos;
using namespace vellosos::testing;
using namespace std::chrono_literals;

namespace {

const QString invite = "0123456789abcdef01234567";

QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// An engine whose events and exits are recorded.
struct Recorded {
  FakeClock clock;
  Engine engine;
  QStringList events;
  QList<int> exits;
  explicit Recorded(const QString& bundle, QString found = {})
      : engine(bundle, [found] { return found; }, clock) {
    engine.onMessage = [this](const QJsonObject& o) { events << compact(o); };
    engine.onExit = [this](int status) { exits << status; };
  }
};

}  // namespace

class EngineTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void splitsLines_data() {
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QStringList>("events");
    QTest::newRow("two events in one read")
        << QList<QByteArray>{"{\"ev\":\"code\",\"shown\":\"1\"}\n{\"ev\":\"status\",\"text\":\"t\"}\n"}
        << QStringList{R"({"ev":"code","shown":"1"})", R"({"ev":"status","text":"t"})"};
    QTest::newRow("one event in three reads")
        << QList<QByteArray>{"{\"ev\":", "\"status\",\"te", "xt\":\"hi\"}\n"} << QStringList{R"({"ev":"status","text":"hi"})"};
    QTest::newRow("plain text and an array are dropped")
        << QList<QByteArray>{"Connecting...\n[{\"ev\":\"code\"}]\n{\"ev\":\"a\"}\n"} << QStringList{R"({"ev":"a"})"};
    QTest::newRow("other JSON values and empty lines are dropped")
        << QList<QByteArray>{"42\n\"text\"\nnull\n\n\n{\"ev\":\"b\"}\n"} << QStringList{R"({"ev":"b"})"};
    QTest::newRow("invalid UTF-8 is dropped") << QList<QByteArray>{"{\"ev\":\"\xff\xfe\"}\n{\"ev\":\"c\"}\n"}
                                              << QStringList{R"({"ev":"c"})"};
    QTest::newRow("deep nesting is dropped")
        << QList<QByteArray>{QByteArray(200'000, '[') + "\n{\"ev\":\"d\"}\n"} << QStringList{R"({"ev":"d"})"};
    QByteArray mib(1 << 20, 'x');
    QTest::newRow("a 1 MiB line is dropped, the next one is not")
        << QList<QByteArray>{"{\"ev\":\"status\",\"text\":\"", mib, mib, "\"}\n{\"ev\":\"e\"}\n"}
        << QStringList{R"({"ev":"e"})"};
    QTest::newRow("a line just under the limit is delivered")
        << QList<QByteArray>{"{\"ev\":\"f\",\"p\":\"" + QByteArray(engineLimits::maxLineBytes - 17, 'y') + "\"}\n"}
        << QStringList{"{\"ev\":\"f\",\"p\":\"" + QString(engineLimits::maxLineBytes - 17, 'y') + "\"}"};
    QTest::newRow("a partial line waits for its end") << QList<QByteArray>{"{\"ev\":\"g\"}\n{\"ev\":\"h\""}
                                                       << QStringList{R"({"ev":"g"})"};
  }
  void splitsLines() {
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QStringList, events);
    Recorded r("/nonexistent");
    for (const QByteArray& read : reads) r.engine.feed(read);
    QCOMPARE(r.events, events);
  }

  // Through a real pipe: reads that split and join lines, hostile lines, then the exit.
  void readsTheAgentsOutput() {
    StandIn agent(QJsonArray{
        QJsonObject{{"chunks", QJsonArray{"{\"ev\":\"code\",\"sh", "own\":\"123 456 789\"}", "\n"}}},
        QJsonObject{{"raw", "not json\n[1,2]\n{\"ev\":\"status\",\"text\":\"a\"}\n{\"ev\":\"status\",\"text\":\"b\"}\n"}},
        QJsonObject{{"repeat", "x"}, {"times", 1 << 20}},
        QJsonObject{{"raw", "\n{\"ev\":\"status\",\"text\":\"after\"}\n{\"ev\":\"cut"}},
        QJsonObject{{"exit", 3}},
    });
    Recorded r(agent.bundle());
    QVERIFY(r.engine.start());
    QTRY_COMPARE(r.exits, QList<int>{3});
    QCOMPARE(r.events, (QStringList{R"({"ev":"code","shown":"123 456 789"})", R"({"ev":"status","text":"a"})",
                                    R"({"ev":"status","text":"b"})", R"({"ev":"status","text":"after"})"}));
    QVERIFY(!r.engine.running());
    // The pipe is gone: sending writes nothing and raises nothing.
    r.engine.send({{"t", "end"}});
    QCOMPARE(r.exits.size(), 1);
  }

  void startsTheAgent_data() {
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QString>("found");
    QTest::addColumn<QStringList>("argv");
    QTest::newRow("no server, an invite") << QByteArray() << invite << QStringList{"sos"};
    QTest::newRow("an empty server, no invite") << QByteArray("") << QString() << QStringList{"sos"};
    QTest::newRow("a server") << QByteArray("http://127.0.0.1:8370") << invite
                              << QStringList{"sos", "--server", "http://127.0.0.1:8370"};
  }
  void startsTheAgent() {
    QFETCH(QByteArray, server);
    QFETCH(QString, found);
    QFETCH(QStringList, argv);
    StandIn agent;
    if (server.isNull())
      qunsetenv("VELLMOR_SOS_SERVER");
    else
      qputenv("VELLMOR_SOS_SERVER", server);
    // Inherited values of the two variables are replaced.
    qputenv("VELLMOR_SOS_UI", "term");
    qputenv("VELLMOR_SOS_INVITE", "ffffffffffffffffffffffff");
    Recorded r(agent.bundle(), found);
    QVERIFY(r.engine.start());
    qunsetenv("VELLMOR_SOS_SERVER");
    qunsetenv("VELLMOR_SOS_UI");
    qunsetenv("VELLMOR_SOS_INVITE");
    QTRY_COMPARE(agent.notes("start").size(), 1);
    QJsonObject start = agent.notes("start").first();
    QCOMPARE(start.value("argv").toVariant().toStringList(), argv);
    QCOMPARE(start.value("ui").toString(), QString("json"));
    QVERIFY(start.value("has_invite").toBool());
    QCOMPARE(start.value("invite").toString(), found);
    QVERIFY(r.engine.running());
    r.engine.stop();
    QTRY_COMPARE(r.exits, QList<int>{0});
  }

  void startFailsWithTheLaunchersError_data() {
    QTest::addColumn<bool>("present");
    QTest::newRow("no agent in the bundle") << false;
    QTest::newRow("an agent that cannot be run") << true;
  }
  void startFailsWithTheLaunchersError() {
    QFETCH(bool, present);
    StandIn agent({}, present);
    if (present) QFile::setPermissions(agent.bundle() + "/Contents/MacOS/vellmor-agent", QFile::ReadOwner);
    Recorded r(agent.bundle());
    auto started = r.engine.start();
    QVERIFY(!started);
    QVERIFY(!started.error().isEmpty());
    QVERIFY(!r.engine.running());
    r.engine.send({{"t", "end"}});
    r.engine.stop();
    r.clock.advance(5s);
    QVERIFY(r.exits.isEmpty());
  }

  void sendsOnlyWhileTheInputIsOpen() {
    StandIn agent;
    Recorded r(agent.bundle());
    r.engine.send({{"t", "end"}});  // before start: nothing
    QVERIFY(r.engine.start());
    r.engine.send({{"t", "answer"}, {"id", 1}, {"allow", true}});
    r.engine.send({{"t", "end"}});
    r.engine.stop();
    r.engine.send({{"t", "end"}});  // after stop: nothing
    QTRY_COMPARE(r.exits, QList<int>{0});
    QCOMPARE(agent.instructions(), (QList<QJsonObject>{{{"t", "answer"}, {"id", 1}, {"allow", true}}, {{"t", "end"}}}));
    QCOMPARE(agent.notes("eof").size(), 1);
  }

  // An agent that ends within 1.5 s of its input closing is never signalled.
  void stopLetsTheAgentEnd() {
    StandIn agent;
    Recorded r(agent.bundle());
    QVERIFY(r.engine.start());
    r.engine.stop();
    QTRY_COMPARE(r.exits, QList<int>{0});
    r.clock.advance(5s);
    QVERIFY(agent.notes("term").isEmpty());
  }

  void stopTerminatesAnAgentThatLingers() {
    StandIn agent(QJsonArray{QJsonObject{{"linger", true}}});
    Recorded r(agent.bundle());
    QVERIFY(r.engine.start());
    r.engine.stop();
    QTRY_COMPARE(agent.notes("lingering").size(), 1);
    r.clock.advance(1499ms);
    QVERIFY(r.engine.running());
    QVERIFY(agent.notes("term").isEmpty());
    r.clock.advance(1ms);
    QTRY_COMPARE(r.exits, QList<int>{143});
    QCOMPARE(agent.notes("term").size(), 1);
  }

  // An agent that closed its input but still runs: a write into the closed pipe is ignored.
  void writesToAClosedPipeAreIgnored() {
    StandIn agent(QJsonArray{QJsonObject{{"close_stdin", true}}, QJsonObject{{"linger", true}}});
    Recorded r(agent.bundle());
    QVERIFY(r.engine.start());
    QTRY_COMPARE(agent.notes("lingering").size(), 1);
    for (int i = 0; i < 3; i++) {
      r.engine.send({{"t", "end"}});
      QTest::qWait(20);  // let the write reach the pipe
    }
    QVERIFY(r.engine.running());
    r.engine.stop();
    r.clock.advance(1500ms);
    QTRY_COMPARE(r.exits, QList<int>{143});
  }
};

SOSAPP_TEST(EngineTest);
#include "engine_test.moc"
