// What the app's tests share: the registry of test classes, a fake clock, fake permissions and
// workspace, and a bundle folder whose agent is the scripted stand-in (fake_agent.py).
#pragma once

#include "sosapp/clock.h"
#include "sosapp/system.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vellosos::testing {

using Factory = std::function<std::unique_ptr<QObject>()>;
std::map<std::string, Factory>& registry();
#define SOSAPP_TEST(Class)                                                                         \
  static const bool Class##Registered = [] {                                                     \
    ::vellosos::testing::registry()[#Class] = [] { return std::make_unique<Class>(); };            \
    return true;                                                                                 \
  }()

// True when the tests run on an X display (xcb), false offscreen.
bool onX11();

class FakeClock final : public Clock {
 public:
  milliseconds now() const override { return now_; }
  void after(milliseconds delay, QObject* guard, std::function<void()> fn) override;
  // Moves time on by `d`, firing every timer that falls due on the way, in time order.
  void advance(milliseconds d);

 private:
  struct Timer {
    milliseconds at;
    quint64 seq;
    QPointer<QObject> guard;
    std::function<void()> fn;
  };
  milliseconds now_{0};
  quint64 seq_ = 0;
  std::vector<Timer> timers_;
};

struct FakePermissions final : Permissions {
  bool screen = false, input = false;
  QList<Perm> requests;
  bool allowed(Perm p) override { return p == Perm::screen ? screen : input; }
  void request(Perm p) override { requests << p; }
};

struct FakeWorkspace final : Workspace {
  QList<QUrl> opened;
  int instances = 0;
  void openUrl(const QUrl& url) override { opened << url; }
  void openNewInstance(std::function<void()> done) override {
    instances++;
    done();
  }
};

// A bundle folder like the app's: the resources, and the stand-in agent that follows `scenario`.
class StandIn {
 public:
  explicit StandIn(const QJsonArray& scenario = {}, bool withAgent = true);
  ~StandIn();
  QString bundle() const { return dir_.path() + "/VelloSOS.app"; }
  // What the stand-in noted so far.
  QList<QJsonObject> log() const;
  // The notes of one kind ("start", "got", "eof", "term", "lingering", "exit").
  QList<QJsonObject> notes(const QString& kind) const;
  // The instructions it read.
  QList<QJsonObject> instructions() const;

 private:
  QTemporaryDir dir_;
};

}  // namespace vellosos::testing
