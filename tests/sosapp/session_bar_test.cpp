// The session bar: one at a time, where it sits, a long name, and what its button does.
#include "sosapp/session_bar.h"
#include "sosapp/ui.h"
#include "tests/sosapp/support.h"

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>

using namespace vellosos;
using namespace vellosos::testing;

namespace {

QList<QWidget*> bars() {
  QList<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "sessionBar" && w->isVisible()) out << w;
  return out;
}

}  // namespace

class SessionBarTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void twoShowsLeaveOneBar() {
    SessionBar bar;
    bar.show("Vellmor is connected · Sam");
    bar.show("Vellmor is connected · Kim");
    QTRY_COMPARE(bars().size(), 1);
    QCOMPARE(bars().first(), bar.panel());
    QCOMPARE(bar.panel()->findChild<ElidedLabel*>("barText")->text(), QString("Vellmor is connected · Kim"));
    bar.hide();
    QVERIFY(!bar.panel());
    QTRY_VERIFY(bars().isEmpty());
    bar.hide();  // with none shown: nothing
    QVERIFY(!bar.panel());
  }

  void itSitsAtTheTopCentreAboveEverything() {
    SessionBar bar;
    bar.show("Vellmor is connected · Sam");
    QWidget* p = bar.panel();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(p->geometry(), QRect(area.x() + area.width() / 2 - 280, area.y() + 4, 560, 38));
    const Qt::WindowFlags flags = p->windowFlags();
    QVERIFY(flags.testFlag(Qt::Tool));
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    QVERIFY(p->testAttribute(Qt::WA_ShowWithoutActivating));
    QVERIFY(!p->mask().isEmpty());
    QVERIFY(!p->mask().contains(QPoint(0, 0)));  // a rounded corner
    QVERIFY(p->mask().contains(QPoint(280, 19)));
  }

  void aLongNameIsCutAndTheButtonStays() {
    SessionBar bar;
    bar.show("Vellmor is connected · " + QString(300, 'W'));
    QWidget* p = bar.panel();
    QTRY_VERIFY(p->isVisible());
    auto* text = p->findChild<ElidedLabel*>("barText");
    auto* button = p->findChild<QPushButton*>("barEnd");
    QVERIFY(text->shownText().endsWith(QChar(0x2026)));
    QVERIFY(text->shownText().startsWith("Vellmor is connected · W"));
    QCOMPARE(button->text(), QString("End session"));
    QVERIFY(button->isVisible());
    QCOMPARE(button->width(), button->sizeHint().width());
    QVERIFY(button->geometry().right() <= p->width() - 8);
    QCOMPARE(text->x(), 14);
    QVERIFY(text->geometry().right() < button->x());
  }

  void endCallsOnEndAndLeavesTheBar() {
    SessionBar bar;
    bar.end();  // no onEnd yet: nothing
    int ended = 0;
    bar.onEnd = [&ended] { ended++; };
    bar.show("Vellmor is connected");
    QTest::mouseClick(bar.panel()->findChild<QPushButton*>("barEnd"), Qt::LeftButton);
    QCOMPARE(ended, 1);
    QVERIFY(bar.panel());
    QVERIFY(bar.panel()->isVisible());
    QVERIFY(!bar.panel()->isActiveWindow());
  }
};

SOSAPP_TEST(SessionBarTest);
#include "session_bar_test.moc"
