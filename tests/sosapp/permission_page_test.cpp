// The permission page: the steps, the settings panes it opens, the poll, and the way on.
#include "sosapp/ui.h"
#include "tests/sosapp/harness.h"

#include <QProgressBar>
#include <QTest>

using namespace vellosos;
using namespace vellosos::testing;
using namespace std::chrono_literals;

namespace {

const QUrl screenPane("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
const QUrl inputPane("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");

}  // namespace

class PermissionPageTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void bothGrantedSkipsThePage() {
    Harness h(true, true);
    QVERIFY(!h.find<QWidget>("openButton"));
    QVERIFY(h.find<QLabel>("code"));
    QVERIFY(!h.app->timerRunning());
    QVERIFY(!h.find<QLabel>("warning"));
    QVERIFY(h.app->window()->isVisible());
  }

  void onlyAccessibilityOpensAtStepOne() {
    Harness h(false, true);
    QVERIFY(h.app->timerRunning());
    QCOMPARE(h.text("stepTitle"), QString("Step 1 of 2: allow Screen Recording"));
    QCOMPARE(h.text("progressText"), QString("1 of 2 allowed · 50%"));
    QCOMPARE(h.find<QProgressBar>("progress")->value(), 1);
    QCOMPARE(h.text("inputRow"), QString("✓  Accessibility: lets your technician use your mouse and keyboard (allowed)"));
    QCOMPARE(h.color("inputRow"), colors::green);
    QCOMPARE(h.text("screenRow"), QString("○  Screen Recording: lets your technician see your screen"));
    QVERIFY(h.color("screenRow") != colors::green);
    QVERIFY(h.text("stepText").startsWith("1.  Click “Open System Settings” below. If your Mac first shows a box saying"));
    QVERIFY(!h.shown("reopenButton"));
    QVERIFY(!h.shown("skipButton"));
    QVERIFY(h.shown("openButton"));
    QVERIFY(h.workspace.opened.isEmpty());
  }

  void openSettingsAsksOnce() {
    Harness h(false, false);
    QTest::mouseClick(h.find<QPushButton>("openButton"), Qt::LeftButton);
    QCOMPARE(h.permissions.requests, QList<Perm>{Perm::screen});
    QCOMPARE(h.workspace.opened, QList<QUrl>{screenPane});
    QVERIFY(h.shown("reopenButton"));
    h.find<QPushButton>("openButton")->click();
    QCOMPARE(h.permissions.requests, QList<Perm>{Perm::screen});
    QCOMPARE(h.workspace.opened, (QList<QUrl>{screenPane, screenPane}));

    // "Reopen VelloSOS" starts a new instance and quits this one.
    h.find<QPushButton>("reopenButton")->click();
    QCOMPARE(h.workspace.instances, 1);
    QCOMPARE(h.exits, 1);
  }

  void grantingMovesOnWithinASecond() {
    Harness h(false, false);
    h.find<QPushButton>("openButton")->click();
    h.permissions.screen = true;
    h.clock.advance(1s);
    QCOMPARE(h.text("stepTitle"), QString("Step 2 of 2: allow Accessibility"));
    QCOMPARE(h.text("progressText"), QString("1 of 2 allowed · 50%"));
    QCOMPARE(h.color("screenRow"), colors::green);
    QVERIFY(h.text("stepText").endsWith("Come back to this window. It sees the change by itself within a second."));
    QVERIFY(h.shown("skipButton"));
    QVERIFY(!h.shown("reopenButton"));
    // Return presses "Open System Settings", now for Accessibility.
    h.app->window()->activateWindow();
    QTest::keyClick(h.find<QWidget>("openButton"), Qt::Key_Return);
    QCOMPARE(h.permissions.requests, (QList<Perm>{Perm::screen, Perm::input}));
    QCOMPARE(h.workspace.opened.last(), inputPane);

    h.permissions.input = true;
    h.clock.advance(999ms);
    QVERIFY(h.find<QWidget>("openButton"));
    h.clock.advance(1ms);
    QVERIFY(h.find<QLabel>("code"));
    QVERIFY(!h.find<QWidget>("openButton"));
    QVERIFY(!h.app->timerRunning());
    QVERIFY(!h.find<QLabel>("warning"));
    // A permission withdrawn later does not bring the page back.
    h.permissions.screen = false;
    h.clock.advance(3s);
    QVERIFY(h.find<QLabel>("code"));
  }

  void continuingWithoutInput() {
    Harness h(true, false);
    QCOMPARE(h.text("stepTitle"), QString("Step 2 of 2: allow Accessibility"));
    h.find<QPushButton>("skipButton")->click();
    QVERIFY(h.find<QLabel>("code"));
    QCOMPARE(h.text("warning"), QString("Your technician can see your screen but not use your mouse and keyboard "
                                        "(Accessibility is not allowed)."));
    QVERIFY(!h.app->timerRunning());
    h.app->openSettings();
    QVERIFY(h.workspace.opened.isEmpty());
    QVERIFY(h.permissions.requests.isEmpty());
  }

  void theScreenListIsNamedForTheSystem_data() {
    QTest::addColumn<int>("major");
    QTest::addColumn<QString>("list");
    QTest::newRow("macOS 14") << 14 << "Screen Recording";
    QTest::newRow("macOS 15") << 15 << "Screen & System Audio Recording";
  }
  void theScreenListIsNamedForTheSystem() {
    QFETCH(int, major);
    QFETCH(QString, list);
    Harness h(false, false, {}, QOperatingSystemVersion(QOperatingSystemVersion::MacOS, major));
    QVERIFY(h.text("stepText").contains("\n2.  System Settings opens at Privacy & Security › " + list + ".\n3.  "));
  }

  void closingTheWindowQuits() {
    Harness h(false, false);
    h.app->window()->close();
    QCOMPARE(h.exits, 1);
    QVERIFY(!h.app->window()->isVisible());
    h.clock.advance(5s);
    QCOMPARE(h.exits, 1);
  }
};

SOSAPP_TEST(PermissionPageTest);
#include "permission_page_test.moc"
