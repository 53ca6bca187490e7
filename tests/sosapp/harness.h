// An App built from fakes, with the stand-in agent in its bundle.
#pragma once

#include "sosapp/app.h"
#include "tests/sosapp/support.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace vellosos::testing {

struct Harness {
  FakeClock clock;
  FakePermissions permissions;
  FakeWorkspace workspace;
  int exits = 0;
  StandIn agent;
  std::unique_ptr<App> app;

  explicit Harness(bool screen, bool input, const QJsonArray& scenario = {},
                   QOperatingSystemVersion os = QOperatingSystemVersion(QOperatingSystemVersion::MacOS, 14),
                   bool withAgent = true)
      : agent(scenario, withAgent) {
    permissions.screen = screen;
    permissions.input = input;
    app = std::make_unique<App>(AppParts{.clock = clock,
                                         .permissions = permissions,
                                         .workspace = workspace,
                                         .bundle = agent.bundle(),
                                         .invite = [] { return QString(); },
                                         .exit = [this] { exits++; },
                                         .os = os});
    app->launched();
  }
  ~Harness() {
    // The agent is told, as when the app quits, and not left behind.
    if (app->engine().running()) {
      app->engine().stop();
      clock.advance(std::chrono::seconds(2));
    }
  }

  template <class T>
  T* find(const char* name) const {
    return app->window()->findChild<T*>(name);
  }
  QString text(const char* name) const {
    if (auto* l = find<QLabel>(name)) return l->text();
    if (auto* b = find<QPushButton>(name)) return b->text();
    return "(no " + QString(name) + ")";
  }
  bool shown(const char* name) const {
    QWidget* w = find<QWidget>(name);
    return w && w->isVisibleTo(app->window());
  }
  QColor color(const char* name) const { return find<QLabel>(name)->palette().color(QPalette::WindowText); }
};

}  // namespace vellosos::testing
