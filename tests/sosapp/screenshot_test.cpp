// Every page, the question and the bar on a display of their own, saved as PNGs (for people to look
// at) and checked for what a look would catch: nothing cut off or outside the window, the sizes in
// points at every device pixel ratio, the bar red where it should be and clear at its corners.
#include "sosapp/ui.h"
#include "tests/sosapp/harness.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>

using namespace vellosos;
using namespace vellosos::testing;
using namespace std::chrono_literals;

namespace {

QString folder() {
  QScreen* s = QGuiApplication::primaryScreen();
  return QString(SCREENSHOT_DIR "/scale%1").arg(s->devicePixelRatio());
}

// Draws everything now and returns the screen's picture.
QImage grabScreen(std::initializer_list<QWidget*> windows) {
  for (QWidget* w : windows) {
    if (!QTest::qWaitForWindowExposed(w)) return {};
    w->repaint();
  }
  QCoreApplication::processEvents();
  return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

QRect devicePixels(const QRect& r) {
  const qreal dpr = QGuiApplication::primaryScreen()->devicePixelRatio();
  return QRect((r.topLeft() * dpr), r.size() * dpr);
}

void save(const QImage& screen, const QRect& logical, const QString& name) {
  QDir().mkpath(folder());
  QVERIFY(screen.copy(devicePixels(logical)).save(folder() + "/" + name + ".png"));
}

// Nothing on the page is cut off or outside the window.
void checkLayout(QWidget* window) {
  const QRect inside = window->rect();
  QCOMPARE(window->width(), pageLayout::windowWidth);
  QVERIFY(window->height() >= pageLayout::windowHeight);
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window) || w->objectName() == "page") continue;
    const QRect at(w->mapTo(window, QPoint(0, 0)), w->size());
    QVERIFY2(inside.contains(at), qPrintable(w->metaObject()->className() + (" " + w->objectName())));
    if (auto* l = qobject_cast<QLabel*>(w); l && l->wordWrap() && !l->text().isEmpty())
      QVERIFY2(l->height() >= l->heightForWidth(l->width()), qPrintable("cut off: " + l->text()));
    if (auto* b = qobject_cast<QPushButton*>(w)) QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(b->text()));
  }
}

bool near(QRgb p, const QColor& c) {
  return std::abs(qRed(p) - c.red()) < 8 && std::abs(qGreen(p) - c.green()) < 8 && std::abs(qBlue(p) - c.blue()) < 8;
}

}  // namespace

class ScreenshotTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void thePermissionPage() {
    Harness h(false, false);
    QWidget* w = h.app->window();
    QImage screen = grabScreen({w});
    checkLayout(w);
    save(screen, w->geometry(), "1-permissions-step1");
    h.find<QPushButton>("openButton")->click();  // shows "Reopen VelloSOS"
    screen = grabScreen({w});
    checkLayout(w);
    save(screen, w->geometry(), "2-permissions-step1-asked");
    h.permissions.screen = true;
    h.clock.advance(1s);
    screen = grabScreen({w});
    checkLayout(w);
    save(screen, w->geometry(), "3-permissions-step2");
  }

  void theSupportCodePage() {
    Harness h(true, false,
              {QJsonObject{{"say", QJsonObject{{"ev", "code"}, {"shown", "123 456 789"}}}},
               QJsonObject{{"say", QJsonObject{{"ev", "status"},
                                    {"text", "Read this code to your Vellmor technician. Keep this window open during "
                                             "your support session."}}}},
               QJsonObject{{"await", "never"}}});
    QWidget* w = h.app->window();
    h.find<QPushButton>("skipButton")->click();
    QTRY_COMPARE(h.text("code"), QString("123 456 789"));
    QImage screen = grabScreen({w});
    checkLayout(w);
    // The code is drawn in blue.
    QLabel* code = h.find<QLabel>("code");
    const QRect codeAt = devicePixels(QRect(code->mapTo(w, QPoint(0, 0)) + w->geometry().topLeft(), code->size()));
    int blue = 0;
    for (int y = codeAt.top(); y <= codeAt.bottom(); y++)
      for (int x = codeAt.left(); x <= codeAt.right(); x++) blue += near(screen.pixel(x, y), colors::blue);
    QVERIFY(blue > codeAt.width() * codeAt.height() / 20);
    save(screen, w->geometry(), "4-code-without-input");

    h.app->message({{"ev", "ask"},
                    {"id", 1},
                    {"name", "Sam Example"},
                    {"text",
                     "Sam Example · Vellmor · verified\n\nSam Example from Vellmor would like to see and control this "
                     "computer to help you.\n\nNot sure? Call Vellmor on +1 555 0100 370 before you answer.\nVellmor "
                     "will never ask for bank details, passwords or payment during a session.\n\nAllow the connection? "
                     "You can end it at any time with \"End session\"."}});
    QWidget* question = h.app->questions().first();
    screen = grabScreen({w, question});
    QVERIFY(QGuiApplication::primaryScreen()->availableGeometry().contains(question->frameGeometry()));
    save(screen, w->geometry().united(question->frameGeometry()), "5-question");
    question->findChild<QPushButton*>("allow")->click();

    h.app->message({{"ev", "session"}, {"on", true}, {"technician", "Sam Example"},
                    {"bar", "Vellmor is connected · Sam Example"}});
    QWidget* bar = h.app->bar().panel();
    screen = grabScreen({w, bar});
    checkLayout(w);
    save(screen, w->geometry(), "6-in-session");
    const QRect barAt = devicePixels(bar->geometry());
    const qreal dpr = QGuiApplication::primaryScreen()->devicePixelRatio();
    QCOMPARE(barAt.size(), QSize(560, 38) * dpr);
    QVERIFY(near(screen.pixel(barAt.left() + int(6 * dpr), barAt.center().y()), colors::red));
    QVERIFY(!near(screen.pixel(barAt.topLeft()), colors::red));  // the corner is cut away
    save(screen, bar->geometry().adjusted(-12, -4, 12, 12), "7-session-bar");

    h.app->message({{"ev", "session"}, {"on", false}});
    h.clock.advance(3s);
    screen = grabScreen({w});
    checkLayout(w);
    save(screen, w->geometry(), "8-countdown");
  }

  void theLongNameBarAndTheStoppedPage() {
    Harness h(true, true, {QJsonObject{{"say", QJsonObject{{"ev", "code"}, {"shown", "987 654 321"}}}}, QJsonObject{{"exit", 1}}});
    QWidget* w = h.app->window();
    h.app->message({{"ev", "session"},
                    {"on", true},
                    {"technician", "x"},
                    {"bar", "Vellmor is connected · Maximiliana Wolkenstein-Hohenberg of the Regional Support Desk"}});
    QWidget* bar = h.app->bar().panel();
    QImage screen = grabScreen({bar});
    save(screen, bar->geometry().adjusted(-12, -4, 12, 12), "9-session-bar-long-name");
    QTRY_VERIFY(h.text("status").startsWith("VelloSOS has stopped."));
    QVERIFY(!h.app->bar().panel());
    screen = grabScreen({w});
    checkLayout(w);
    save(screen, w->geometry(), "10-agent-stopped");
  }
};

SOSAPP_TEST(ScreenshotTest);
#include "screenshot_test.moc"
