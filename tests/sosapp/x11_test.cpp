// What only an X display shows: the permission checks against the server, and the bar and the
// question following the work area (_NET_WORKAREA) of the screen.
#include "sosapp/session_bar.h"
#include "tests/sosapp/harness.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

using namespace vellosos;
using namespace vellosos::testing;

namespace {

// Sets the root window's work area on the display the app uses, or removes it (empty rect).
void setWorkArea(const QRect& r) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  QVERIFY(!xcb_connection_has_error(c));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const char name[] = "_NET_WORKAREA";
  xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  if (r.isEmpty()) {
    xcb_delete_property(c, root, a->atom);
  } else {
    const uint32_t v[4] = {uint32_t(r.x()), uint32_t(r.y()), uint32_t(r.width()), uint32_t(r.height())};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, a->atom, XCB_ATOM_CARDINAL, 32, 4, v);
  }
  std::free(a);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

}  // namespace

class X11Test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    if (!onX11()) QSKIP("needs an X display");
  }

  void thePermissionsAskTheServer() {
    auto perms = systemPermissions();
    QVERIFY(perms->allowed(Perm::screen));
    QVERIFY(perms->allowed(Perm::input));
    perms->request(Perm::screen);  // nobody to ask: nothing happens
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":999999");
    auto none = systemPermissions();
    QVERIFY(!none->allowed(Perm::screen));
    QVERIFY(!none->allowed(Perm::input));
    qputenv("DISPLAY", display);
  }

  void theBarAndTheQuestionFollowTheWorkArea() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect full = screen->geometry();
    // The geometry of the screen in device pixels is what the property holds.
    const qreal dpr = screen->devicePixelRatio();
    const QRect area(full.x(), full.y() + 60, full.width() - 200, full.height() - 60);
    Harness h(true, true, {QJsonObject{{"say", QJsonObject{{"ev", "ask"}, {"id", 1}, {"name", "Sam"}, {"text", "?"}}}},
                           QJsonObject{{"await", "never"}}});
    h.app->bar().show("Vellmor is connected · Sam");
    QTRY_COMPARE(h.app->questions().size(), 1);
    QWidget* question = h.app->questions().first();
    h.app->window()->move(full.x() + 10, full.y() + 5);  // a window near the top left corner
    setWorkArea(QRect(area.topLeft() * dpr, area.size() * dpr));
    QTRY_COMPARE(screen->availableGeometry(), area);
    QTRY_COMPARE(h.app->bar().panel()->geometry(), QRect(area.x() + area.width() / 2 - 280, area.y() + 4, 560, 38));
    QTRY_VERIFY(area.contains(question->frameGeometry()));
    setWorkArea({});
    QTRY_COMPARE(screen->availableGeometry(), full);
    QTRY_COMPARE(h.app->bar().panel()->geometry(), QRect(full.x() + full.width() / 2 - 280, full.y() + 4, 560, 38));
    question->findChild<QPushButton*>("deny")->click();
  }
};

SOSAPP_TEST(X11Test);
#include "x11_test.moc"
